#pragma once

#include <cstddef>
#include <span>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace norv_net::proto {

// The byte streams that frames travel on: QUIC streams in the program, an
// in-memory pipe in tests. Failures are the stream's own texts.

class RecvStream {
public:
    virtual ~RecvStream() = default;
    // Waits for at least one byte and copies up to into.size() of them; 0
    // means the peer finished the stream.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> into) = 0;
};

class SendStream {
public:
    virtual ~SendStream() = default;
    // Returns once the stream has taken every byte (flow control may make it
    // wait). After a failure the stream takes no more.
    virtual asio::awaitable<Result<void>> write_all(ByteView bytes) = 0;
};

}  // namespace norv_net::proto
