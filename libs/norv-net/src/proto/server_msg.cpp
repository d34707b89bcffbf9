/*
 * Encodes server messages and bundle records as JSON text under a size limit. Ordinary messages
 * are written generically from their descriptions, while encode_bundle_msg builds the same object
 * by hand around a record it only refers to. Each encoder fills its own writer and gives it up to
 * finish_encoding, which also receives the type name.
 */
#include "proto/server_msg.hpp"

#include "proto/encode.hpp"
#include "proto/server_msg_desc.hpp"
#include "proto/write_record.hpp"

namespace norv_net::proto {

namespace {

// Counts up from 0 until the alternative matches, giving 15 for ServerMsg::Bundle; a type that is
// not in the variant fails to compile.
template <class T, std::size_t I = 0>
constexpr std::size_t tag_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ServerMsg::Value>, T>)
        return I;
    else
        return tag_index<T, I + 1>();
}

}  // namespace

void write_json(JsonWriter& w, const ServerMsg& msg) { write_message(w, msg); }

NetResult<std::string> encode_server_msg(const ServerMsg& msg, std::size_t limit) {
    JsonWriter w;
    write_json(w, msg);
    return finish_encoding(std::move(w), limit, "norv_net::proto::ServerMsg");
}

NetResult<std::string> encode_bundle_msg(const Bundle& bundle, std::size_t limit) {
    // ServerMsg::Bundle's one field, written from the record where it is kept.
    static_assert(detail::field_count<Desc<ServerMsg::Bundle>>() == 1);
    JsonWriter w;
    w.begin_object();
    write_tag<JsonWriter, ServerMsg>(w, tag_index<ServerMsg::Bundle>());
    // Produces {"t":"bundle","bundle":{...}}; the key comes from the description, so a rename
    // there is followed here.
    w.key(std::get<0>(Desc<ServerMsg::Bundle>::fields).key);
    write_record(w, bundle);
    w.end_object();
    return finish_encoding(std::move(w), limit, "norv_net::proto::ServerMsg");
}

NetResult<std::string> encode_bundle(const Bundle& bundle, std::size_t limit) {
    JsonWriter w;
    write_json(w, bundle);
    return finish_encoding(std::move(w), limit, "norv_net::proto::Bundle");
}

}  // namespace norv_net::proto
