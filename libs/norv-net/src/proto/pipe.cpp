/*
 * Carries bytes from a writer to a reader in the same process, through a PipeState that both ends
 * share under its mutex. write_all() waits on writable while the window is full, read_some() on
 * readable while nothing is unread, and each wakes the other after moving bytes. A failure
 * overtakes bytes still unread, whereas a finish shows only once they are read.
 */
#include "proto/pipe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/wake.hpp"

namespace norv_net::proto {

struct PipeState {
    explicit PipeState(std::size_t window) : window(window) {}

    mutable std::mutex mutex;
    std::vector<std::byte> bytes;
    std::size_t start = 0;  // bytes before it were read
    // Bounds the unread bytes, not the size of the buffer, which may also hold bytes already read.
    const std::size_t window;
    bool finished = false;
    bool reader_gone = false;
    std::optional<std::string> failure;
    sync::Wake readable;
    sync::Wake writable;

    std::size_t unread() const { return bytes.size() - start; }
};

PipeWriter::~PipeWriter() {
    std::lock_guard lock(state_->mutex);
    // A writer dropped without finish() counts as a reset, so the reader doesn't take a cut stream
    // for a whole one.
    if (!state_->finished && !state_->failure) state_->failure = "the stream was reset";
    state_->readable.notify();
}

asio::awaitable<Result<void>> PipeWriter::write_all(ByteView bytes) {
    // The view must stay valid until the write ends, as it is read again after each wait.
    PipeState& s = *state_;
    while (!bytes.empty()) {
        {
            std::lock_guard lock(s.mutex);
            if (s.failure) co_return Err{*s.failure};
            if (s.reader_gone) co_return Err{std::string("the stream was stopped by the peer")};
            if (s.finished) co_return Err{std::string("the stream is finished")};
            // The inner min keeps the subtraction from wrapping. With window 8 and 6 unread, a
            // write of 5 puts in 2 and waits with 3 left.
            std::size_t room = s.window - std::min(s.window, s.unread());
            if (room > 0) {
                std::size_t n = std::min(room, bytes.size());
                s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                bytes = bytes.subspan(n);
                s.readable.notify();
                continue;
            }
        }
        // Waits outside the lock, so the other end can get in to make room; the loop then checks
        // the whole state again.
        co_await s.writable.wait();
    }
    co_return Result<void>{};
}

void PipeWriter::finish() {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    state_->readable.notify();
}

void PipeWriter::reset(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(text);
    state_->readable.notify();
    // Wakes a write that waits for room, so that it returns the failure.
    state_->writable.notify();
}

std::size_t PipeWriter::buffered() const {
    std::lock_guard lock(state_->mutex);
    return state_->unread();
}

PipeReader::~PipeReader() {
    std::lock_guard lock(state_->mutex);
    state_->reader_gone = true;
    state_->writable.notify();
}

asio::awaitable<Result<std::size_t>> PipeReader::read_some(std::span<std::byte> into) {
    PipeState& s = *state_;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.failure) co_return Err{*s.failure};
            if (s.unread() > 0) {
                // An empty span gives 0 here, which reads like the end of the stream, so callers
                // should pass room for at least one byte.
                std::size_t n = std::min(into.size(), s.unread());
                std::memcpy(into.data(), s.bytes.data() + s.start, n);
                s.start += n;
                // Keep the buffer from growing behind what was read.
                if (s.start >= s.bytes.size() / 2) {
                    // Waiting until half is read keeps the move small: of 100 bytes with 50 read,
                    // 50 move down; with 40 read, none do.
                    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.start));
                    s.start = 0;
                }
                s.writable.notify();
                co_return n;
            }
            if (s.finished) co_return std::size_t{0};
        }
        co_await s.readable.wait();
    }
}

// The window must be above 0, or a write would never find room.
Pipe make_pipe(std::size_t window) {
    auto state = std::make_shared<PipeState>(window);
    return {std::make_unique<PipeWriter>(state), std::make_unique<PipeReader>(state)};
}

}  // namespace norv_net::proto
