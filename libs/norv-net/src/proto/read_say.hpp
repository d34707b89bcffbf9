#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/say.hpp"
#include "base/result.hpp"

namespace norv_net::proto {

// One frame body into one Say, or the refusal's text.
Result<Say> read_say(std::string_view body);
// The same, always through the buffered form: the fuzz target checks that
// the direct way and this one agree on every input.
Result<Say> read_say_buffered(std::string_view body);

// The text form callers put into their messages: Moved { at: 192.0.2.7:4000 }, Hosting.
std::string debug_say(const Say& say);

// "a.b.c.d:port" or "[v6]:port", "[v6%zone]:port"; nothing else (no names,
// no white space, no IPv4 number with a leading zero).
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace norv_net::proto
