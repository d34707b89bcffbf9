/*
 * Instantiates the generic read, debug and size templates for ClientMsg, so callers get plain
 * functions from a header that does not itself include client_msg_desc.hpp.
 */
#include "proto/read_client_msg.hpp"

#include "proto/client_msg_desc.hpp"

namespace norv_net::proto {

Result<ClientMsg> read_client_msg(std::string_view body) { return read_message<ClientMsg>(body); }

Result<ClientMsg> read_client_msg_buffered(std::string_view body) { return read_message_buffered<ClientMsg>(body); }

std::string debug_client_msg(const ClientMsg& msg) { return debug_message(msg); }

std::size_t held_bytes(const ClientMsg& msg) { return detail::heap_bytes(msg); }

}  // namespace norv_net::proto
