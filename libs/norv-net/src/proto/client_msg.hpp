/*
 * Holds one client message as a tagged union: each nested struct is the payload of one message,
 * and the single variant member says which one is present. The variant's index links a value to
 * its entry in client_msg_tags, so the two lists must keep the same order; Take, for example,
 * stands at index 15 in both. Code makes a message by passing a payload struct to the converting
 * constructor, then writes it with write_json or, under a size limit, with encode_client_msg.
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

// Every message a player's game sends to the server. On the wire an object
// tagged by "t" with the variant's snake_case name; the variants stand in tag
// order, so value.index() is the tag's index.
struct ClientMsg {
    struct Things {
        ThingAction action{};
        bool operator==(const Things&) const = default;
    };
    struct Hello {
        std::string name{};
        std::string key{};
        std::uint32_t version = 0;
        std::optional<std::uint32_t> build{};
        std::optional<bool> outfits{};
        std::optional<bool> street{};
        std::optional<std::uint32_t> mod_v1{};
        std::optional<bool> things{};  // "held_v2" on the wire
        std::optional<Pass> fluxer{};
        bool operator==(const Hello&) const = default;
    };
    struct Proof {
        std::string signature{};
        std::optional<std::string> connection_signature{};
        std::optional<Pass> fluxer{};
        bool operator==(const Proof&) const = default;
    };
    struct Ping {
        std::uint32_t to = 0;
        std::uint64_t nonce = 0;
        bool operator==(const Ping&) const = default;
    };
    // Has the same fields as Ping but must stay a type of its own: the converting constructor
    // picks the alternative by type, and one struct listed twice in the variant would make that
    // choice ambiguous.
    struct Pong {
        std::uint32_t to = 0;
        std::uint64_t nonce = 0;
        bool operator==(const Pong&) const = default;
    };
    struct Event {
        std::string name{};
        std::vector<JsonValue> args{};
        bool operator==(const Event&) const = default;
    };
    struct Command {
        std::string line{};
        bool operator==(const Command&) const = default;
    };
    struct Fetch {
        std::string name{};
        bool operator==(const Fetch&) const = default;
    };
    struct Impact {
        // The proto:: is needed because inside this struct the bare name Impact means the struct
        // itself; VehiclePaint and VehicleLooks qualify their members for the same reason.
        proto::Impact impact{};
        bool operator==(const Impact&) const = default;
    };
    struct Melee {
        std::optional<std::uint32_t> target{};
        bool operator==(const Melee&) const = default;
    };
    struct Look {
        std::vector<std::uint32_t> items{};
        std::optional<LookVariants> variants{};
        bool operator==(const Look&) const = default;
    };
    struct Died {
        std::optional<std::uint32_t> killer{};
        std::uint64_t weapon = 0;
        bool operator==(const Died&) const = default;
    };
    struct Respawned {
        bool operator==(const Respawned&) const = default;
    };
    struct Spawn {
        PedOrVehicle kind = PedOrVehicle::Vehicle;
        std::uint64_t model = 0;
        Vec3 pos{};
        // The defaulted comparison uses the float's own ==, so a message with a NaN heading is
        // unequal even to its own copy.
        float heading = 0;
        bool auto_place = false;
        bool operator==(const Spawn&) const = default;
    };
    struct Share {
        PedOrVehicle kind = PedOrVehicle::Vehicle;
        std::uint64_t model = 0;
        Vec3 pos{};
        float heading = 0;
        std::uint32_t tag = 0;
        bool operator==(const Share&) const = default;
    };
    struct Take {
        std::uint32_t object = 0;
        bool operator==(const Take&) const = default;
    };
    struct EnrollStreet {
        std::uint64_t session = 0;
        std::uint32_t request = 0;
        std::uint64_t model = 0;
        Vec3 pos{};
        float heading = 0;
        bool operator==(const EnrollStreet&) const = default;
    };
    struct VehiclePaint {
        std::uint32_t object = 0;
        std::uint64_t epoch = 0;
        std::uint64_t model = 0;
        proto::VehiclePaint paint{};
        bool operator==(const VehiclePaint&) const = default;
    };
    struct VehicleLooks {
        std::uint32_t object = 0;
        proto::VehicleLooks looks{};
        bool operator==(const VehicleLooks&) const = default;
    };
    struct Remove {
        std::uint32_t object = 0;
        bool operator==(const Remove&) const = default;
    };
    struct Bye {
        std::optional<std::uint32_t> code{};
        bool operator==(const Bye&) const = default;
    };
    struct Away {
        bool operator==(const Away&) const = default;
    };

    using Value =
        std::variant<Things, Hello, Proof, Ping, Pong, Event, Command, Fetch, Impact, Melee, Look, Died, Respawned,
                     Spawn, Share, Take, EnrollStreet, VehiclePaint, VehicleLooks, Remove, Bye, Away>;
    // The constructor below rules out an implicit default constructor, so a ClientMsg is given its
    // payload when it is made. A new message needs its struct, a place in Value, a tag at the same
    // position and a Desc specialization.
    Value value;

    // Takes whatever Value can be built from, so ClientMsg(ClientMsg::Take{7}) works without
    // naming the variant. The second condition keeps a ClientMsg argument out: without it, copying
    // a non-const message could prefer this template to the copy constructor.
    template <class T>
    requires std::is_constructible_v<Value, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, ClientMsg>)ClientMsg(T&& v)
        : value(std::forward<T>(v)) {}

    // Payloads of different types are unequal even when their fields match: Ping{1, 2} is not
    // Pong{1, 2}.
    bool operator==(const ClientMsg&) const = default;
};

// The tags of ClientMsg, in variant order.
inline constexpr std::string_view client_msg_tags[] = {
    "things",        "hello",         "proof",         "ping",   "pong",      "event", "command", "fetch",
    "impact",        "melee",         "look",          "died",   "respawned", "spawn", "share",   "take",
    "enroll_street", "vehicle_paint", "vehicle_looks", "remove", "bye",       "away",
};

// Appends the message's JSON object ("t" first, then the fields in order).
void write_json(JsonWriter& w, const ClientMsg& msg);
// The message's JSON text when it is at most `limit` bytes; a longer one is
// refused as Protocol "refusing {tag}: {n} bytes (limit {limit})", text the
// writer can't write as Message.
NetResult<std::string> encode_client_msg(const ClientMsg& msg, std::size_t limit);

}  // namespace norv_net::proto
