/*
 * Reads Say messages through the generic message reader, and adds the strict text parser for
 * socket addresses that the reader needs. An address string goes through Kind<SocketAddr>::read to
 * parse_socket_addr, which splits off the port at the last colon and hands the host to the IPv4 or
 * IPv6 parser. The parsers return nothing at the first fault, and only Kind turns that into an
 * error text. The Kind and Desc specializations must stay above read_say, where the templates that
 * use them are instantiated.
 */
#include "proto/read_say.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "proto/read.hpp"

namespace norv_net::proto {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a character that is not a hex digit, so callers test the sign before
// using it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits, at least one, within `max`.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps v within max before the next multiplication. The largest
        // max passed here is UINT32_MAX, and ten times that plus 9 fits in 64 bits, so v cannot
        // wrap. With max 255, "256" goes 2, 25, 256 and is refused.
        if (v > max) return std::nullopt;
    }
    return v;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The first three parts end at a dot and the fourth takes all that is left. A fifth part
        // thus stays inside the fourth, as "4.5", and decimal refuses the dot.
        std::size_t dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view part = s.substr(0, dot);
        // A lone "0" passes but "01" does not, since some parsers read a leading zero as octal.
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        auto v = decimal(part, 255);
        if (!v) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*v);
        // The last part has no dot to skip; dot + 1 would then run past the end of s.
        s.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    return out;
}

// Groups of one to four hex digits joined by colons; the last one of the
// address may be a dotted IPv4 address, which stands for two groups.
bool parse_groups(std::string_view side, bool ipv4_tail, std::vector<std::uint16_t>& out) {
    // An empty side is normal next to a gap: "::" has two. This check stands before the loop, so a
    // side that becomes empty after a trailing colon, as in "1:", is still refused below as an
    // empty part.
    if (side.empty()) return true;
    for (;;) {
        std::size_t colon = side.find(':');
        std::string_view part = side.substr(0, colon);
        if (colon == std::string_view::npos && ipv4_tail && part.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4(part);
            if (!v4) return false;
            // Two bytes make one group, high byte first: 1, 2, 3, 4 become 0x0102 and 0x0304.
            out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return true;
        }
        // The empty test also catches a second "::", because parse_ipv6 splits only at the first
        // one. Four digits at most keep the group within 16 bits.
        if (part.empty() || part.size() > 4) return false;
        std::uint16_t group = 0;
        for (char c : part) {
            int d = hex_value(c);
            if (d < 0) return false;
            group = static_cast<std::uint16_t>(group << 4 | d);
        }
        out.push_back(group);
        if (colon == std::string_view::npos) return true;
        side.remove_prefix(colon + 1);
    }
}

std::optional<asio::ip::address_v6::bytes_type> parse_ipv6(std::string_view s) {
    std::size_t gap = s.find("::");
    std::vector<std::uint16_t> head, tail;
    if (gap == std::string_view::npos) {
        if (!parse_groups(s, true, head) || head.size() != 8) return std::nullopt;
    } else {
        std::string_view after = s.substr(gap + 2);
        // A dotted tail may only end the whole address, so it is refused before the gap and
        // allowed after it.
        if (!parse_groups(s.substr(0, gap), false, head) || !parse_groups(after, true, tail)) return std::nullopt;
        // The gap stands for one zero group at least.
        if (head.size() + tail.size() > 7) return std::nullopt;
        // Zeros fill the gap, then the tail follows. For "1::2", head grows from 1 group to 7 and
        // the tail makes it 8.
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    asio::ip::address_v6::bytes_type bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<unsigned char>(head[i] >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(head[i] & 0xff);
    }
    return bytes;
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    // The last colon is the port's, as an IPv6 host has colons of its own. An IPv6 address without
    // brackets ends up in parse_ipv4 and is refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Leading zeros are allowed in a port.
    auto port = decimal(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        std::uint64_t zone = 0;
        // The zone after the percent sign must be a number up to UINT32_MAX; an interface name or
        // an empty zone is refused. Without a percent sign it stays 0.
        if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
            auto z = decimal(host.substr(percent + 1), UINT32_MAX);
            if (!z) return std::nullopt;
            zone = *z;
            host = host.substr(0, percent);
        }
        auto v6 = parse_ipv6(host);
        if (!v6) return std::nullopt;
        return SocketAddr(asio::ip::address_v6(*v6, static_cast<asio::ip::scope_id_type>(zone)),
                          static_cast<unsigned short>(*port));
    }
    auto v4 = parse_ipv4(host);
    if (!v4) return std::nullopt;
    return SocketAddr(asio::ip::address_v4(*v4), static_cast<unsigned short>(*port));
}

template <>
struct Kind<SocketAddr> {
    // A value that is not a string and a string that does not parse give different errors, and out
    // is assigned only after both checks pass.
    static Result<void> read(const JsonValue& v, SocketAddr& out) {
        auto* text = std::get_if<std::string>(&v.value);
        if (!text) return Err{invalid_type(found_text(v), "socket address")};
        auto addr = parse_socket_addr(*text);
        if (!addr) return Err{std::string("invalid socket address syntax")};
        out = *addr;
        return {};
    }
    static void debug(std::string& out, const SocketAddr& v) { out += socket_addr_text(v); }
};

template <>
struct MessageDesc<Say> {
    static constexpr std::string_view key = "say";
    static constexpr std::string_view what = "internally tagged enum Say";
    // A reference, so the table is used in place and not copied.
    static constexpr auto& tags = say_tags;
};

template <>
struct Desc<Say::Host> {
    static constexpr std::string_view name = "Host", what = "struct variant Say::Host";
    static constexpr std::tuple fields{Field<&Say::Host::cert>{"cert"}};
};
template <>
struct Desc<Say::Sign> {
    static constexpr std::string_view name = "Sign", what = "struct variant Say::Sign";
    static constexpr std::tuple fields{Field<&Say::Sign::nonce>{"nonce"}};
};
template <>
struct Desc<Say::Signed> {
    static constexpr std::string_view name = "Signed", what = "struct variant Say::Signed";
    static constexpr std::tuple fields{Field<&Say::Signed::signature>{"signature"}, Field<&Say::Signed::at>{"at"}};
};
template <>
struct Desc<Say::Hosting> {
    static constexpr std::string_view name = "Hosting", what = "unit variant Say::Hosting";
    // A variant without data still declares an empty tuple, so code that walks fields needs no
    // special case.
    static constexpr std::tuple<> fields{};
};
template <>
struct Desc<Say::Moved> {
    static constexpr std::string_view name = "Moved", what = "struct variant Say::Moved";
    static constexpr std::tuple fields{Field<&Say::Moved::at>{"at"}};
};
template <>
struct Desc<Say::Want> {
    static constexpr std::string_view name = "Want", what = "struct variant Say::Want";
    static constexpr std::tuple fields{Field<&Say::Want::server>{"server"}, Field<&Say::Want::at>{"at"}};
};
template <>
struct Desc<Say::Found> {
    static constexpr std::string_view name = "Found", what = "struct variant Say::Found";
    static constexpr std::tuple fields{Field<&Say::Found::fingerprint>{"fingerprint"}, Field<&Say::Found::at>{"at"}};
};
template <>
struct Desc<Say::Unknown> {
    static constexpr std::string_view name = "Unknown", what = "unit variant Say::Unknown";
    static constexpr std::tuple<> fields{};
};
template <>
struct Desc<Say::Visit> {
    static constexpr std::string_view name = "Visit", what = "struct variant Say::Visit";
    static constexpr std::tuple fields{Field<&Say::Visit::at>{"at"}};
};

Result<Say> read_say(std::string_view body) { return read_message<Say>(body); }

// Uses the same descriptions as read_say, so a changed table affects both ways of reading.
Result<Say> read_say_buffered(std::string_view body) { return read_message_buffered<Say>(body); }

std::string debug_say(const Say& say) { return debug_message(say); }

std::size_t held_bytes(const Say& msg) { return detail::heap_bytes(msg); }

}  // namespace norv_net::proto
