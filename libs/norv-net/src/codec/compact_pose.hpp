#pragma once

// The compact pose (kind 0x81): a full pose (kind 4) with each bone record in
// 4 bytes instead of 6, for the games that take it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace norv_net::compact_pose {

struct Layout {
    std::size_t records_at = 0;  // the first byte after the presence mask
    std::size_t bones = 0;       // present bones, one record each

    bool operator==(const Layout&) const = default;
};

// Whether a full (compact false) or compact pose is well formed; byte 0 is not looked at.
std::optional<Layout> check(ByteView datagram, bool compact);

// Nothing when the pose is not well formed or a bone does not fit the compact
// form; the caller then sends the full form to everybody.
std::optional<Bytes> compress(ByteView datagram);

// The head numbers and the full pose body, as proto::split_pose gives them.
struct Expanded {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    Bytes body;

    bool operator==(const Expanded&) const = default;
};
std::optional<Expanded> expand(ByteView datagram);

}  // namespace norv_net::compact_pose
