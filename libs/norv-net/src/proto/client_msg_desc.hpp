/*
 * Maps each ClientMsg payload to its JSON form at compile time. MessageDesc names the key that
 * holds the tag and the list of tags; the tag's position selects a variant alternative, and that
 * alternative's Desc gives a tuple of fields, each tying a member pointer to a wire key. Because
 * reading and writing share these tuples, a changed key or presence rule changes both directions
 * at once. The keys are separate strings, so renaming a C++ member leaves the wire format as it
 * was.
 */
#pragma once

// Every ClientMsg described once, as the records are (proto/read_records.hpp):
// its tag key, its tags, and each variant's fields with their keys, order and
// kinds. The reader (read_client_msg.cpp) and the writer (client_msg.cpp) are
// both made from these descriptions.

#include "proto/client_msg.hpp"
#include "proto/read.hpp"
#include "proto/read_records.hpp"

namespace norv_net::proto {

// Ties the tag to the variant as a whole. The Desc specializations below are found by type, so
// their order in the file does not matter; only the order of client_msg_tags must match the
// variant.
template <>
struct MessageDesc<ClientMsg> {
    static constexpr std::string_view key = "t";
    static constexpr std::string_view what = "internally tagged enum ClientMsg";
    // A reference, not a copy, so there is one list of tags to keep in step with the variant.
    static constexpr auto& tags = client_msg_tags;
};

template <>
struct Desc<ClientMsg::Things> {
    static constexpr std::string_view name = "Things", what = "struct variant ClientMsg::Things";
    static constexpr std::tuple fields{Field<&ClientMsg::Things::action>{"action"}};
};
template <>
struct Desc<ClientMsg::Hello> {
    static constexpr std::string_view name = "Hello", what = "struct variant ClientMsg::Hello";
    // The first three fields name no presence rule and take Field's default, while the later ones
    // are Defaulted. The things member is the one whose wire key differs from its name: the key is
    // "held_v2", and the third argument carries the member's own name. Changing that key breaks
    // the exchange with peers that use the present one.
    static constexpr std::tuple fields{
        Field<&ClientMsg::Hello::name>{"name"},
        Field<&ClientMsg::Hello::key>{"key"},
        Field<&ClientMsg::Hello::version>{"version"},
        Field<&ClientMsg::Hello::build>{"build", Presence::Defaulted},
        Field<&ClientMsg::Hello::outfits>{"outfits", Presence::Defaulted},
        Field<&ClientMsg::Hello::street>{"street", Presence::Defaulted},
        Field<&ClientMsg::Hello::mod_v1>{"mod_v1", Presence::Defaulted},
        Field<&ClientMsg::Hello::things>{"held_v2", Presence::Defaulted, "things"},
        Field<&ClientMsg::Hello::fluxer>{"fluxer", Presence::Defaulted},
    };
};
template <>
struct Desc<ClientMsg::Proof> {
    static constexpr std::string_view name = "Proof", what = "struct variant ClientMsg::Proof";
    // connection_signature names its kind explicitly as Present<std::string>, where the other two
    // leave Field to choose from the member's type. Both optional members are Defaulted, but only
    // this one is handled through Present.
    static constexpr std::tuple fields{
        Field<&ClientMsg::Proof::signature>{"signature"},
        Field<&ClientMsg::Proof::connection_signature, Present<std::string>>{"connection_signature",
                                                                             Presence::Defaulted},
        Field<&ClientMsg::Proof::fluxer>{"fluxer", Presence::Defaulted},
    };
};
template <>
struct Desc<ClientMsg::Ping> {
    static constexpr std::string_view name = "Ping", what = "struct variant ClientMsg::Ping";
    // Ping and Pong have the same keys in the same order, so on the wire only the tag tells them
    // apart.
    static constexpr std::tuple fields{Field<&ClientMsg::Ping::to>{"to"}, Field<&ClientMsg::Ping::nonce>{"nonce"}};
};
template <>
struct Desc<ClientMsg::Pong> {
    static constexpr std::string_view name = "Pong", what = "struct variant ClientMsg::Pong";
    static constexpr std::tuple fields{Field<&ClientMsg::Pong::to>{"to"}, Field<&ClientMsg::Pong::nonce>{"nonce"}};
};
template <>
struct Desc<ClientMsg::Event> {
    static constexpr std::string_view name = "Event", what = "struct variant ClientMsg::Event";
    static constexpr std::tuple fields{Field<&ClientMsg::Event::name>{"name"}, Field<&ClientMsg::Event::args>{"args"}};
};
template <>
struct Desc<ClientMsg::Command> {
    static constexpr std::string_view name = "Command", what = "struct variant ClientMsg::Command";
    static constexpr std::tuple fields{Field<&ClientMsg::Command::line>{"line"}};
};
template <>
struct Desc<ClientMsg::Fetch> {
    static constexpr std::string_view name = "Fetch", what = "struct variant ClientMsg::Fetch";
    static constexpr std::tuple fields{Field<&ClientMsg::Fetch::name>{"name"}};
};
template <>
struct Desc<ClientMsg::Impact> {
    static constexpr std::string_view name = "Impact", what = "struct variant ClientMsg::Impact";
    // The payload is nested under its own key rather than merged into the message: the object
    // holds "t" and "impact", and the impact's own fields sit one level down.
    static constexpr std::tuple fields{Field<&ClientMsg::Impact::impact>{"impact"}};
};
template <>
struct Desc<ClientMsg::Melee> {
    static constexpr std::string_view name = "Melee", what = "struct variant ClientMsg::Melee";
    // Uses Presence::Absent, as Died's killer does, while the other optional members in these
    // descriptions are Defaulted; keep the two rules apart when copying an entry.
    static constexpr std::tuple fields{Field<&ClientMsg::Melee::target>{"target", Presence::Absent}};
};
template <>
struct Desc<ClientMsg::Look> {
    static constexpr std::string_view name = "Look", what = "struct variant ClientMsg::Look";
    // Only variants is Defaulted; items takes the default presence, so an empty list and a missing
    // one are not described as the same thing.
    static constexpr std::tuple fields{Field<&ClientMsg::Look::items>{"items"},
                                       Field<&ClientMsg::Look::variants>{"variants", Presence::Defaulted}};
};
template <>
struct Desc<ClientMsg::Died> {
    static constexpr std::string_view name = "Died", what = "struct variant ClientMsg::Died";
    static constexpr std::tuple fields{Field<&ClientMsg::Died::killer>{"killer", Presence::Absent},
                                       Field<&ClientMsg::Died::weapon>{"weapon"}};
};
template <>
struct Desc<ClientMsg::Respawned> {
    static constexpr std::string_view name = "Respawned", what = "unit variant ClientMsg::Respawned";
    // An empty tuple leaves the tag as the whole message: {"t":"respawned"}.
    static constexpr std::tuple<> fields{};
};
template <>
struct Desc<ClientMsg::Spawn> {
    static constexpr std::string_view name = "Spawn", what = "struct variant ClientMsg::Spawn";
    // auto_place sets omit_default, so a false value is left out of the written object. That works
    // only together with Presence::Defaulted, which lets the reader accept the missing key; with a
    // required key, the writer's own output would be refused. Designated initializers are used
    // here to set omit_default by name.
    static constexpr std::tuple fields{
        Field<&ClientMsg::Spawn::kind>{"kind"},
        Field<&ClientMsg::Spawn::model>{"model"},
        Field<&ClientMsg::Spawn::pos>{"pos"},
        Field<&ClientMsg::Spawn::heading>{"heading"},
        Field<&ClientMsg::Spawn::auto_place>{
            .key = "auto_place", .presence = Presence::Defaulted, .omit_default = true},
    };
};
template <>
struct Desc<ClientMsg::Share> {
    static constexpr std::string_view name = "Share", what = "struct variant ClientMsg::Share";
    // Starts with the same four fields as Spawn but ends with tag instead of auto_place, and tag
    // has no omission rule.
    static constexpr std::tuple fields{
        Field<&ClientMsg::Share::kind>{"kind"}, Field<&ClientMsg::Share::model>{"model"},
        Field<&ClientMsg::Share::pos>{"pos"},   Field<&ClientMsg::Share::heading>{"heading"},
        Field<&ClientMsg::Share::tag>{"tag"},
    };
};
template <>
struct Desc<ClientMsg::Take> {
    static constexpr std::string_view name = "Take", what = "struct variant ClientMsg::Take";
    // Take{7} becomes {"t":"take","object":7}.
    static constexpr std::tuple fields{Field<&ClientMsg::Take::object>{"object"}};
};
template <>
struct Desc<ClientMsg::EnrollStreet> {
    static constexpr std::string_view name = "EnrollStreet", what = "struct variant ClientMsg::EnrollStreet";
    static constexpr std::tuple fields{
        Field<&ClientMsg::EnrollStreet::session>{"session"}, Field<&ClientMsg::EnrollStreet::request>{"request"},
        Field<&ClientMsg::EnrollStreet::model>{"model"},     Field<&ClientMsg::EnrollStreet::pos>{"pos"},
        Field<&ClientMsg::EnrollStreet::heading>{"heading"},
    };
};
template <>
struct Desc<ClientMsg::VehiclePaint> {
    static constexpr std::string_view name = "VehiclePaint", what = "struct variant ClientMsg::VehiclePaint";
    // The epoch and model travel beside the nested paint object, so they can be read without
    // looking into it.
    static constexpr std::tuple fields{
        Field<&ClientMsg::VehiclePaint::object>{"object"},
        Field<&ClientMsg::VehiclePaint::epoch>{"epoch"},
        Field<&ClientMsg::VehiclePaint::model>{"model"},
        Field<&ClientMsg::VehiclePaint::paint>{"paint"},
    };
};
template <>
struct Desc<ClientMsg::VehicleLooks> {
    static constexpr std::string_view name = "VehicleLooks", what = "struct variant ClientMsg::VehicleLooks";
    static constexpr std::tuple fields{Field<&ClientMsg::VehicleLooks::object>{"object"},
                                       Field<&ClientMsg::VehicleLooks::looks>{"looks"}};
};
template <>
struct Desc<ClientMsg::Remove> {
    static constexpr std::string_view name = "Remove", what = "struct variant ClientMsg::Remove";
    static constexpr std::tuple fields{Field<&ClientMsg::Remove::object>{"object"}};
};
template <>
struct Desc<ClientMsg::Bye> {
    static constexpr std::string_view name = "Bye", what = "struct variant ClientMsg::Bye";
    // The code is Defaulted, so a goodbye that carries only its tag is still a complete message.
    static constexpr std::tuple fields{Field<&ClientMsg::Bye::code>{"code", Presence::Defaulted}};
};
template <>
struct Desc<ClientMsg::Away> {
    static constexpr std::string_view name = "Away", what = "unit variant ClientMsg::Away";
    static constexpr std::tuple<> fields{};
};

}  // namespace norv_net::proto
