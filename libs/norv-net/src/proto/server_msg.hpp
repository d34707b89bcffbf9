/*
 * Defines the messages a server sends as plain structs held in one variant. The held alternative's
 * index selects the tag, and the descriptions in server_msg_desc.hpp supply the keys, so a new
 * message needs a struct, a place in Value, a tag at the same position and a description. The
 * encoders below turn a message, or a bundle stored elsewhere, into text or a refusal.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "proto/records.hpp"

namespace norv_net::proto {

// Every message the server sends to a game. On the wire an object tagged by
// "t" with the variant's snake_case name; the variants stand in tag order, so
// value.index() is the tag's index.
struct ServerMsg {
    struct Thing {
        SmallThing item{};
        bool operator==(const Thing&) const = default;
    };
    struct ThingGone {
        std::uint64_t id = 0;
        std::uint64_t rev = 0;
        bool operator==(const ThingGone&) const = default;
    };
    struct ModPage {
        Page page{};
        bool operator==(const ModPage&) const = default;
    };
    // An empty fluxer_required adds no key, while one holding false is written as false, so the
    // two stay distinct on the wire.
    struct Challenge {
        std::string nonce{};
        std::optional<bool> fluxer_required{};
        bool operator==(const Challenge&) const = default;
    };
    struct Welcome {
        std::uint32_t id = 0;  // the receiving player's own number
        std::vector<PlayerInfo> players{};
        // The namespace is spelled out because ServerMsg has a nested World of its own, declared
        // further down.
        proto::World world{};
        std::vector<NetObject> objects{};
        std::vector<ResourceRef> resources{};
        // This and the optionals after it add no key when empty, so an unset number differs from
        // one that is 0.
        std::optional<std::uint64_t> street_session{};
        std::optional<bool> vehicle_looks{};
        std::optional<std::uint32_t> mod_v1{};
        std::optional<bool> things{};  // "held_v2" on the wire
        bool operator==(const Welcome&) const = default;
    };
    struct StreetDenied {
        std::uint32_t request = 0;
        bool operator==(const StreetDenied&) const = default;
    };
    struct Refused {
        std::string reason{};
        bool operator==(const Refused&) const = default;
    };
    struct Joined {
        PlayerInfo player{};
        bool operator==(const Joined&) const = default;
    };
    struct Left {
        std::uint32_t id = 0;
        bool operator==(const Left&) const = default;
    };
    // Ping and Pong have the same members; only the alternative held, and with it the tag, tells
    // them apart.
    struct Ping {
        std::uint32_t from = 0;
        std::uint64_t nonce = 0;
        bool operator==(const Ping&) const = default;
    };
    struct Pong {
        std::uint32_t from = 0;
        std::uint64_t nonce = 0;
        bool operator==(const Pong&) const = default;
    };
    struct Event {
        std::string name{};
        // Held as JSON values, so the entries may differ in kind from one another; their order is
        // kept.
        std::vector<JsonValue> args{};
        bool operator==(const Event&) const = default;
    };
    struct Notice {
        std::string text{};
        bool operator==(const Notice&) const = default;
    };
    struct Started {
        ResourceRef resource{};
        bool operator==(const Started&) const = default;
    };
    // Only the name goes out here, where Started carries a whole ResourceRef.
    struct Stopped {
        std::string name{};
        bool operator==(const Stopped&) const = default;
    };
    struct Bundle {
        // Inside this struct a plain Bundle would name the struct itself, hence the namespace.
        proto::Bundle bundle{};
        bool operator==(const Bundle&) const = default;
    };
    struct World {
        proto::World world{};
        bool operator==(const World&) const = default;
    };
    struct Impact {
        std::uint32_t from = 0;
        // The record of the same name, not this struct; from stays outside it.
        proto::Impact impact{};
        bool operator==(const Impact&) const = default;
    };
    struct Melee {
        std::uint32_t from = 0;
        // When empty, the key is still written, with null as its value.
        std::optional<std::uint32_t> target{};
        bool operator==(const Melee&) const = default;
    };
    struct Look {
        std::uint32_t from = 0;
        std::vector<std::uint32_t> items{};
        // Unlike Melee::target, an empty value here leaves the key out altogether.
        std::optional<LookVariants> variants{};
        bool operator==(const Look&) const = default;
    };
    struct Died {
        std::uint32_t id = 0;
        // Empty is written as null, which keeps it apart from a killer numbered 0.
        std::optional<std::uint32_t> killer{};
        std::uint64_t weapon = 0;
        bool operator==(const Died&) const = default;
    };
    struct Respawned {
        std::uint32_t id = 0;
        bool operator==(const Respawned&) const = default;
    };
    struct Object {
        NetObject object{};
        bool operator==(const Object&) const = default;
    };
    // Holds just a number, where Object carries the full NetObject.
    struct Removed {
        std::uint32_t object = 0;
        bool operator==(const Removed&) const = default;
    };
    struct Population {
        // Written as null when empty, so the key is present in either case.
        std::optional<std::uint32_t> leader{};
        std::uint32_t followers = 0;
        bool operator==(const Population&) const = default;
    };

    using Value = std::variant<Thing, ThingGone, ModPage, Challenge, Welcome, StreetDenied, Refused, Joined, Left, Ping,
                               Pong, Event, Notice, Started, Stopped, Bundle, World, Impact, Melee, Look, Died,
                               Respawned, Object, Removed, Population>;
    // The template constructor below suppresses the default one, so a message cannot be made
    // without saying what it holds.
    Value value;

    // Takes any alternative, or a whole Value, without an explicit conversion. Excluding ServerMsg
    // itself leaves copies and moves to the implicit constructors; without that, the template
    // could compete for them and its constraint would have to ask about ServerMsg while it is
    // being copied.
    template <class T>
    requires std::is_constructible_v<Value, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, ServerMsg>)ServerMsg(T&& v)
        : value(std::forward<T>(v)) {}

    // Messages holding different alternatives are unequal even when their members match, as with a
    // Ping and a Pong of the same numbers.
    bool operator==(const ServerMsg&) const = default;
};

// The tags of ServerMsg, in variant order.
inline constexpr std::string_view server_msg_tags[] = {
    "thing", "thing_gone", "mod_page", "challenge", "welcome", "street_denied", "refused",    "joined", "left",
    "ping",  "pong",       "event",    "notice",    "started", "stopped",       "bundle",     "world",  "impact",
    "melee", "look",       "died",     "respawned", "object",  "removed",       "population",
};

// Appends the message's JSON object ("t" first, then the fields in order).
void write_json(JsonWriter& w, const ServerMsg& msg);
// As encode_client_msg, for a ServerMsg.
NetResult<std::string> encode_server_msg(const ServerMsg& msg, std::size_t limit);
// The bundle message of a bundle kept elsewhere, written as encode_server_msg
// writes ServerMsg::Bundle, without copying the record into a message.
NetResult<std::string> encode_bundle_msg(const Bundle& bundle, std::size_t limit);
// A bare Bundle record, for the bundle frame; a refusal names
// "norv_net::proto::Bundle".
NetResult<std::string> encode_bundle(const Bundle& bundle, std::size_t limit);

}  // namespace norv_net::proto
