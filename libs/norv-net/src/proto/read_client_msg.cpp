#include "proto/read_client_msg.hpp"

#include "proto/read.hpp"
#include "proto/read_records.hpp"

namespace norv_net::proto {

template <>
struct MessageDesc<ClientMsg> {
    static constexpr std::string_view key = "t";
    static constexpr std::string_view what = "internally tagged enum ClientMsg";
    static constexpr auto& tags = client_msg_tags;
};

using M = ClientMsg;
constexpr auto Def = Presence::Defaulted;
constexpr auto Abs = Presence::Absent;

template <>
struct Desc<M::Things> {
    static constexpr std::string_view name = "Things", what = "struct variant ClientMsg::Things";
    static constexpr std::tuple fields{Field<&M::Things::action>{"action"}};
};
template <>
struct Desc<M::Hello> {
    static constexpr std::string_view name = "Hello", what = "struct variant ClientMsg::Hello";
    static constexpr std::tuple fields{
        Field<&M::Hello::name>{"name"},
        Field<&M::Hello::key>{"key"},
        Field<&M::Hello::version>{"version"},
        Field<&M::Hello::build>{"build", Def},
        Field<&M::Hello::outfits>{"outfits", Def},
        Field<&M::Hello::street>{"street", Def},
        Field<&M::Hello::mod_v1>{"mod_v1", Def},
        Field<&M::Hello::things>{"held_v2", Def, "things"},
        Field<&M::Hello::fluxer>{"fluxer", Def},
    };
};
template <>
struct Desc<M::Proof> {
    static constexpr std::string_view name = "Proof", what = "struct variant ClientMsg::Proof";
    static constexpr std::tuple fields{
        Field<&M::Proof::signature>{"signature"},
        Field<&M::Proof::connection_signature, Present<std::string>>{"connection_signature", Def},
        Field<&M::Proof::fluxer>{"fluxer", Def},
    };
};
template <>
struct Desc<M::Ping> {
    static constexpr std::string_view name = "Ping", what = "struct variant ClientMsg::Ping";
    static constexpr std::tuple fields{Field<&M::Ping::to>{"to"}, Field<&M::Ping::nonce>{"nonce"}};
};
template <>
struct Desc<M::Pong> {
    static constexpr std::string_view name = "Pong", what = "struct variant ClientMsg::Pong";
    static constexpr std::tuple fields{Field<&M::Pong::to>{"to"}, Field<&M::Pong::nonce>{"nonce"}};
};
template <>
struct Desc<M::Event> {
    static constexpr std::string_view name = "Event", what = "struct variant ClientMsg::Event";
    static constexpr std::tuple fields{Field<&M::Event::name>{"name"}, Field<&M::Event::args>{"args"}};
};
template <>
struct Desc<M::Command> {
    static constexpr std::string_view name = "Command", what = "struct variant ClientMsg::Command";
    static constexpr std::tuple fields{Field<&M::Command::line>{"line"}};
};
template <>
struct Desc<M::Fetch> {
    static constexpr std::string_view name = "Fetch", what = "struct variant ClientMsg::Fetch";
    static constexpr std::tuple fields{Field<&M::Fetch::name>{"name"}};
};
template <>
struct Desc<M::Impact> {
    static constexpr std::string_view name = "Impact", what = "struct variant ClientMsg::Impact";
    static constexpr std::tuple fields{Field<&M::Impact::impact>{"impact"}};
};
template <>
struct Desc<M::Melee> {
    static constexpr std::string_view name = "Melee", what = "struct variant ClientMsg::Melee";
    static constexpr std::tuple fields{Field<&M::Melee::target>{"target", Abs}};
};
template <>
struct Desc<M::Look> {
    static constexpr std::string_view name = "Look", what = "struct variant ClientMsg::Look";
    static constexpr std::tuple fields{Field<&M::Look::items>{"items"}, Field<&M::Look::variants>{"variants", Def}};
};
template <>
struct Desc<M::Died> {
    static constexpr std::string_view name = "Died", what = "struct variant ClientMsg::Died";
    static constexpr std::tuple fields{Field<&M::Died::killer>{"killer", Abs}, Field<&M::Died::weapon>{"weapon"}};
};
template <>
struct Desc<M::Respawned> {
    static constexpr std::string_view name = "Respawned", what = "unit variant ClientMsg::Respawned";
    static constexpr std::tuple<> fields{};
};
template <>
struct Desc<M::Spawn> {
    static constexpr std::string_view name = "Spawn", what = "struct variant ClientMsg::Spawn";
    static constexpr std::tuple fields{
        Field<&M::Spawn::kind>{"kind"},
        Field<&M::Spawn::model>{"model"},
        Field<&M::Spawn::pos>{"pos"},
        Field<&M::Spawn::heading>{"heading"},
        Field<&M::Spawn::auto_place>{"auto_place", Def},
    };
};
template <>
struct Desc<M::Share> {
    static constexpr std::string_view name = "Share", what = "struct variant ClientMsg::Share";
    static constexpr std::tuple fields{
        Field<&M::Share::kind>{"kind"},       Field<&M::Share::model>{"model"}, Field<&M::Share::pos>{"pos"},
        Field<&M::Share::heading>{"heading"}, Field<&M::Share::tag>{"tag"},
    };
};
template <>
struct Desc<M::Take> {
    static constexpr std::string_view name = "Take", what = "struct variant ClientMsg::Take";
    static constexpr std::tuple fields{Field<&M::Take::object>{"object"}};
};
template <>
struct Desc<M::EnrollStreet> {
    static constexpr std::string_view name = "EnrollStreet", what = "struct variant ClientMsg::EnrollStreet";
    static constexpr std::tuple fields{
        Field<&M::EnrollStreet::session>{"session"}, Field<&M::EnrollStreet::request>{"request"},
        Field<&M::EnrollStreet::model>{"model"},     Field<&M::EnrollStreet::pos>{"pos"},
        Field<&M::EnrollStreet::heading>{"heading"},
    };
};
template <>
struct Desc<M::VehiclePaint> {
    static constexpr std::string_view name = "VehiclePaint", what = "struct variant ClientMsg::VehiclePaint";
    static constexpr std::tuple fields{
        Field<&M::VehiclePaint::object>{"object"},
        Field<&M::VehiclePaint::epoch>{"epoch"},
        Field<&M::VehiclePaint::model>{"model"},
        Field<&M::VehiclePaint::paint>{"paint"},
    };
};
template <>
struct Desc<M::VehicleLooks> {
    static constexpr std::string_view name = "VehicleLooks", what = "struct variant ClientMsg::VehicleLooks";
    static constexpr std::tuple fields{Field<&M::VehicleLooks::object>{"object"},
                                       Field<&M::VehicleLooks::looks>{"looks"}};
};
template <>
struct Desc<M::Remove> {
    static constexpr std::string_view name = "Remove", what = "struct variant ClientMsg::Remove";
    static constexpr std::tuple fields{Field<&M::Remove::object>{"object"}};
};
template <>
struct Desc<M::Bye> {
    static constexpr std::string_view name = "Bye", what = "struct variant ClientMsg::Bye";
    static constexpr std::tuple fields{Field<&M::Bye::code>{"code", Def}};
};
template <>
struct Desc<M::Away> {
    static constexpr std::string_view name = "Away", what = "unit variant ClientMsg::Away";
    static constexpr std::tuple<> fields{};
};

Result<ClientMsg> read_client_msg(std::string_view body) { return read_message<ClientMsg>(body); }

Result<ClientMsg> read_client_msg_buffered(std::string_view body) { return read_message_buffered<ClientMsg>(body); }

std::string debug_client_msg(const ClientMsg& msg) { return debug_message(msg); }

std::size_t held_bytes(const ClientMsg& msg) { return detail::heap_bytes(msg); }

}  // namespace norv_net::proto
