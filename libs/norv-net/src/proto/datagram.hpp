#pragma once

// The binary datagrams of the game protocol: the first byte is the kind. All
// numbers are little-endian, floats IEEE 754 binary32. Decoders give a value
// or nothing and never read past the end of what they are given; a refused
// datagram is dropped without a word by the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "proto/records.hpp"

namespace norv_net::proto {

// The "DI01" extension: x and y in -1..1, intensity in 0..1.
struct Di01 {
    float x = 0;
    float y = 0;
    float intensity = 0;
    bool flag = false;

    bool operator==(const Di01&) const = default;
};

// The "VL01" extension: a 7-bit value and a small value (0..5).
struct Vl01 {
    std::uint8_t value = 0;
    std::uint8_t small = 0;

    bool operator==(const Vl01&) const = default;
};

// The 95-byte body of kinds 1 and 3 (without the kind byte) and the extension values.
struct StateFields {
    std::uint32_t id = 0;
    std::uint32_t seq = 0;
    std::uint32_t word_b = 0;
    std::array<float, 3> pos{};
    float heading = 0;
    float scalar_a = 0;
    std::array<float, 3> vector_a{};
    std::int16_t vital = 0;
    std::uint16_t flags = 0;
    std::uint64_t long_a = 0;
    std::uint64_t vehicle_key = 0;
    std::uint64_t long_b = 0;
    float scalar_b = 0;
    float scalar_c = 0;
    std::int8_t seat = -128;
    std::array<float, 3> vector_b{};
    std::uint8_t byte_a = 0;

    std::int32_t sp01 = 0;  // 0: absent
    std::optional<Di01> di01;
    std::optional<Vl01> vl01;
    std::optional<float> ar01;

    bool operator==(const StateFields&) const = default;
};

// Kind 2: sent back unchanged to its sender for round-trip timing.
struct EchoSample {
    std::array<std::byte, 8> head{};
    std::uint64_t micros = 0;

    bool operator==(const EchoSample&) const = default;
};

// Datagram kinds 1 (a player's state), 2 (echo) and 3 (an object's state).
struct StateSample {
    struct Player : StateFields {
        bool operator==(const Player&) const = default;
    };
    struct Object : StateFields {
        bool operator==(const Object&) const = default;
    };

    std::variant<Player, Object, EchoSample> value;

    // Also refuses a state whose position or heading is not finite: both end up
    // in the JSON the server writes about players and objects.
    static std::optional<StateSample> decode(ByteView datagram);
    // Extensions are written only where decode would read them back.
    Bytes encode() const;

    bool operator==(const StateSample&) const = default;
};

// Kind 4 (a pose), split from its 9-byte head. The views borrow the datagram.
struct PoseDatagram {
    std::uint32_t a = 0;  // the player number, written by the server
    std::uint32_t b = 0;
    ByteView body;
};
Bytes build_pose(std::uint32_t a, std::uint32_t b, ByteView body);
std::optional<PoseDatagram> split_pose(ByteView datagram);

// Kind 5: an opaque payload (voice) relayed to other players.
struct RelayDatagram {
    std::uint32_t a = 0;  // the sender's player number, written by the server
    std::uint32_t b = 0;
    ByteView payload;
};
Bytes relay_datagram(std::uint32_t a, std::uint32_t b, ByteView payload);
std::optional<RelayDatagram> split_relay(ByteView datagram);

// A relay payload in two parts; receivers without wideband voice get the first alone.
struct PairDatagram {
    ByteView first;  // 161 bytes, beginning with "a"
    ByteView second;
};
std::optional<PairDatagram> split_pair(ByteView payload);

// Kind 6: an opaque payload about one object. Only games build it.
struct Kind6Datagram {
    std::uint32_t object = 0;
    std::uint32_t b = 0;
    ByteView payload;
};
std::optional<Kind6Datagram> split_kind6(ByteView datagram);

// Kind 7: a player's mark (sub-kind 0) or a mark on a vehicle the sender owns (1).
struct MarkDatagram {
    std::uint8_t sub_kind = 0;
    std::uint32_t subject = 0;
    std::uint32_t carried = 0;
    std::uint8_t flags = 0;
    std::array<std::byte, 16> data{};

    // With flags bit 1 the last four data bytes are a duration of at most an hour.
    bool duration_allowed() const;
    bool operator==(const MarkDatagram&) const = default;
};
std::optional<MarkDatagram> parse_mark(ByteView datagram);
// The 8 bytes of the first type-1 item: who set the mark and the vehicle's owner_epoch.
std::optional<std::array<std::byte, 8>> find_mark_item(ByteView datagram);
Bytes build_mark(std::uint8_t sub_kind, std::uint32_t subject, std::uint32_t carried,
                 const std::array<std::byte, 16>& data, std::uint8_t flags);
Bytes build_mark_with_item(std::uint8_t sub_kind, std::uint32_t subject, std::uint32_t carried,
                           const std::array<std::byte, 16>& data, std::uint8_t flags, std::uint32_t setter,
                           std::uint32_t owner_epoch);

// A loose item's movement: these four bytes, then the motion as JSON.
inline constexpr std::string_view kThingMotionPrefix = "TH1:";
inline constexpr std::size_t kLongestThingMotion = 192;  // the whole datagram
Bytes thing_motion_datagram(const ThingMotion& motion);
// The movement in a thing-motion datagram of under 193 bytes; nothing for any
// other datagram, and nothing when the position is not finite, as the server
// writes it into JSON again.
std::optional<ThingMotion> read_thing_motion_datagram(ByteView datagram);

}  // namespace norv_net::proto
