/*
 * Each read fills one fixed buffer, adds to a running total, hashes the bytes and hands back a
 * view into that same buffer, so a chunk must be used up before the next call overwrites it.
 */
#include "database/dump/reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/bytes.hpp"
#include "database/sqlite/error_text.hpp"
#include "security/sha256.hpp"

namespace tavo::dump {

namespace {
constexpr std::size_t kChunkBytes = 65'536;
constexpr auto kProgressEvery = std::chrono::seconds(3);
}  // namespace

DumpReader::DumpReader(int fd, const std::atomic<bool>& cancel)
    : fd_(fd), cancel_(cancel), buffer_(kChunkBytes), progress_(std::chrono::steady_clock::now()) {}

norv_net::Result<std::string_view> DumpReader::read() {
    if (cancel_) return norv_net::Err{std::string("stopping")};
    std::size_t filled = 0;
    // A short read isn't the end of the file. Filling the buffer before hashing keeps the chunk
    // borders, and so the digests, the same in both passes.
    while (filled < buffer_.size()) {
        ssize_t n = ::read(fd_, buffer_.data() + filled, buffer_.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return norv_net::Err{std::string("read error")};
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    total_ += filled;
    if (total_ > kDumpBytes) return norv_net::Err{std::string("over 256 MiB")};
    std::string_view chunk(buffer_.data(), filled);
    // The empty chunk at the end adds no digest: 65,536 bytes give one, 65,537 give two.
    if (filled > 0) digests_.push_back(norv_net::update::sha256_hex(norv_net::bytes_of(chunk)));
    auto now = std::chrono::steady_clock::now();
    if (now - progress_ >= kProgressEvery) {
        db::print_line("db import: " + std::to_string(total_) + " bytes scanned");
        progress_ = now;
    }
    return chunk;
}

}  // namespace tavo::dump
