/*
 * Keeps the newest content for each path in memory and lets one background thread put it on disk.
 * A write replaces the path's queue entry and wakes the thread, which copies the queue, writes the
 * files without holding the mutex, and drops an entry only if no newer content has taken its
 * place. Reads and flushes look at the same queue. The free functions at the end all use one store
 * shared by the process.
 */
#include "store/store.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace tavo::store {

namespace fs = std::filesystem;
using norv_net::Err;

namespace {

Result<void> os_failure(int err) { return Err{norv_net::os_error(err)}; }

}  // namespace

Store& process_store() {
    try {
        // Never destroyed: its thread lives as long as the process.
        static Store* store = new Store();
        return *store;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "the stores' thread: %s\n", e.code().message().c_str());
        std::exit(1);
    }
}

Result<void> write_durably(const fs::path& path, std::string_view content) {
    // A failed flush of the folder counts: the write is tried again.
    auto written = norv_net::files::write_durably(path, norv_net::bytes_of(content));
    if (!written) return os_failure(written.error().code);
    return {};
}

// writer_ is the last member declared, so the mutex, the condition variable and both maps exist
// before the thread enters run().
Store::Store(Options options) : options_(std::move(options)), writer_([this] { run(); }) {}

Store::~Store() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void Store::run() {
    pthread_setname_np(pthread_self(), "tavo-store");
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        // The copy shares the content objects, so write() may change the queue while the files are
        // being written.
        auto pass = queue_;
        bool failed = false;
        lock.unlock();
        for (const auto& [path, content] : pass) {
            auto written = options_.write_file(path, *content);
            lock.lock();
            if (!written) {
                errors_[path] = written.error();
                failed = true;
            } else {
                errors_.erase(path);
                auto queued = queue_.find(path);
                // This compares pointers, not text: content queued during the disk write is a new
                // object and stays queued for the next pass, even when its text is the same.
                if (queued != queue_.end() && queued->second == content) queue_.erase(queued);
            }
            lock.unlock();
            changed_.notify_all();
        }
        lock.lock();
        // Failed entries are still queued, so the wait at the top would return at once and the
        // loop would spin. Only stopping ends this pause early; a new write does not.
        if (failed) changed_.wait_for(lock, options_.retry_pause, [&] { return stopping_; });
    }
}

Result<std::string, int> Store::read(const fs::path& path) {
    std::lock_guard lock(mutex_);
    if (auto queued = queue_.find(path); queued != queue_.end()) return *queued->second;
    // Read under the mutex, so nothing can be queued for this path between the lookup and the
    // read.
    auto bytes = norv_net::files::read(path, kMaxFileBytes);
    if (bytes) return std::string(norv_net::text_of(*bytes));
    using Kind = norv_net::files::FileError::Kind;
    switch (bytes.error().kind) {
    case Kind::System: return Err{bytes.error().code};
    case Kind::Link: return Err{ELOOP};
    case Kind::NotPlain: return Err{EINVAL};
    case Kind::TooLarge: return Err{EFBIG};
    }
    return Err{EIO};
}

std::optional<std::string> Store::write(const fs::path& path, std::string content) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        queue_[path] = std::make_shared<const std::string>(std::move(content));
        // The error comes from an earlier attempt, as this content has not been tried yet.
        if (auto error = errors_.find(path); error != errors_.end()) failure = error->second;
    }
    changed_.notify_all();
    return failure;
}

bool Store::flush(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // A failed write keeps its entry queued, so while the disk goes on failing this waits out the
    // timeout and returns false.
    return changed_.wait_until(lock, deadline, [&] { return queue_.empty(); });
}

Result<std::string, int> read(const fs::path& path) { return process_store().read(path); }
std::optional<std::string> write(const fs::path& path, std::string content) {
    return process_store().write(path, std::move(content));
}
bool flush(std::chrono::milliseconds timeout) { return process_store().flush(timeout); }

}  // namespace tavo::store
