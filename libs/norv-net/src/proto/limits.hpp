#pragma once

#include <cstddef>
#include <cstdint>

namespace norv_net::proto {

// The largest frame body, by use. A body of exactly the limit is taken.
struct FrameLimit {
    // Every ClientMsg, ServerMsg and Say written, and every reader task.
    static constexpr std::uint32_t message = 0x100000;
    // The game session's read of a joining player's Hello, then of its Proof.
    static constexpr std::uint32_t hello = 0x1000;
    static constexpr std::uint32_t proof = 0x10000;
    // A resource bundle, written by the server and read by the client.
    static constexpr std::uint32_t bundle = 0xC00000;
};

// The memory a reader task lets its queued messages take before it stops
// reading its stream, so that a consumer that falls behind holds the peer
// back through flow control instead of growing our memory.
inline constexpr std::size_t reader_queue_bytes = 4 << 20;

}  // namespace norv_net::proto
