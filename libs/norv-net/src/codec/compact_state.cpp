/*
 * Shortens a state datagram of kind 1 or 3 by leaving out the fields that hold their defaults, and
 * rebuilds it byte for byte. A fixed head ends in a mask that tells which fields follow, in table
 * order; bytes past the 95-byte body are carried as they are. Both directions share the field and
 * default tables, so a change to either changes the format for both ends. The full form must
 * decode in each direction, before packing and after rebuilding.
 */
#include "codec/compact_state.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/little_endian.hpp"
#include "proto/datagram.hpp"

namespace norv_net::compact_state {
namespace {

constexpr std::size_t kBody = 95;
constexpr std::size_t kHead = 35;  // kind, bytes 1-28, bytes 45-48, the mask
constexpr std::size_t kMaskAt = 33;
constexpr std::size_t kLongest = 256;
// One bit for each of the ten fields; expand refuses a mask with a higher bit.
constexpr std::uint16_t kAllFields = 0x3FF;

// What a field holds by default: zero bytes, except the seat, whose -128 is "not seated".
constexpr std::array<std::byte, kBody> kDefaults = [] {
    std::array<std::byte, kBody> body{};
    body[81] = std::byte{0x80};
    return body;
}();

struct Field {
    std::size_t at;
    std::size_t size;

    // Takes the start of the full datagram, as offsets count from the kind byte. The comparison is
    // by bytes, so nothing is lost by leaving a field out.
    bool is_default(const std::byte* body) const { return std::memcmp(body + at, kDefaults.data() + at, size) == 0; }
};

// Bit i of the mask is field i.
constexpr std::array<Field, 10> kFields{{
    {29, 4},
    {33, 12},
    {49, 8},
    {57, 8},
    {65, 8},
    {73, 4},
    {77, 4},
    {81, 1},
    {82, 12},
    {94, 1},
}};

bool decodes(ByteView datagram) { return proto::StateSample::decode(datagram).has_value(); }

}  // namespace

// Gives nothing for another kind, a bad length, a state that doesn't decode or a result over the
// limit.
std::optional<Bytes> compress(ByteView d) {
    if (d.empty()) return std::nullopt;
    std::uint8_t kind = std::to_integer<std::uint8_t>(d[0]);
    if (kind != 1 && kind != 3) return std::nullopt;
    if (d.size() < kBody || d.size() > kLongest || !decodes(d)) return std::nullopt;

    // With every field present the compact form is 2 bytes longer than the full one.
    std::array<std::byte, kLongest + 2> out;
    out[0] = std::byte{static_cast<std::uint8_t>(kind == 1 ? 0x82 : 0x83)};
    std::memcpy(out.data() + 1, d.data() + 1, 28);
    // Bytes 45 to 48 have no mask bit and are always sent.
    std::memcpy(out.data() + 29, d.data() + 45, 4);
    std::size_t size = kHead;
    std::uint16_t mask = 0;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const Field& f = kFields[i];
        // With only field 0 differing from its default, the 95-byte body shrinks to 35 + 4 = 39.
        if (f.is_default(d.data())) continue;
        mask |= static_cast<std::uint16_t>(1u << i);
        std::memcpy(out.data() + size, d.data() + f.at, f.size);
        size += f.size;
    }
    // Written after the loop, when the mask is complete; the head already left room for it.
    le::store(out.data() + kMaskAt, mask);
    std::size_t extensions = d.size() - kBody;
    // A 256-byte datagram with every field present would need 258, so it has no compact form.
    if (size + extensions > kLongest) return std::nullopt;
    std::memcpy(out.data() + size, d.data() + kBody, extensions);
    return Bytes(out.begin(), out.begin() + size + extensions);
}

std::optional<Bytes> expand(ByteView d) {
    if (d.empty()) return std::nullopt;
    std::uint8_t kind = std::to_integer<std::uint8_t>(d[0]);
    if (kind != 0x82 && kind != 0x83) return std::nullopt;
    if (d.size() < kHead || d.size() > kLongest) return std::nullopt;
    std::uint16_t mask = le::load<std::uint16_t>(d.data() + kMaskAt);
    if (mask > kAllFields) return std::nullopt;

    // Starting from the defaults means an absent field needs no work.
    Bytes out(kDefaults.begin(), kDefaults.end());
    out.reserve(kBody + (d.size() - kHead));
    out[0] = std::byte{static_cast<std::uint8_t>(kind == 0x82 ? 1 : 3)};
    std::copy_n(d.begin() + 1, 28, out.begin() + 1);
    std::copy_n(d.begin() + 29, 4, out.begin() + 45);
    std::size_t at = kHead;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const Field& f = kFields[i];
        if (mask & (1u << i)) {
            // Checked before each copy, so at never passes the end and the subtraction can't wrap.
            if (d.size() - at < f.size) return std::nullopt;
            std::copy_n(d.begin() + at, f.size, out.begin() + f.at);
            at += f.size;
        }
    }
    out.insert(out.end(), d.begin() + at, d.end());
    // The field values came from the datagram unchecked, so the rebuilt state must decode like a
    // full one.
    if (!decodes(out)) return std::nullopt;
    return out;
}

}  // namespace norv_net::compact_state
