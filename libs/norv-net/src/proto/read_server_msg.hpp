#pragma once

#include <string>
#include <string_view>

#include "proto/records.hpp"
#include "proto/server_msg.hpp"
#include "base/result.hpp"

namespace norv_net::proto {

// One frame body into one ServerMsg, or the refusal's text.
Result<ServerMsg> read_server_msg(std::string_view body);
// The same, always through the buffered form: the fuzz target checks that
// the direct way and this one agree on every input.
Result<ServerMsg> read_server_msg_buffered(std::string_view body);

// The readable form for log lines: Left { id: 7 }.
std::string debug_server_msg(const ServerMsg& msg);

// The whole body of a bundle frame.
Result<Bundle> read_bundle(std::string_view body);

// The JSON text of a thing-motion datagram, after its "TH1:".
Result<ThingMotion> read_thing_motion(std::string_view text);

// Whether a page may be sent (and taken): `allowed`, every number at least 1,
// at most 64 places, each with a radius from 0.5 to 100, a centre within
// 100,000 on each axis, a handle of 1 to 160 bytes of [0-9A-Za-z:_-] unique
// in the page, and the whole "mod_page" message within 32,768 bytes.
bool validate_places(const Page& page, bool allowed);

}  // namespace norv_net::proto
