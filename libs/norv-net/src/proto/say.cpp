/*
 * Turns introducer messages into JSON text. encode_say fills a fresh writer through write_json and
 * hands it, with the size limit, to finish_encoding. write_json puts the tag first, then the
 * Fields visitor adds the members of whichever variant is held. Addresses go through
 * socket_addr_text, which leaves IPv4 to asio and spells out IPv6 itself.
 */
#include "proto/say.hpp"

#include <cstdio>

#include "proto/encode.hpp"

namespace norv_net::proto {

namespace {

// The scope is not part of this text; socket_addr_text appends it.
std::string ipv6_text(const asio::ip::address_v6& a) {
    auto b = a.to_bytes();
    if (a.is_v4_mapped())
        return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
               std::to_string(b[15]);
    // Each group joins two bytes, high byte first: 0x20 and 0x01 become 0x2001.
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
    // The first longest run of at least two zero groups becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        // The strict comparison keeps the earlier of two equal runs, and a lone zero group stays
        // "0".
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        // With 2001:db8::1, best is 2 and best_len 5: i moves to 6 here and the loop's own step
        // brings it to 7, the group holding 1. With no run, best stays -1 and never matches.
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // After "::" the colon is already there, so none is added.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

void at(JsonWriter& w, const SocketAddr& addr) {
    w.key("at");
    w.string(socket_addr_text(addr));
}

// std::visit needs an overload for every variant of Say, so those without members have empty ones
// and send the tag alone.
struct Fields {
    JsonWriter& w;
    using M = Say;

    void operator()(const M::Host& m) {
        w.key("cert");
        w.string(m.cert);
    }
    void operator()(const M::Sign& m) {
        w.key("nonce");
        w.string(m.nonce);
    }
    void operator()(const M::Signed& m) {
        w.key("signature");
        w.string(m.signature);
        at(w, m.at);
    }
    void operator()(const M::Hosting&) {}
    void operator()(const M::Moved& m) { at(w, m.at); }
    void operator()(const M::Want& m) {
        w.key("server");
        w.string(m.server);
        at(w, m.at);
    }
    void operator()(const M::Found& m) {
        w.key("fingerprint");
        w.string(m.fingerprint);
        at(w, m.at);
    }
    void operator()(const M::Unknown&) {}
    void operator()(const M::Visit& m) { at(w, m.at); }
};

}  // namespace

std::string socket_addr_text(const SocketAddr& addr) {
    std::string port = std::to_string(addr.port());
    asio::ip::address ip = addr.address();
    if (ip.is_v4()) return ip.to_v4().to_string() + ":" + port;
    asio::ip::address_v6 v6 = ip.to_v6();
    std::string text = "[" + ipv6_text(v6);
    // The scope belongs inside the brackets, before the port.
    if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
    return text + "]:" + port;
}

void write_json(JsonWriter& w, const Say& msg) {
    w.begin_object();
    w.key("say");
    // Relies on say_tags standing in the same order as the variants.
    w.string(say_tags[msg.value.index()]);
    std::visit(Fields{w}, msg.value);
    w.end_object();
}

NetResult<std::string> encode_say(const Say& msg, std::size_t limit) {
    JsonWriter w;
    write_json(w, msg);
    return finish_encoding(std::move(w), limit, "norv_net::meet::Say");
}

}  // namespace norv_net::proto
