/*
 * Builds the JSON texts sent to the list site. A payload is written first, its exact bytes are
 * signed, and payload and signature are then put as strings into an envelope. For a listing the
 * size is known only once the envelope exists, so writing, signing and measuring repeat with fewer
 * player names until it fits or no name is left.
 */
#include "site/payload.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "proto/json_write.hpp"

namespace tavo::site {

namespace proto = norv_net::proto;
using norv_net::NetError;

namespace {

// The signature covers the payload before it is escaped into the envelope, so a reader must
// unescape the string before checking it.
std::string signed_envelope(const norv_net::IdentityKey& key, std::string_view payload) {
    return envelope(payload, norv_net::identity::sign_hex(key, norv_net::bytes_of(payload)));
}

std::string json_string(std::string_view text) {
    proto::JsonWriter w;
    w.string(text);
    return std::move(w).take();
}

// The payload's names are the first `names` of the info's.
norv_net::NetResult<std::string> write_payload(const norv_net::IdentityKey& key, const proto::ListingInfo& info,
                                               std::span<const std::string> names, std::uint32_t advertised,
                                               std::uint64_t time) {
    proto::JsonWriter w;
    w.begin_object();
    w.key("name");
    w.string(info.name);
    w.key("description");
    w.string(info.description);
    w.key("tags");
    w.begin_array();
    for (const auto& tag : info.tags)
        w.string(tag);
    w.end_array();
    w.key("address");
    if (info.address)
        w.string(*info.address);
    else
        w.null();
    w.key("port");
    w.u64(info.port);
    w.key("players");
    w.begin_array();
    for (const auto& name : names)
        w.string(name);
    w.end_array();
    // Sent only when the names don't account for everyone: 256 names with 300 advertised add a
    // count of 300, while 40 names with 40 advertised add none.
    if (advertised > names.size()) {
        w.key("player_count");
        w.u64(advertised);
    }
    w.key("max_players");
    w.u64(info.max_players);
    w.key("fingerprint");
    w.string(info.fingerprint);
    w.key("version");
    w.u64(info.version);
    w.key("key");
    w.string(norv_net::identity::public_hex(key));
    w.key("time");
    w.u64(time);
    w.end_object();
    // The writer keeps a failure until the end, so one check covers all the texts above.
    if (w.failed()) return norv_net::Err{NetError::message(w.error())};
    return std::move(w).take();
}

// How many of the last names go so that the envelope loses at least
// `excess` bytes: each name takes its doubly escaped text and, unless it is
// the only one left, a comma.
std::size_t names_to_cut(std::span<const std::string> names, std::size_t excess) {
    std::size_t cut = 0;
    for (std::size_t left = names.size(); left > 0; --left) {
        // For the name Ann the first pass gives 5 characters with its quotes. The second escapes
        // those quotes and adds an outer pair, giving 9.
        const std::size_t twice = json_string(json_string(names[left - 1])).size();
        // The outer pair isn't part of the envelope, so Ann takes 7 bytes there, or 8 with its
        // comma. For an excess of 10, two such names go: the first leaves 2, which the second
        // covers.
        const std::size_t room = left > 1 ? twice - 1 : twice - 2;
        ++cut;
        if (room >= excess) break;
        excess -= room;
    }
    return cut;
}

}  // namespace

std::string envelope(std::string_view payload, std::string_view signature_hex) {
    proto::JsonWriter w;
    w.begin_object();
    w.key("payload");
    w.string(payload);
    w.key("sig");
    w.string(signature_hex);
    w.end_object();
    return std::move(w).take();
}

norv_net::NetResult<std::string> write_listing(const norv_net::IdentityKey& key, const proto::ListingInfo& info,
                                               std::uint64_t time) {
    // Counted from the full player list, so cutting names below doesn't lower the number
    // advertised.
    const std::uint32_t advertised = proto::advertised_count(info.players.size(), info.player_count, info.max_players);
    std::span<const std::string> names(info.players);
    names = names.first(std::min(names.size(), kMaxListedNames));
    for (;;) {
        auto payload = write_payload(key, info, names, advertised, time);
        if (!payload) return norv_net::Err{std::move(payload).error()};
        std::string sealed = signed_envelope(key, *payload);
        // With no names left, the envelope is returned whatever its size.
        if (sealed.size() <= kMaxEnvelope || names.empty()) return sealed;
        // At least one name goes each time, so the loop ends. A cut can bring in the player count
        // field, whose bytes the estimate leaves out; the next round measures again and cuts more
        // if needed.
        names = names.first(names.size() - names_to_cut(names, sealed.size() - kMaxEnvelope));
    }
}

// The key tells which listing is gone, and the time is signed along with it.
std::string write_gone(const norv_net::IdentityKey& key, std::uint64_t time) {
    proto::JsonWriter w;
    w.begin_object();
    w.key("gone");
    w.boolean(true);
    w.key("key");
    w.string(norv_net::identity::public_hex(key));
    w.key("time");
    w.u64(time);
    w.end_object();
    return signed_envelope(key, std::move(w).take());
}

}  // namespace tavo::site
