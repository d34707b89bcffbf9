#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace tavo::store {

using norv_net::Result;

// Replaces the file whole and durably (files::write_durably); a folder that
// could not be flushed fails the write too. The error is the system's text.
Result<void> write_durably(const std::filesystem::path& path, std::string_view content);

// A store file holds at most 4 MiB; a file read here is never larger.
inline constexpr std::size_t kMaxFileBytes = 4 << 20;

// Whole-file contents queued per path and written on a thread of its own, so
// that writers never wait for the disk; reads see what is queued.
class Store {
public:
    struct Options {
        // The pause after a pass in which a write failed.
        std::chrono::milliseconds retry_pause{1000};
        std::function<Result<void>(const std::filesystem::path&, std::string_view)> write_file = write_durably;
    };

    // Starts the writer thread; throws std::system_error when it can't be started.
    explicit Store(Options options);
    Store() : Store(Options{}) {}
    // Stops the writer after its pass; what is still queued is not written.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The queued content, else the file's bytes, else the errno of reading it
    // (ENOENT when there is no file; ELOOP for a link, EINVAL for a pipe or a
    // device, EFBIG past kMaxFileBytes).
    Result<std::string, int> read(const std::filesystem::path& path);
    // Queues the content in place of any queued earlier; the text of the last
    // failed write of this path, if there is one.
    std::optional<std::string> write(const std::filesystem::path& path, std::string content);
    // true once nothing is queued, false when the timeout passed first.
    bool flush(std::chrono::milliseconds timeout);

private:
    void run();

    const Options options_;
    std::mutex mutex_;
    // Signalled after every queued write and every file written or failed.
    std::condition_variable changed_;
    // A newer write swaps in a new content object, so the writer can tell
    // whether what it wrote is still the newest.
    std::map<std::filesystem::path, std::shared_ptr<const std::string>> queue_;
    std::map<std::filesystem::path, std::string> errors_;
    bool stopping_ = false;
    std::thread writer_;
};

// The process-wide store and its thread "tavo-store", made on first use and
// never stopped.
Store& process_store();
Result<std::string, int> read(const std::filesystem::path& path);
std::optional<std::string> write(const std::filesystem::path& path, std::string content);
bool flush(std::chrono::milliseconds timeout);

}  // namespace tavo::store
