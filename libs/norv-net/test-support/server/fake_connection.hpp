/*
 * Gives the server a connection whose traffic ends up in plain memory: stream writes collect in
 * shared stream states, and datagrams in one list per direction. A writer first waits until its
 * stream is being read or is broken, so set_reading and break_stream are what let a stalled write
 * go on. Closing records the first close info, breaks the streams and wakes the datagram reader.
 * The connection and each stream state have separate locks, and none is held while a coroutine is
 * suspended.
 */
#pragma once

// A game connection held in memory, for unit tests of the game server: what
// the server writes is kept for the test to read, and the test decides
// whether the game reads at all.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/little_endian.hpp"
#include "proto/pipe.hpp"
#include "server/state/connection.hpp"
#include "sync/wake.hpp"

namespace norv_net::test_support {

// What one stream toward the game carries, and whether the game takes it.
struct FakeStreamState {
    std::mutex lock;
    std::string written;
    bool finished = false;
    bool reading = true;      // false: writes wait, like a stream whose window the game never opens
    // Looked at only once the stream is being read, so a stalled write does not fail from this
    // until reading resumes.
    bool fail_writes = false;
    bool broken = false;      // the connection closed under it
    sync::Wake changed;

    // The frame bodies written so far.
    std::vector<std::string> frames() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        std::size_t at = 0;
        // Each frame is a four-byte little-endian length and then its body. With 9 bytes written
        // and a first length of 3, the body is bytes 4 to 6, `at` becomes 7, and the loop ends
        // because 11 exceeds 9.
        while (at + 4 <= written.size()) {
            auto n = le::load<std::uint32_t>(reinterpret_cast<const std::byte*>(written.data() + at));
            // A body still partly written is left out; since nothing is consumed, a later call
            // returns it once it is whole.
            if (at + 4 + n > written.size()) break;
            out.push_back(written.substr(at + 4, n));
            at += 4 + n;
        }
        return out;
    }
    void set_reading(bool on) {
        {
            std::lock_guard guard(lock);
            reading = on;
        }
        changed.notify();
    }
    // Nothing sets `broken` back, so writers waiting now and writes made later both fail.
    void break_stream() {
        {
            std::lock_guard guard(lock);
            broken = true;
        }
        changed.notify();
    }
};

class FakeWriter final : public server::StreamWriter {
public:
    explicit FakeWriter(std::shared_ptr<FakeStreamState> state) : state_(std::move(state)) {}

    asio::awaitable<Result<void>> write_all(ByteView bytes) override {
        // The wait comes before the lock is taken, because wait_taken locks the same mutex itself.
        // A refused write appends nothing.
        if (!co_await wait_taken()) co_return Err{std::string("the stream was closed")};
        std::lock_guard guard(state_->lock);
        if (state_->fail_writes) co_return Err{std::string("the stream was reset")};
        state_->written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        co_return Result<void>{};
    }

    asio::awaitable<NetResult<void>> finish_and_wait() override {
        {
            std::lock_guard guard(state_->lock);
            // Set before the wait, so a test can see that the server finished the stream even
            // while the game is not reading.
            state_->finished = true;
        }
        if (!co_await wait_taken()) co_return Err{NetError::io("the stream was closed")};
        co_return NetResult<void>{};
    }

private:
    // False when the connection closed before the game took the bytes.
    asio::awaitable<bool> wait_taken() {
        for (;;) {
            {
                std::lock_guard guard(state_->lock);
                // Tested before `reading`, which may still be true on a closed stream.
                if (state_->broken) co_return false;
                if (state_->reading) co_return true;
            }
            // A wake says only that something changed, so the loop looks at both flags again. The
            // guard's scope has ended by here, which lets set_reading and break_stream take the
            // lock.
            co_await state_->changed.wait();
        }
    }
    std::shared_ptr<FakeStreamState> state_;
};

class FakeConnection final : public server::GameConnection {
public:
    explicit FakeConnection(asio::any_io_executor executor, std::uint16_t port = 40000)
        : executor_(std::move(executor)),
          remote_(asio::ip::address_v4::loopback(), port),
          message_(std::make_shared<FakeStreamState>()) {}

    asio::any_io_executor executor() const override { return executor_; }
    UdpAddress remote() const override { return remote_; }

    asio::awaitable<NetResult<server::MessageStream>> accept_stream() override {
        auto pipe = proto::make_pipe();
        // Each call replaces the game's end of the pipe, while the writers handed out all append
        // to the same `message_`.
        game_writer_ = std::move(pipe.writer);
        co_return server::MessageStream{std::move(pipe.reader), std::make_unique<FakeWriter>(message_)};
    }
    asio::awaitable<NetResult<std::unique_ptr<server::StreamWriter>>> open_uni() override {
        auto state = std::make_shared<FakeStreamState>();
        {
            std::lock_guard guard(lock_);
            // Checked under the same lock as the push, so a new stream is either refused or
            // already in `uni_` for close() to break.
            if (info_) co_return Err{NetError::io("closed")};
            uni_.push_back(state);
        }
        std::unique_ptr<server::StreamWriter> writer = std::make_unique<FakeWriter>(state);
        co_return writer;
    }

    NetResult<void> send_datagram(ByteView datagram) override {
        std::lock_guard guard(lock_);
        datagrams_.emplace_back(datagram.begin(), datagram.end());
        return {};
    }
    std::optional<NetResult<Bytes>> try_read_datagram() override {
        std::lock_guard guard(lock_);
        // Waiting datagrams come before the close: with two queued at closing, two calls return
        // them and the third returns the error. An open, empty connection gives nullopt.
        if (!inbox_.empty()) {
            Bytes next = std::move(inbox_.front());
            inbox_.pop_front();
            return next;
        }
        if (info_) return Err{NetError::io("closed")};
        return std::nullopt;
    }
    void wake_on_datagram(std::shared_ptr<sync::Wake> wake) override {
        {
            std::lock_guard guard(lock_);
            arrived_ = std::move(wake);
        }
        // Wakes the new waiter at once, so a datagram or close that came before it was registered
        // is not missed.
        wake_reader();
    }

    void close(std::uint64_t code, std::string_view reason) override {
        {
            std::lock_guard guard(lock_);
            // A second close changes nothing; the first code and reason stay.
            if (info_) return;
            info_ = quic::CloseInfo{quic::CloseInfo::Kind::Application, code, std::string(reason), false};
            // Takes each stream's lock while holding `lock_`, so code holding a stream's lock must
            // not then take `lock_`.
            for (auto& s : uni_)
                s->break_stream();
        }
        message_->break_stream();
        wake_reader();
    }
    std::optional<quic::CloseInfo> close_info() const override {
        std::lock_guard guard(lock_);
        return info_;
    }
    quic::PathStats stats() const override { return path_stats; }
    NetResult<Bytes> export_keying_material(std::string_view, ByteView, std::size_t length) const override {
        // The label and context play no part: equal lengths give equal bytes on every connection.
        return Bytes(length, std::byte{7});
    }

    // The test's side.
    quic::PathStats path_stats{};  // what stats() reports; set before the server looks
    FakeStreamState& message_stream() { return *message_; }
    std::vector<std::shared_ptr<FakeStreamState>> uni_streams() const {
        std::lock_guard guard(lock_);
        return uni_;
    }
    // Null until accept_stream has run; the connection keeps ownership.
    proto::PipeWriter* game_writer() { return game_writer_.get(); }
    // What the server sent as datagrams, in order.
    std::vector<Bytes> sent_datagrams() const {
        std::lock_guard guard(lock_);
        return datagrams_;
    }
    // A datagram from the game.
    void receive(Bytes datagram) {
        {
            std::lock_guard guard(lock_);
            inbox_.push_back(std::move(datagram));
        }
        wake_reader();
    }

private:
    asio::any_io_executor executor_;
    UdpAddress remote_;
    std::shared_ptr<FakeStreamState> message_;
    std::unique_ptr<proto::PipeWriter> game_writer_;
    mutable std::mutex lock_;
    std::optional<quic::CloseInfo> info_;
    std::vector<std::shared_ptr<FakeStreamState>> uni_;
    std::vector<Bytes> datagrams_;
    std::deque<Bytes> inbox_;
    // Never starts null, so receive() and close() can notify before the server registers its own.
    std::shared_ptr<sync::Wake> arrived_ = std::make_shared<sync::Wake>();  // under lock_

    // Call it with `lock_` released, since it takes that lock itself. The copied pointer keeps the
    // Wake alive through notify, even if wake_on_datagram replaces it meanwhile.
    void wake_reader() {
        std::shared_ptr<sync::Wake> wake;
        {
            std::lock_guard guard(lock_);
            wake = arrived_;
        }
        wake->notify();
    }
};

}  // namespace norv_net::test_support
