/*
 * Converts datagrams between bytes and typed values. The first byte selects the layout: 1 and 3
 * are states with optional tagged extensions, 2 is an echo, 4, 5 and 6 share a nine-byte head, and
 * 7 is a mark; a thing motion instead starts with a text prefix followed by JSON. Decoders check
 * length and kind before they load anything, because the load helpers take bare pointers or
 * offsets, and return nullopt for what they refuse. Encoders size the buffer first and then write
 * at the same fixed offsets the decoders read.
 */
#include "proto/datagram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/little_endian.hpp"
#include "proto/read_server_msg.hpp"

namespace norv_net::proto {
namespace {

// The last fixed field, byte_a, sits at offset 94, so extensions start at 95.
constexpr std::size_t kStateBody = 95;
// One kind byte, the head up to offset 9, then eight bytes of micros.
constexpr std::size_t kEchoSize = 17;
constexpr std::size_t kHeadSize = 9;  // kinds 4, 5 and 6: the kind and two u32
// Counts the nine-byte head, so the rest may have up to 1100 bytes; for a relay, 409 leaves 400.
constexpr std::size_t kLongestPose = 1109;
constexpr std::size_t kLongestRelay = 409;
// Kind, sub kind, two u32, flags and 16 data bytes: 1 + 1 + 4 + 4 + 1 + 16.
constexpr std::size_t kMarkFixed = 27;
constexpr std::size_t kLongestMark = 64;
constexpr std::uint32_t kLongestMarkDuration = 3'600'000;

constexpr std::uint16_t kInSeat = 1 << 3;

// Does not check the offset; the caller must have compared it with the size.
std::uint8_t byte_at(ByteView d, std::size_t at) { return std::to_integer<std::uint8_t>(d[at]); }

// Compares four bytes, leaving out the literal's terminating zero. The caller must know that four
// bytes remain at this offset.
bool is_tag(ByteView d, std::size_t at, const char (&tag)[5]) { return std::memcmp(d.data() + at, tag, 4) == 0; }

std::array<float, 3> load_vec3(const std::byte* at) {
    return {le::load<float>(at), le::load<float>(at + 4), le::load<float>(at + 8)};
}

void store_vec3(std::byte* at, const std::array<float, 3>& v) {
    for (std::size_t i = 0; i < 3; ++i)
        le::store(at + 4 * i, v[i]);
}

// Where decode reads the seat extension: a player seated in a known vehicle.
bool takes_sp01(bool player, const StateFields& s) {
    // A seat of -1 counts, anything lower does not.
    return player && (s.flags & kInSeat) != 0 && s.seat >= -1 && s.vehicle_key != 0;
}

// Maps -1..1 to -127..127, rounding halves away from zero: 0.5 gives 63.5, stored as 64 and read
// back as about 0.504. NaN must be caught first, since clamp lets it through and casting it to an
// integer is undefined.
std::int8_t quantize_axis(float v) {
    if (!std::isfinite(v)) return 0;
    double q = std::round(std::clamp(static_cast<double>(v), -1.0, 1.0) * 127.0);
    return static_cast<std::int8_t>(std::clamp(q, -128.0, 127.0));
}

// Maps 0..1 to 0..255 in the same way: 0.5 gives 127.5, stored as 128.
std::uint8_t quantize_unit(float v) {
    if (!std::isfinite(v)) return 0;
    double q = std::round(std::clamp(static_cast<double>(v), 0.0, 1.0) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(q, 0.0, 255.0));
}

// False refuses the whole datagram; an unknown tag only ends the reading.
bool read_extensions(ByteView d, bool player, StateFields& s) {
    // Walks the tags in whatever order they come; a repeated tag overwrites the earlier value. The
    // caller has made sure that at least four bytes follow the body, and one to three bytes left
    // at the end are ignored.
    std::size_t at = kStateBody;
    std::size_t remaining = d.size() - kStateBody;
    while (remaining >= 4) {
        std::size_t size;
        if (is_tag(d, at, "AR01")) {
            size = 8;
            if (remaining < size) return false;
            float v = le::load<float>(d.data() + at + 4);
            // Negative, infinite and NaN values become 0, and so does -0.0, which a plain
            // comparison with zero would let through.
            s.ar01 = std::isfinite(v) && !std::signbit(v) ? v : 0.0f;
        } else if (is_tag(d, at, "DI01")) {
            size = 8;
            if (remaining < size) return false;
            // Without a vehicle the values are dropped, but the eight bytes are still stepped
            // over, so later extensions are read.
            if (s.vehicle_key != 0) {
                auto axis = [&](std::size_t off) {
                    // The clamp matters for one byte value: -128 / 127 is slightly below -1.
                    return std::clamp(le::load<std::int8_t>(d.data() + at + off) / 127.0f, -1.0f, 1.0f);
                };
                s.di01 = Di01{axis(4), axis(5), byte_at(d, at + 6) / 255.0f, (byte_at(d, at + 7) & 1) != 0};
            }
        } else if (is_tag(d, at, "SP01")) {
            size = 8;
            // A cut-off SP01 refuses the datagram only when its value would have been used.
            // Otherwise it ends the reading and keeps the state, and a complete one is skipped.
            if (takes_sp01(player, s)) {
                if (remaining < size) return false;
                s.sp01 = le::load<std::int32_t>(d.data() + at + 4);
            } else if (remaining < size) {
                return true;
            }
        } else if (is_tag(d, at, "VL01")) {
            size = 6;
            if (remaining < size) return false;
            // The top bit is masked off and the second byte capped, so the bytes 255 and 9 are
            // read as 127 and 5.
            s.vl01 = Vl01{static_cast<std::uint8_t>(byte_at(d, at + 4) & 0x7F),
                          std::min<std::uint8_t>(byte_at(d, at + 5), 5)};
        } else {
            // An unknown tag gives no length, so nothing after it can be found. A new extension
            // should therefore be written after the known ones, or readers without it lose those
            // too.
            return true;
        }
        at += size;
        remaining -= size;
    }
    return true;
}

std::optional<StateFields> decode_state(ByteView d, bool player) {
    if (d.size() < kStateBody) return std::nullopt;
    const std::byte* p = d.data();
    StateFields s;
    s.id = le::load<std::uint32_t>(p + 1);
    s.seq = le::load<std::uint32_t>(p + 5);
    s.word_b = le::load<std::uint32_t>(p + 9);
    s.pos = load_vec3(p + 13);
    s.heading = le::load<float>(p + 25);
    s.scalar_a = le::load<float>(p + 29);
    s.vector_a = load_vec3(p + 33);
    s.vital = le::load<std::int16_t>(p + 45);
    s.flags = le::load<std::uint16_t>(p + 47);
    s.long_a = le::load<std::uint64_t>(p + 49);
    s.vehicle_key = le::load<std::uint64_t>(p + 57);
    s.long_b = le::load<std::uint64_t>(p + 65);
    s.scalar_b = le::load<float>(p + 73);
    s.scalar_c = le::load<float>(p + 77);
    s.seat = le::load<std::int8_t>(p + 81);
    s.vector_b = load_vec3(p + 82);
    s.byte_a = le::load<std::uint8_t>(p + 94);
    // Position and heading must be finite or the state is refused; the other body floats are kept
    // as received.
    if (!finite(s.pos) || !std::isfinite(s.heading)) return std::nullopt;
    // Bytes 95 to 98 of a shorter datagram are no extension.
    if (d.size() >= kStateBody + 4 && !read_extensions(d, player, s)) return std::nullopt;
    return s;
}

Bytes encode_state(std::uint8_t kind, const StateFields& s) {
    bool player = kind == 1;
    // Uses the reader's own test, so SP01 is not written where decoding would skip it; a zero
    // value is not sent either.
    bool sp01 = takes_sp01(player, s) && s.sp01 != 0;
    bool di01 = s.vehicle_key != 0 && s.di01.has_value();
    // The buffer does not grow later, so these conditions must match the blocks below exactly. A
    // player's state with all four extensions takes 95 + 8 + 8 + 6 + 8 = 125 bytes.
    Bytes out(kStateBody + (sp01 ? 8 : 0) + (di01 ? 8 : 0) + (s.vl01 ? 6 : 0) + (s.ar01 ? 8 : 0));
    std::byte* p = out.data();
    p[0] = std::byte{kind};
    le::store(p + 1, s.id);
    le::store(p + 5, s.seq);
    le::store(p + 9, s.word_b);
    store_vec3(p + 13, s.pos);
    le::store(p + 25, s.heading);
    le::store(p + 29, s.scalar_a);
    store_vec3(p + 33, s.vector_a);
    le::store(p + 45, s.vital);
    le::store(p + 47, s.flags);
    le::store(p + 49, s.long_a);
    le::store(p + 57, s.vehicle_key);
    le::store(p + 65, s.long_b);
    le::store(p + 73, s.scalar_b);
    le::store(p + 77, s.scalar_c);
    le::store(p + 81, s.seat);
    store_vec3(p + 82, s.vector_b);
    le::store(p + 94, s.byte_a);

    std::byte* at = p + kStateBody;
    // Writes the four tag bytes and leaves the cursor at the value; each block then moves it past
    // its own value.
    auto tag = [&](const char(&name)[5]) {
        std::memcpy(at, name, 4);
        at += 4;
    };
    if (sp01) {
        tag("SP01");
        le::store(at, s.sp01);
        at += 4;
    }
    if (di01) {
        tag("DI01");
        at[0] = static_cast<std::byte>(quantize_axis(s.di01->x));
        at[1] = static_cast<std::byte>(quantize_axis(s.di01->y));
        at[2] = static_cast<std::byte>(quantize_unit(s.di01->intensity));
        at[3] = std::byte{s.di01->flag ? std::uint8_t{1} : std::uint8_t{0}};
        at += 4;
    }
    if (s.vl01) {
        tag("VL01");
        at[0] = static_cast<std::byte>(s.vl01->value & 0x7F);
        at[1] = static_cast<std::byte>(std::min<std::uint8_t>(s.vl01->small, 5));
        at += 2;
    }
    if (s.ar01) {
        tag("AR01");
        // The cursor is not moved after this last value; an extension added below would have to
        // advance it by four first.
        le::store(at, *s.ar01);
    }
    return out;
}

// Kinds 4, 5 and 6: the kind, two u32 and the rest.
struct Headed {
    std::uint32_t a;
    std::uint32_t b;
    ByteView rest;
};

// The limit covers the whole datagram, head included. Exactly nine bytes are accepted and give an
// empty rest.
std::optional<Headed> split_headed(ByteView d, std::uint8_t kind, std::size_t longest) {
    if (d.size() < kHeadSize || d.size() > longest || byte_at(d, 0) != kind) return std::nullopt;
    return Headed{le::load<std::uint32_t>(d.data() + 1), le::load<std::uint32_t>(d.data() + 5), d.subspan(kHeadSize)};
}

// Applies no upper limit: a caller must keep the rest within what the matching split function
// accepts, or the receiver gets nullopt.
Bytes build_headed(std::uint8_t kind, std::uint32_t a, std::uint32_t b, ByteView rest) {
    Bytes out(kHeadSize + rest.size());
    out[0] = std::byte{kind};
    le::store(out.data() + 1, a);
    le::store(out.data() + 5, b);
    std::copy(rest.begin(), rest.end(), out.begin() + kHeadSize);
    return out;
}

// The size test comes first, so the two byte reads stay in range. The sub kind must be 0 or 1.
bool is_mark(ByteView d) {
    return d.size() >= kMarkFixed && d.size() <= kLongestMark && byte_at(d, 0) == 7 && byte_at(d, 1) < 2;
}

}  // namespace

std::optional<StateSample> StateSample::decode(ByteView d) {
    if (d.empty()) return std::nullopt;
    switch (byte_at(d, 0)) {
    case 1:
        if (auto s = decode_state(d, true)) return StateSample{Player{std::move(*s)}};
        return std::nullopt;
    case 2: {
        // Longer echoes are accepted and their extra bytes ignored, so encoding one again gives
        // exactly 17 bytes.
        if (d.size() < kEchoSize) return std::nullopt;
        EchoSample echo;
        std::copy_n(d.begin() + 1, echo.head.size(), echo.head.begin());
        echo.micros = le::load<std::uint64_t>(d.data() + 9);
        return StateSample{echo};
    }
    case 3:
        if (auto s = decode_state(d, false)) return StateSample{Object{std::move(*s)}};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

Bytes StateSample::encode() const {
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, EchoSample>) {
                Bytes out(kEchoSize);
                out[0] = std::byte{2};
                std::copy(v.head.begin(), v.head.end(), out.begin() + 1);
                le::store(out.data() + 9, v.micros);
                return out;
            } else {
                // Player and Object both pass as StateFields, so the type decides only the kind
                // byte, which in turn decides whether SP01 may be written.
                return encode_state(std::is_same_v<T, Player> ? 1 : 3, v);
            }
        },
        value);
}

Bytes build_pose(std::uint32_t a, std::uint32_t b, ByteView body) { return build_headed(4, a, b, body); }

std::optional<PoseDatagram> split_pose(ByteView d) {
    if (auto h = split_headed(d, 4, kLongestPose)) return PoseDatagram{h->a, h->b, h->rest};
    return std::nullopt;
}

Bytes relay_datagram(std::uint32_t a, std::uint32_t b, ByteView payload) { return build_headed(5, a, b, payload); }

std::optional<RelayDatagram> split_relay(ByteView d) {
    if (auto h = split_headed(d, 5, kLongestRelay)) return RelayDatagram{h->a, h->b, h->rest};
    return std::nullopt;
}

std::optional<PairDatagram> split_pair(ByteView p) {
    // The first part keeps its leading 'a' within the 161 bytes, while the 'b' is left out of the
    // second, which has 1 to 180 bytes. A 200-byte payload gives parts of 161 and 38 bytes.
    constexpr std::size_t kFirst = 161;
    if (p.size() < kFirst + 2 || p.size() > kFirst + 1 + 180) return std::nullopt;
    if (byte_at(p, 0) != 'a' || byte_at(p, kFirst) != 'b') return std::nullopt;
    return PairDatagram{p.first(kFirst), p.subspan(kFirst + 1)};
}

std::optional<Kind6Datagram> split_kind6(ByteView d) {
    if (auto h = split_headed(d, 6, kLongestPose)) return Kind6Datagram{h->a, h->b, h->rest};
    return std::nullopt;
}

bool MarkDatagram::duration_allowed() const {
    // Only flag 0x02 makes the last four data bytes a duration; without it they are not looked at
    // and the answer is true.
    return (flags & 0x02) == 0 || le::load<std::uint32_t>(data.data() + 12) <= kLongestMarkDuration;
}

// Checks the layout only: the duration is left to duration_allowed and the bytes after the fixed
// part to find_mark_item.
std::optional<MarkDatagram> parse_mark(ByteView d) {
    if (!is_mark(d)) return std::nullopt;
    MarkDatagram m;
    m.sub_kind = byte_at(d, 1);
    m.subject = le::load<std::uint32_t>(d.data() + 2);
    m.carried = le::load<std::uint32_t>(d.data() + 6);
    m.flags = byte_at(d, 10);
    std::copy_n(d.begin() + 11, m.data.size(), m.data.begin());
    return m;
}

// Walks entries of a type byte, a length byte and that many value bytes, and returns the first of
// type 1. After an entry of length 3 at offset 27, the next one starts at 27 + 2 + 3 = 32.
std::optional<std::array<std::byte, 8>> find_mark_item(ByteView d) {
    if (!is_mark(d) || d.size() < kMarkFixed + 2) return std::nullopt;
    std::size_t at = kMarkFixed;
    std::size_t left = d.size() - kMarkFixed;
    while (left > 1) {
        std::uint8_t type = byte_at(d, at);
        std::size_t n = byte_at(d, at + 1);
        // Keeps the copy below in range and the subtraction from left from wrapping around.
        if (2 + n > left) return std::nullopt;
        if (type == 1) {
            if (n != 8) return std::nullopt;
            std::array<std::byte, 8> item;
            std::copy_n(d.begin() + at + 2, item.size(), item.begin());
            return item;
        }
        // Even an empty entry moves on by two bytes, so the loop ends.
        at += 2 + n;
        left -= 2 + n;
    }
    return std::nullopt;
}

Bytes build_mark(std::uint8_t sub_kind, std::uint32_t subject, std::uint32_t carried,
                 const std::array<std::byte, 16>& data, std::uint8_t flags) {
    Bytes out(kMarkFixed);
    out[0] = std::byte{7};
    out[1] = std::byte{sub_kind};
    le::store(out.data() + 2, subject);
    le::store(out.data() + 6, carried);
    out[10] = std::byte{flags};
    std::copy(data.begin(), data.end(), out.begin() + 11);
    return out;
}

Bytes build_mark_with_item(std::uint8_t sub_kind, std::uint32_t subject, std::uint32_t carried,
                           const std::array<std::byte, 16>& data, std::uint8_t flags, std::uint32_t setter,
                           std::uint32_t owner_epoch) {
    Bytes out = build_mark(sub_kind, subject, carried, data, flags);
    // Adds a single entry that find_mark_item accepts: type 1, length 8, then setter and
    // owner_epoch as the eight value bytes, 37 bytes in all.
    out.resize(kMarkFixed + 10);
    out[kMarkFixed] = std::byte{1};
    out[kMarkFixed + 1] = std::byte{8};
    le::store(out.data() + kMarkFixed + 2, setter);
    le::store(out.data() + kMarkFixed + 6, owner_epoch);
    return out;
}

Bytes thing_motion_datagram(const ThingMotion& motion) {
    JsonWriter w;
    write_json(w, motion);
    std::string json = std::move(w).take();
    // The JSON follows the prefix directly, with no separator or length, so it runs to the end of
    // the datagram.
    Bytes out(kThingMotionPrefix.size() + json.size());
    std::memcpy(out.data(), kThingMotionPrefix.data(), kThingMotionPrefix.size());
    std::memcpy(out.data() + kThingMotionPrefix.size(), json.data(), json.size());
    return out;
}

std::optional<ThingMotion> read_thing_motion_datagram(ByteView d) {
    std::string_view text = text_of(d);
    // The length limit includes the prefix, and the prefix test comes before substr so that its
    // start lies within the text.
    if (text.size() > kLongestThingMotion || !text.starts_with(kThingMotionPrefix)) return std::nullopt;
    auto motion = read_thing_motion(text.substr(kThingMotionPrefix.size()));
    // Text that parses is still refused when its position is not finite.
    if (!motion || !finite(motion->pos)) return std::nullopt;
    return *motion;
}

}  // namespace norv_net::proto
