#include "proto/server_msg.hpp"

#include "proto/encode.hpp"

namespace norv_net::proto {

namespace {

template <class T, std::size_t I = 0>
constexpr std::size_t tag_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ServerMsg::Value>, T>)
        return I;
    else
        return tag_index<T, I + 1>();
}

template <class T>
void list(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const auto& item : items)
        write_json(w, item);
    w.end_array();
}

struct Fields {
    JsonWriter& w;
    using M = ServerMsg;

    void operator()(const M::Thing& m) {
        w.key("item");
        write_json(w, m.item);
    }
    void operator()(const M::ThingGone& m) {
        w.key("id");
        w.u64(m.id);
        w.key("rev");
        w.u64(m.rev);
    }
    void operator()(const M::ModPage& m) {
        w.key("page");
        write_json(w, m.page);
    }
    void operator()(const M::Challenge& m) {
        w.key("nonce");
        w.string(m.nonce);
        member_if(w, "fluxer_required", m.fluxer_required);
    }
    void operator()(const M::Welcome& m) {
        w.key("id");
        w.u64(m.id);
        list(w, "players", m.players);
        w.key("world");
        write_json(w, m.world);
        list(w, "objects", m.objects);
        list(w, "resources", m.resources);
        member_if(w, "street_session", m.street_session);
        member_if(w, "vehicle_looks", m.vehicle_looks);
        member_if(w, "mod_v1", m.mod_v1);
        member_if(w, "held_v2", m.things);
    }
    void operator()(const M::StreetDenied& m) {
        w.key("request");
        w.u64(m.request);
    }
    void operator()(const M::Refused& m) {
        w.key("reason");
        w.string(m.reason);
    }
    void operator()(const M::Joined& m) {
        w.key("player");
        write_json(w, m.player);
    }
    void operator()(const M::Left& m) { id(m.id); }
    void operator()(const M::Ping& m) { from_nonce(m.from, m.nonce); }
    void operator()(const M::Pong& m) { from_nonce(m.from, m.nonce); }
    void from_nonce(std::uint32_t from_id, std::uint64_t nonce) {
        from(from_id);
        w.key("nonce");
        w.u64(nonce);
    }
    void operator()(const M::Event& m) {
        w.key("name");
        w.string(m.name);
        args_member(w, m.args);
    }
    void operator()(const M::Notice& m) {
        w.key("text");
        w.string(m.text);
    }
    void operator()(const M::Started& m) {
        w.key("resource");
        write_json(w, m.resource);
    }
    void operator()(const M::Stopped& m) {
        w.key("name");
        w.string(m.name);
    }
    void operator()(const M::Bundle& m) { bundle(m.bundle); }
    void bundle(const proto::Bundle& b) {
        w.key("bundle");
        write_json(w, b);
    }
    void operator()(const M::World& m) {
        w.key("world");
        write_json(w, m.world);
    }
    void operator()(const M::Impact& m) {
        from(m.from);
        w.key("impact");
        write_json(w, m.impact);
    }
    void operator()(const M::Melee& m) {
        from(m.from);
        member_or_null(w, "target", m.target);
    }
    void operator()(const M::Look& m) {
        from(m.from);
        w.key("items");
        w.begin_array();
        for (auto item : m.items)
            w.u64(item);
        w.end_array();
        if (m.variants) {
            w.key("variants");
            write_json(w, *m.variants);
        }
    }
    void operator()(const M::Died& m) {
        id(m.id);
        member_or_null(w, "killer", m.killer);
        w.key("weapon");
        w.u64(m.weapon);
    }
    void operator()(const M::Respawned& m) { id(m.id); }
    void operator()(const M::Object& m) {
        w.key("object");
        write_json(w, m.object);
    }
    void operator()(const M::Removed& m) {
        w.key("object");
        w.u64(m.object);
    }
    void operator()(const M::Population& m) {
        member_or_null(w, "leader", m.leader);
        w.key("followers");
        w.u64(m.followers);
    }
    void id(std::uint32_t n) {
        w.key("id");
        w.u64(n);
    }
    void from(std::uint32_t n) {
        w.key("from");
        w.u64(n);
    }
};

}  // namespace

void write_json(JsonWriter& w, const ServerMsg& msg) {
    w.begin_object();
    w.key("t");
    w.string(server_msg_tags[msg.value.index()]);
    std::visit(Fields{w}, msg.value);
    w.end_object();
}

NetResult<std::string> encode_server_msg(const ServerMsg& msg, std::size_t limit) {
    JsonWriter w;
    write_json(w, msg);
    return finish_encoding(std::move(w), limit, "norv_net::proto::ServerMsg");
}

NetResult<std::string> encode_bundle_msg(const Bundle& bundle, std::size_t limit) {
    JsonWriter w;
    w.begin_object();
    w.key("t");
    w.string(server_msg_tags[tag_index<ServerMsg::Bundle>()]);
    Fields{w}.bundle(bundle);
    w.end_object();
    return finish_encoding(std::move(w), limit, "norv_net::proto::ServerMsg");
}

NetResult<std::string> encode_bundle(const Bundle& bundle, std::size_t limit) {
    JsonWriter w;
    write_json(w, bundle);
    return finish_encoding(std::move(w), limit, "norv_net::proto::Bundle");
}

}  // namespace norv_net::proto
