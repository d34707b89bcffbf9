/*
 * The owner's side of a QUIC stream, working on state it shares with the connection. Reads take
 * bytes from the received buffer; writes append chunks and schedule a flush, which does the
 * sending later. Whatever has to wait sleeps on the stream's `changed` and checks every condition
 * again after each wake, so a wake may come for any reason.
 */
#include "quic/stream.hpp"

#include <algorithm>
#include <cstring>

#include "quic/internal.hpp"

namespace norv_net::quic {

namespace {

// A writer waits while this much of what it wrote is not yet acknowledged.
constexpr std::uint64_t kWriteAhead = 1 << 20;

using State = detail::Conn::State;

NetError closed_error(const detail::Conn& c) {
    return NetError::io(c.close_info ? c.close_info->to_string() : "the connection is not open");
}

}  // namespace

Stream::Stream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> state)
    : c_(std::move(conn)), s_(std::move(state)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        release();
        c_ = std::move(other.c_);
        s_ = std::move(other.s_);
    }
    return *this;
}

Stream::~Stream() { release(); }

// A moved-from stream has no state and is skipped. On a connection that is no longer open, or a
// closed stream, there is nothing left to tell the peer.
void Stream::release() {
    if (!s_ || !c_ || c_->state != State::Open || s_->closed) return;
    if (s_->readable && !s_->fin_received && !s_->read_error) stop(0);
    if (s_->writable && !s_->fin && !s_->write_error) (void)finish();
}

std::int64_t Stream::id() const { return s_->id; }
bool Stream::can_read() const { return s_->readable; }
bool Stream::can_write() const { return s_->writable; }

asio::awaitable<NetResult<std::size_t>> Stream::read_some(std::span<std::byte> buffer) {
    // The copies keep the connection and the state alive across the waits, even if the Stream is
    // moved from meanwhile.
    auto c = c_;
    auto s = s_;
    if (!s->readable) co_return Err{NetError::io("the stream is not readable")};
    for (;;) {
        // Buffered bytes come before any error or end, so data that arrived ahead of a reset or a
        // close can still be read. An empty buffer returns 0 at once, which does not mean that the
        // stream finished.
        std::size_t take = std::min(s->received.size() - s->read_pos, buffer.size());
        if (take > 0 || buffer.empty()) {
            std::memcpy(buffer.data(), s->received.data() + s->read_pos, take);
            s->read_pos += take;
            if (s->read_pos == s->received.size()) {
                s->received.clear();
                s->read_pos = 0;
            }
            c->consumed(*s, take);
            co_return take;
        }
        if (s->read_error) co_return Err{NetError::io(*s->read_error)};
        if (s->fin_received) co_return std::size_t{0};
        if (c->state >= State::Closing) co_return Err{closed_error(*c)};
        co_await s->changed.wait();
    }
}

// An error after some bytes were read gives only the error; how much of the buffer was filled is
// lost.
asio::awaitable<NetResult<std::size_t>> Stream::read_exact(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = co_await read_some(buffer.subspan(filled));
        if (!n) co_return Err{std::move(n).error()};
        if (*n == 0) break;
        filled += *n;
    }
    co_return filled;
}

asio::awaitable<NetResult<void>> Stream::write_all(ByteView bytes) {
    auto c = c_;
    auto s = s_;
    if (!s->writable) co_return Err{NetError::io("the stream is not writable")};
    if (s->write_error) co_return Err{NetError::io(*s->write_error)};
    if (s->fin) co_return Err{NetError::io("the stream is finished")};
    if (c->state != State::Open) co_return Err{closed_error(*c)};
    if (!bytes.empty()) {
        // The whole write is queued at once, whatever its size; the limit below only delays the
        // return. An error from that wait therefore does not mean that nothing was sent.
        s->chunks.emplace_back(bytes.begin(), bytes.end());
        s->end += bytes.size();
        c->schedule_flush();
    }
    for (;;) {
        if (s->write_error) co_return Err{NetError::io(*s->write_error)};
        if (c->state != State::Open) co_return Err{closed_error(*c)};
        // With 3 MiB written on a new stream this waits until 2 MiB are acknowledged; a first
        // write of exactly 1 MiB returns without waiting.
        if (s->end - s->acked <= kWriteAhead) co_return NetResult<void>{};
        co_await s->changed.wait();
    }
}

NetResult<void> Stream::finish() {
    if (!s_->writable) return Err{NetError::io("the stream is not writable")};
    // Finishing twice succeeds, even if the stream has failed in between; acknowledged() reports
    // such a failure.
    if (s_->fin) return {};
    if (s_->write_error) return Err{NetError::io(*s_->write_error)};
    if (c_->state != State::Open) return Err{closed_error(*c_)};
    s_->fin = true;
    c_->schedule_flush();
    return {};
}

asio::awaitable<NetResult<void>> Stream::acknowledged() {
    auto c = c_;
    auto s = s_;
    for (;;) {
        // Checked first, so a stream whose data was all acknowledged succeeds even if the
        // connection has closed since. Call finish() before: without it this ends only with an
        // error.
        if (s->fin_sent && s->acked >= s->end) co_return NetResult<void>{};
        if (s->write_error) co_return Err{NetError::io(*s->write_error)};
        if (c->state != State::Open) co_return Err{closed_error(*c)};
        co_await s->changed.wait();
    }
}

void Stream::reset(std::uint64_t code) {
    if (!s_->writable || s_->write_error) return;
    // Set even when the connection is gone: it keeps unsent chunks from being sent, refuses later
    // writes and, with the notify, ends a waiting write_all() or acknowledged().
    s_->write_error = "the stream was reset";
    s_->changed.notify();
    if (c_->state != State::Open || s_->closed) return;
    ngtcp2_conn_shutdown_stream_write(c_->q.get(), 0, s_->id, code);
    c_->schedule_flush();
}

void Stream::stop(std::uint64_t code) {
    // Once the peer's end has arrived there is nothing left to stop, and reads go on to return the
    // rest and then 0.
    if (!s_->readable || s_->read_error || s_->fin_received) return;
    s_->read_error = "the stream was stopped";
    s_->changed.notify();
    if (c_->state != State::Open || s_->closed) return;
    ngtcp2_conn_shutdown_stream_read(c_->q.get(), 0, s_->id, code);
    c_->schedule_flush();
}

}  // namespace norv_net::quic
