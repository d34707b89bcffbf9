#pragma once

// QUIC streams as the byte streams that message frames travel on.

#include <memory>

#include "proto/stream.hpp"
#include "quic/stream.hpp"

namespace norv_net::quic {

// The reading side. Dropped before the end, it asks the peer to stop sending.
class RecvHalf final : public proto::RecvStream {
public:
    explicit RecvHalf(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    ~RecvHalf() override;

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> into) override;

private:
    std::shared_ptr<Stream> stream_;
};

// The writing side. A frame left half written would corrupt every later one, so after a failed write the
// stream is reset and takes nothing more.
class SendHalf final : public proto::SendStream {
public:
    explicit SendHalf(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    ~SendHalf() override;

    asio::awaitable<Result<void>> write_all(ByteView bytes) override;
    // Waits until the peer has everything written so far, the end included.
    asio::awaitable<NetResult<void>> finish_and_wait();

private:
    std::shared_ptr<Stream> stream_;
    bool failed_ = false;
};

struct Halves {
    std::unique_ptr<RecvHalf> recv;
    std::unique_ptr<SendHalf> send;
};

// Either half may be missing when the stream goes one way only.
Halves split(Stream stream);

}  // namespace norv_net::quic
