/*
 * Maps each server message to its JSON form at compile time. MessageDesc gives the tag's key and
 * the tag list, and one Desc per variant lists member pointers with their keys. When writing,
 * write_message picks the tag by variant index, then write_fields walks the tuple of the held
 * alternative, so tuple order is the order on the wire. A variant without a Desc cannot be
 * written, because write_fields requires one. For an optional member, Presence decides what an
 * empty value becomes: Absent writes null, Defaulted leaves the key out.
 */
#pragma once

// Every ServerMsg described once, as the records are (proto/read_records.hpp):
// its tag key, its tags, and each variant's fields with their keys, order and
// kinds. The reader (read_server_msg.cpp) and the writer (server_msg.cpp) are
// both made from these descriptions.

#include "proto/read.hpp"
#include "proto/read_records.hpp"
#include "proto/server_msg.hpp"

namespace norv_net::proto {

template <>
struct MessageDesc<ServerMsg> {
    // write_tag writes this key before any field, so a message starts as {"t":"thing", and so on.
    static constexpr std::string_view key = "t";
    static constexpr std::string_view what = "internally tagged enum ServerMsg";
    // A reference to the one list in server_msg.hpp, indexed by value.index(); moving a variant
    // without its tag would label messages wrongly.
    static constexpr auto& tags = server_msg_tags;
};

// The item is nested under its own key, not merged with the tag's object.
template <>
struct Desc<ServerMsg::Thing> {
    static constexpr std::string_view name = "Thing", what = "struct variant ServerMsg::Thing";
    static constexpr std::tuple fields{Field<&ServerMsg::Thing::item>{"item"}};
};
// An id of 7 and a rev of 3 come out as {"t":"thing_gone","id":7,"rev":3}.
template <>
struct Desc<ServerMsg::ThingGone> {
    static constexpr std::string_view name = "ThingGone", what = "struct variant ServerMsg::ThingGone";
    static constexpr std::tuple fields{Field<&ServerMsg::ThingGone::id>{"id"},
                                       Field<&ServerMsg::ThingGone::rev>{"rev"}};
};
template <>
struct Desc<ServerMsg::ModPage> {
    static constexpr std::string_view name = "ModPage", what = "struct variant ServerMsg::ModPage";
    static constexpr std::tuple fields{Field<&ServerMsg::ModPage::page>{"page"}};
};
// Defaulted drops the key only when the optional is empty; a held false is still sent.
template <>
struct Desc<ServerMsg::Challenge> {
    static constexpr std::string_view name = "Challenge", what = "struct variant ServerMsg::Challenge";
    static constexpr std::tuple fields{
        Field<&ServerMsg::Challenge::nonce>{"nonce"},
        Field<&ServerMsg::Challenge::fluxer_required>{"fluxer_required", Presence::Defaulted}};
};
// The first four fields have no presence marking. Of the Defaulted ones, resources is a vector,
// not an optional, so the writer's empty check does not apply to it; the other four are left out
// when they hold nothing.
template <>
struct Desc<ServerMsg::Welcome> {
    static constexpr std::string_view name = "Welcome", what = "struct variant ServerMsg::Welcome";
    static constexpr std::tuple fields{
        Field<&ServerMsg::Welcome::id>{"id"},
        Field<&ServerMsg::Welcome::players>{"players"},
        Field<&ServerMsg::Welcome::world>{"world"},
        Field<&ServerMsg::Welcome::objects>{"objects"},
        Field<&ServerMsg::Welcome::resources>{"resources", Presence::Defaulted},
        Field<&ServerMsg::Welcome::street_session>{"street_session", Presence::Defaulted},
        Field<&ServerMsg::Welcome::vehicle_looks>{"vehicle_looks", Presence::Defaulted},
        Field<&ServerMsg::Welcome::mod_v1>{"mod_v1", Presence::Defaulted},
        Field<&ServerMsg::Welcome::things>{"held_v2", Presence::Defaulted, "things"},
    };
};
// Carries back only the request number, with no reason text, unlike Refused.
template <>
struct Desc<ServerMsg::StreetDenied> {
    static constexpr std::string_view name = "StreetDenied", what = "struct variant ServerMsg::StreetDenied";
    static constexpr std::tuple fields{Field<&ServerMsg::StreetDenied::request>{"request"}};
};
template <>
struct Desc<ServerMsg::Refused> {
    static constexpr std::string_view name = "Refused", what = "struct variant ServerMsg::Refused";
    static constexpr std::tuple fields{Field<&ServerMsg::Refused::reason>{"reason"}};
};
// The whole PlayerInfo goes under "player", whereas Left sends a bare id.
template <>
struct Desc<ServerMsg::Joined> {
    static constexpr std::string_view name = "Joined", what = "struct variant ServerMsg::Joined";
    static constexpr std::tuple fields{Field<&ServerMsg::Joined::player>{"player"}};
};
template <>
struct Desc<ServerMsg::Left> {
    static constexpr std::string_view name = "Left", what = "struct variant ServerMsg::Left";
    static constexpr std::tuple fields{Field<&ServerMsg::Left::id>{"id"}};
};
// Ping and Pong must keep separate descriptions, since a Desc is found by type, even though their
// keys and order agree.
template <>
struct Desc<ServerMsg::Ping> {
    static constexpr std::string_view name = "Ping", what = "struct variant ServerMsg::Ping";
    static constexpr std::tuple fields{Field<&ServerMsg::Ping::from>{"from"}, Field<&ServerMsg::Ping::nonce>{"nonce"}};
};
template <>
struct Desc<ServerMsg::Pong> {
    static constexpr std::string_view name = "Pong", what = "struct variant ServerMsg::Pong";
    static constexpr std::tuple fields{Field<&ServerMsg::Pong::from>{"from"}, Field<&ServerMsg::Pong::nonce>{"nonce"}};
};
// The arguments form an array under "args", so their count can vary without changing the keys.
template <>
struct Desc<ServerMsg::Event> {
    static constexpr std::string_view name = "Event", what = "struct variant ServerMsg::Event";
    static constexpr std::tuple fields{Field<&ServerMsg::Event::name>{"name"}, Field<&ServerMsg::Event::args>{"args"}};
};
template <>
struct Desc<ServerMsg::Notice> {
    static constexpr std::string_view name = "Notice", what = "struct variant ServerMsg::Notice";
    static constexpr std::tuple fields{Field<&ServerMsg::Notice::text>{"text"}};
};
// The key is "resource" here but "name" in Stopped, matching the different kinds of value they
// carry.
template <>
struct Desc<ServerMsg::Started> {
    static constexpr std::string_view name = "Started", what = "struct variant ServerMsg::Started";
    static constexpr std::tuple fields{Field<&ServerMsg::Started::resource>{"resource"}};
};
template <>
struct Desc<ServerMsg::Stopped> {
    static constexpr std::string_view name = "Stopped", what = "struct variant ServerMsg::Stopped";
    static constexpr std::tuple fields{Field<&ServerMsg::Stopped::name>{"name"}};
};
// encode_bundle_msg takes the key from this tuple's first entry and writes nothing else, so a
// second field would trip its static_assert.
template <>
struct Desc<ServerMsg::Bundle> {
    static constexpr std::string_view name = "Bundle", what = "struct variant ServerMsg::Bundle";
    static constexpr std::tuple fields{Field<&ServerMsg::Bundle::bundle>{"bundle"}};
};
// Gives {"t":"world","world":...}; the tag's text and the field's key are the same word but do not
// clash.
template <>
struct Desc<ServerMsg::World> {
    static constexpr std::string_view name = "World", what = "struct variant ServerMsg::World";
    static constexpr std::tuple fields{Field<&ServerMsg::World::world>{"world"}};
};
// The sender's number stands beside the record, which keeps its own members under "impact".
template <>
struct Desc<ServerMsg::Impact> {
    static constexpr std::string_view name = "Impact", what = "struct variant ServerMsg::Impact";
    static constexpr std::tuple fields{Field<&ServerMsg::Impact::from>{"from"},
                                       Field<&ServerMsg::Impact::impact>{"impact"}};
};
// With no target, a message from player 3 reads {"t":"melee","from":3,"target":null}.
template <>
struct Desc<ServerMsg::Melee> {
    static constexpr std::string_view name = "Melee", what = "struct variant ServerMsg::Melee";
    static constexpr std::tuple fields{Field<&ServerMsg::Melee::from>{"from"},
                                       Field<&ServerMsg::Melee::target>{"target", Presence::Absent}};
};
// Empty variants vanish from the object, so a reader of the text sees only "from" and "items".
template <>
struct Desc<ServerMsg::Look> {
    static constexpr std::string_view name = "Look", what = "struct variant ServerMsg::Look";
    static constexpr std::tuple fields{Field<&ServerMsg::Look::from>{"from"}, Field<&ServerMsg::Look::items>{"items"},
                                       Field<&ServerMsg::Look::variants>{"variants", Presence::Defaulted}};
};
// The killer keeps its place between "id" and "weapon" even when there is none, as null.
template <>
struct Desc<ServerMsg::Died> {
    static constexpr std::string_view name = "Died", what = "struct variant ServerMsg::Died";
    static constexpr std::tuple fields{Field<&ServerMsg::Died::id>{"id"},
                                       Field<&ServerMsg::Died::killer>{"killer", Presence::Absent},
                                       Field<&ServerMsg::Died::weapon>{"weapon"}};
};
template <>
struct Desc<ServerMsg::Respawned> {
    static constexpr std::string_view name = "Respawned", what = "struct variant ServerMsg::Respawned";
    static constexpr std::tuple fields{Field<&ServerMsg::Respawned::id>{"id"}};
};
// Under this key stands a full NetObject, but under the same key in Removed stands only a number.
template <>
struct Desc<ServerMsg::Object> {
    static constexpr std::string_view name = "Object", what = "struct variant ServerMsg::Object";
    static constexpr std::tuple fields{Field<&ServerMsg::Object::object>{"object"}};
};
template <>
struct Desc<ServerMsg::Removed> {
    static constexpr std::string_view name = "Removed", what = "struct variant ServerMsg::Removed";
    static constexpr std::tuple fields{Field<&ServerMsg::Removed::object>{"object"}};
};
// Without a leader and with two followers the text is
// {"t":"population","leader":null,"followers":2}.
template <>
struct Desc<ServerMsg::Population> {
    static constexpr std::string_view name = "Population", what = "struct variant ServerMsg::Population";
    static constexpr std::tuple fields{Field<&ServerMsg::Population::leader>{"leader", Presence::Absent},
                                       Field<&ServerMsg::Population::followers>{"followers"}};
};

}  // namespace norv_net::proto
