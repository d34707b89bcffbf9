#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "proto/json_write.hpp"

namespace norv_net::proto {

// A UDP socket address; on the wire its standard text ("1.2.3.4:5",
// "[2001:db8::1%3]:5").
using SocketAddr = asio::ip::udp::endpoint;

// The introducer protocol's messages. On the wire an object tagged by "say";
// the variants stand in tag order, so value.index() is the tag's index.
struct Say {
    struct Host {
        std::string cert{};  // hex
        bool operator==(const Host&) const = default;
    };
    struct Sign {
        std::string nonce{};
        bool operator==(const Sign&) const = default;
    };
    struct Signed {
        std::string signature{};
        SocketAddr at{};
        bool operator==(const Signed&) const = default;
    };
    struct Hosting {
        bool operator==(const Hosting&) const = default;
    };
    struct Moved {
        SocketAddr at{};
        bool operator==(const Moved&) const = default;
    };
    struct Want {
        std::string server{};
        SocketAddr at{};
        bool operator==(const Want&) const = default;
    };
    struct Found {
        std::string fingerprint{};
        SocketAddr at{};
        bool operator==(const Found&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    struct Visit {
        SocketAddr at{};
        bool operator==(const Visit&) const = default;
    };

    using Value = std::variant<Host, Sign, Signed, Hosting, Moved, Want, Found, Unknown, Visit>;
    Value value;

    template <class T>
    requires std::is_constructible_v<Value, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, Say>)Say(T&& v)
        : value(std::forward<T>(v)) {}

    bool operator==(const Say&) const = default;
};

// The tags of Say, in variant order.
inline constexpr std::string_view say_tags[] = {
    "host", "sign", "signed", "hosting", "moved", "want", "found", "unknown", "visit",
};

// The address as "a.b.c.d:port" or "[v6%scope]:port": the IPv6 address in
// the RFC 5952 form (lower case, the longest run of two or more zero groups
// as "::", an IPv4-mapped one as ::ffff:a.b.c.d), the scope only when not 0.
std::string socket_addr_text(const SocketAddr& addr);

// Appends the message's JSON object ("say" first, then the fields in order).
void write_json(JsonWriter& w, const Say& msg);
// As encode_client_msg, for a Say; a refusal without a tag names
// "norv_net::meet::Say".
NetResult<std::string> encode_say(const Say& msg, std::size_t limit);

}  // namespace norv_net::proto
