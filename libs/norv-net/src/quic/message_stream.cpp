/*
 * Splits one stream into a reading and a writing half that share ownership of it, so that each
 * half can be kept and dropped on its own.
 */
#include "quic/message_stream.hpp"

namespace norv_net::quic {

RecvHalf::~RecvHalf() { stream_->stop(0); }

asio::awaitable<Result<std::size_t>> RecvHalf::read_some(std::span<std::byte> into) {
    auto n = co_await stream_->read_some(into);
    if (!n) co_return Err{std::move(n).error().text};
    co_return *n;
}

// A failed write has already reset the stream, so only a half without one marks the end here.
// After finish_and_wait() this second finish() changes nothing.
SendHalf::~SendHalf() {
    if (!failed_) (void)stream_->finish();
}

asio::awaitable<Result<void>> SendHalf::write_all(ByteView bytes) {
    if (failed_) co_return Err{std::string("the stream was reset after a failed write")};
    auto wrote = co_await stream_->write_all(bytes);
    if (wrote) co_return Result<void>{};
    failed_ = true;
    stream_->reset(0);
    co_return Err{std::move(wrote).error().text};
}

asio::awaitable<NetResult<void>> SendHalf::finish_and_wait() {
    if (auto done = stream_->finish(); !done) co_return done;
    co_return co_await stream_->acknowledged();
}

// Both directions are asked for before the move, which leaves `stream` without the state that
// can_read() and can_write() look at.
Halves split(Stream stream) {
    bool readable = stream.can_read();
    bool writable = stream.can_write();
    auto shared = std::make_shared<Stream>(std::move(stream));
    Halves halves;
    if (readable) halves.recv = std::make_unique<RecvHalf>(shared);
    if (writable) halves.send = std::make_unique<SendHalf>(shared);
    return halves;
}

}  // namespace norv_net::quic
