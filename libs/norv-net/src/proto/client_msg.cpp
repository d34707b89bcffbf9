/*
 * Writes a ClientMsg as JSON by passing it to the generic write_message; encode_client_msg writes
 * the whole text first and leaves the limit to finish_encoding.
 */
#include "proto/client_msg.hpp"

#include "proto/client_msg_desc.hpp"
#include "proto/encode.hpp"
#include "proto/write_record.hpp"

namespace norv_net::proto {

void write_json(JsonWriter& w, const ClientMsg& msg) { write_message(w, msg); }

NetResult<std::string> encode_client_msg(const ClientMsg& msg, std::size_t limit) {
    JsonWriter w;
    write_json(w, msg);
    return finish_encoding(std::move(w), limit, "norv_net::proto::ClientMsg");
}

}  // namespace norv_net::proto
