#pragma once

#include <string>
#include <string_view>

#include "proto/client_msg.hpp"
#include "base/result.hpp"

namespace norv_net::proto {

// One frame body into one ClientMsg, or the refusal's text.
Result<ClientMsg> read_client_msg(std::string_view body);
// The same, always through the buffered form: the fuzz target checks that
// the direct way and this one agree on every input.
Result<ClientMsg> read_client_msg_buffered(std::string_view body);

// The readable form for log lines: Ping { to: 1, nonce: 2 }, Respawned.
std::string debug_client_msg(const ClientMsg& msg);

}  // namespace norv_net::proto
