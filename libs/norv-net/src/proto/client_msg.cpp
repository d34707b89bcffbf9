#include "proto/client_msg.hpp"

#include "proto/encode.hpp"

namespace norv_net::proto {

namespace {

void opt_pass(JsonWriter& w, const std::optional<Pass>& v) {
    if (!v) return;
    w.key("fluxer");
    write_json(w, *v);
}

void placed(JsonWriter& w, PedOrVehicle kind, std::uint64_t model, const Vec3& pos, float heading) {
    w.key("kind");
    w.string(name_of(kind));
    w.key("model");
    w.u64(model);
    w.key("pos");
    write_json(w, pos);
    w.key("heading");
    w.f32(heading);
}

struct Fields {
    JsonWriter& w;
    using M = ClientMsg;

    void operator()(const M::Things& m) {
        w.key("action");
        write_json(w, m.action);
    }
    void operator()(const M::Hello& m) {
        w.key("name");
        w.string(m.name);
        w.key("key");
        w.string(m.key);
        w.key("version");
        w.u64(m.version);
        member_if(w, "build", m.build);
        member_if(w, "outfits", m.outfits);
        member_if(w, "street", m.street);
        member_if(w, "mod_v1", m.mod_v1);
        member_if(w, "held_v2", m.things);
        opt_pass(w, m.fluxer);
    }
    void operator()(const M::Proof& m) {
        w.key("signature");
        w.string(m.signature);
        if (m.connection_signature) {
            w.key("connection_signature");
            w.string(*m.connection_signature);
        }
        opt_pass(w, m.fluxer);
    }
    void operator()(const M::Ping& m) { to_nonce(m.to, m.nonce); }
    void operator()(const M::Pong& m) { to_nonce(m.to, m.nonce); }
    void to_nonce(std::uint32_t to, std::uint64_t nonce) {
        w.key("to");
        w.u64(to);
        w.key("nonce");
        w.u64(nonce);
    }
    void operator()(const M::Event& m) {
        w.key("name");
        w.string(m.name);
        args_member(w, m.args);
    }
    void operator()(const M::Command& m) {
        w.key("line");
        w.string(m.line);
    }
    void operator()(const M::Fetch& m) {
        w.key("name");
        w.string(m.name);
    }
    void operator()(const M::Impact& m) {
        w.key("impact");
        write_json(w, m.impact);
    }
    void operator()(const M::Melee& m) { member_or_null(w, "target", m.target); }
    void operator()(const M::Look& m) {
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
        member_or_null(w, "killer", m.killer);
        w.key("weapon");
        w.u64(m.weapon);
    }
    void operator()(const M::Respawned&) {}
    void operator()(const M::Spawn& m) {
        placed(w, m.kind, m.model, m.pos, m.heading);
        if (m.auto_place) {
            w.key("auto_place");
            w.boolean(true);
        }
    }
    void operator()(const M::Share& m) {
        placed(w, m.kind, m.model, m.pos, m.heading);
        w.key("tag");
        w.u64(m.tag);
    }
    void operator()(const M::Take& m) { object(m.object); }
    void operator()(const M::EnrollStreet& m) {
        w.key("session");
        w.u64(m.session);
        w.key("request");
        w.u64(m.request);
        w.key("model");
        w.u64(m.model);
        w.key("pos");
        write_json(w, m.pos);
        w.key("heading");
        w.f32(m.heading);
    }
    void operator()(const M::VehiclePaint& m) {
        object(m.object);
        w.key("epoch");
        w.u64(m.epoch);
        w.key("model");
        w.u64(m.model);
        w.key("paint");
        write_json(w, m.paint);
    }
    void operator()(const M::VehicleLooks& m) {
        object(m.object);
        w.key("looks");
        write_json(w, m.looks);
    }
    void operator()(const M::Remove& m) { object(m.object); }
    void operator()(const M::Bye& m) { member_if(w, "code", m.code); }
    void operator()(const M::Away&) {}
    void object(std::uint32_t n) {
        w.key("object");
        w.u64(n);
    }
};

}  // namespace

void write_json(JsonWriter& w, const ClientMsg& msg) {
    w.begin_object();
    w.key("t");
    w.string(client_msg_tags[msg.value.index()]);
    std::visit(Fields{w}, msg.value);
    w.end_object();
}

NetResult<std::string> encode_client_msg(const ClientMsg& msg, std::size_t limit) {
    JsonWriter w;
    write_json(w, msg);
    return finish_encoding(std::move(w), limit, "norv_net::proto::ClientMsg");
}

}  // namespace norv_net::proto
