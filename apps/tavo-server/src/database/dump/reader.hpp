#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo::dump {

// A dump may hold this many bytes.
inline constexpr std::uint64_t kDumpBytes = 268'435'456;

// Reads an open dump in 64 KiB chunks and keeps the SHA-256 of each, so that a
// second reading can be shown to see the same bytes as the first.
class DumpReader {
public:
    DumpReader(int fd, const std::atomic<bool>& cancel);

    // The next chunk; empty at the end of the file.
    norv_net::Result<std::string_view> read();
    const std::vector<std::string>& digests() const { return digests_; }

private:
    int fd_;
    const std::atomic<bool>& cancel_;
    std::vector<char> buffer_;
    std::uint64_t total_ = 0;
    std::vector<std::string> digests_;
    std::chrono::steady_clock::time_point progress_;
};

}  // namespace tavo::dump
