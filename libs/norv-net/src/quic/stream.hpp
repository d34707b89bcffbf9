#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace norv_net::quic {

namespace detail {
class Conn;
struct StreamState;
}  // namespace detail

// Streams of the first kind are sent before those of the second when both wait.
enum class Priority { Message, Bundle };

// One QUIC stream, owned by one task. Dropping it finishes what it wrote and stops the peer's sending
// when its data was not read to the end.
class Stream {
public:
    Stream(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::StreamState> state);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    std::int64_t id() const;
    bool can_read() const;
    bool can_write() const;

    // Waits for at least one byte and takes what is there, up to the buffer's size; 0 once the stream finished.
    asio::awaitable<NetResult<std::size_t>> read_some(std::span<std::byte> buffer);
    // Fills the buffer; fewer bytes only when the stream finished first.
    asio::awaitable<NetResult<std::size_t>> read_exact(std::span<std::byte> buffer);
    // Queues the bytes; waits while too much written data is not yet acknowledged.
    asio::awaitable<NetResult<void>> write_all(ByteView bytes);
    // Marks the end of what this side writes.
    NetResult<void> finish();
    // Waits until the peer acknowledged everything written, the end included.
    asio::awaitable<NetResult<void>> acknowledged();
    // Abandons this side's writing; nothing is written afterwards.
    void reset(std::uint64_t code);
    // Asks the peer to stop sending.
    void stop(std::uint64_t code);

private:
    void release();

    std::shared_ptr<detail::Conn> c_;
    std::shared_ptr<detail::StreamState> s_;
};

}  // namespace norv_net::quic
