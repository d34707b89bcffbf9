#include "proto/read_server_msg.hpp"

#include <cmath>
#include <set>

#include "proto/read.hpp"
#include "proto/read_records.hpp"

namespace norv_net::proto {

namespace {

constexpr auto Def = Presence::Defaulted;
constexpr auto Abs = Presence::Absent;

}  // namespace

template <>
struct MessageDesc<ServerMsg> {
    static constexpr std::string_view key = "t";
    static constexpr std::string_view what = "internally tagged enum ServerMsg";
    static constexpr auto& tags = server_msg_tags;
};

using M = ServerMsg;

template <>
struct Desc<M::Thing> {
    static constexpr std::string_view name = "Thing", what = "struct variant ServerMsg::Thing";
    static constexpr std::tuple fields{Field<&M::Thing::item>{"item"}};
};
template <>
struct Desc<M::ThingGone> {
    static constexpr std::string_view name = "ThingGone", what = "struct variant ServerMsg::ThingGone";
    static constexpr std::tuple fields{Field<&M::ThingGone::id>{"id"}, Field<&M::ThingGone::rev>{"rev"}};
};
template <>
struct Desc<M::ModPage> {
    static constexpr std::string_view name = "ModPage", what = "struct variant ServerMsg::ModPage";
    static constexpr std::tuple fields{Field<&M::ModPage::page>{"page"}};
};
template <>
struct Desc<M::Challenge> {
    static constexpr std::string_view name = "Challenge", what = "struct variant ServerMsg::Challenge";
    static constexpr std::tuple fields{Field<&M::Challenge::nonce>{"nonce"},
                                       Field<&M::Challenge::fluxer_required>{"fluxer_required", Def}};
};
template <>
struct Desc<M::Welcome> {
    static constexpr std::string_view name = "Welcome", what = "struct variant ServerMsg::Welcome";
    static constexpr std::tuple fields{
        Field<&M::Welcome::id>{"id"},
        Field<&M::Welcome::players>{"players"},
        Field<&M::Welcome::world>{"world"},
        Field<&M::Welcome::objects>{"objects"},
        Field<&M::Welcome::resources>{"resources", Def},
        Field<&M::Welcome::street_session>{"street_session", Def},
        Field<&M::Welcome::vehicle_looks>{"vehicle_looks", Def},
        Field<&M::Welcome::mod_v1>{"mod_v1", Def},
        Field<&M::Welcome::things>{"held_v2", Def, "things"},
    };
};
template <>
struct Desc<M::StreetDenied> {
    static constexpr std::string_view name = "StreetDenied", what = "struct variant ServerMsg::StreetDenied";
    static constexpr std::tuple fields{Field<&M::StreetDenied::request>{"request"}};
};
template <>
struct Desc<M::Refused> {
    static constexpr std::string_view name = "Refused", what = "struct variant ServerMsg::Refused";
    static constexpr std::tuple fields{Field<&M::Refused::reason>{"reason"}};
};
template <>
struct Desc<M::Joined> {
    static constexpr std::string_view name = "Joined", what = "struct variant ServerMsg::Joined";
    static constexpr std::tuple fields{Field<&M::Joined::player>{"player"}};
};
template <>
struct Desc<M::Left> {
    static constexpr std::string_view name = "Left", what = "struct variant ServerMsg::Left";
    static constexpr std::tuple fields{Field<&M::Left::id>{"id"}};
};
template <>
struct Desc<M::Ping> {
    static constexpr std::string_view name = "Ping", what = "struct variant ServerMsg::Ping";
    static constexpr std::tuple fields{Field<&M::Ping::from>{"from"}, Field<&M::Ping::nonce>{"nonce"}};
};
template <>
struct Desc<M::Pong> {
    static constexpr std::string_view name = "Pong", what = "struct variant ServerMsg::Pong";
    static constexpr std::tuple fields{Field<&M::Pong::from>{"from"}, Field<&M::Pong::nonce>{"nonce"}};
};
template <>
struct Desc<M::Event> {
    static constexpr std::string_view name = "Event", what = "struct variant ServerMsg::Event";
    static constexpr std::tuple fields{Field<&M::Event::name>{"name"}, Field<&M::Event::args>{"args"}};
};
template <>
struct Desc<M::Notice> {
    static constexpr std::string_view name = "Notice", what = "struct variant ServerMsg::Notice";
    static constexpr std::tuple fields{Field<&M::Notice::text>{"text"}};
};
template <>
struct Desc<M::Started> {
    static constexpr std::string_view name = "Started", what = "struct variant ServerMsg::Started";
    static constexpr std::tuple fields{Field<&M::Started::resource>{"resource"}};
};
template <>
struct Desc<M::Stopped> {
    static constexpr std::string_view name = "Stopped", what = "struct variant ServerMsg::Stopped";
    static constexpr std::tuple fields{Field<&M::Stopped::name>{"name"}};
};
template <>
struct Desc<M::Bundle> {
    static constexpr std::string_view name = "Bundle", what = "struct variant ServerMsg::Bundle";
    static constexpr std::tuple fields{Field<&M::Bundle::bundle>{"bundle"}};
};
template <>
struct Desc<M::World> {
    static constexpr std::string_view name = "World", what = "struct variant ServerMsg::World";
    static constexpr std::tuple fields{Field<&M::World::world>{"world"}};
};
template <>
struct Desc<M::Impact> {
    static constexpr std::string_view name = "Impact", what = "struct variant ServerMsg::Impact";
    static constexpr std::tuple fields{Field<&M::Impact::from>{"from"}, Field<&M::Impact::impact>{"impact"}};
};
template <>
struct Desc<M::Melee> {
    static constexpr std::string_view name = "Melee", what = "struct variant ServerMsg::Melee";
    static constexpr std::tuple fields{Field<&M::Melee::from>{"from"}, Field<&M::Melee::target>{"target", Abs}};
};
template <>
struct Desc<M::Look> {
    static constexpr std::string_view name = "Look", what = "struct variant ServerMsg::Look";
    static constexpr std::tuple fields{Field<&M::Look::from>{"from"}, Field<&M::Look::items>{"items"},
                                       Field<&M::Look::variants>{"variants", Def}};
};
template <>
struct Desc<M::Died> {
    static constexpr std::string_view name = "Died", what = "struct variant ServerMsg::Died";
    static constexpr std::tuple fields{Field<&M::Died::id>{"id"}, Field<&M::Died::killer>{"killer", Abs},
                                       Field<&M::Died::weapon>{"weapon"}};
};
template <>
struct Desc<M::Respawned> {
    static constexpr std::string_view name = "Respawned", what = "struct variant ServerMsg::Respawned";
    static constexpr std::tuple fields{Field<&M::Respawned::id>{"id"}};
};
template <>
struct Desc<M::Object> {
    static constexpr std::string_view name = "Object", what = "struct variant ServerMsg::Object";
    static constexpr std::tuple fields{Field<&M::Object::object>{"object"}};
};
template <>
struct Desc<M::Removed> {
    static constexpr std::string_view name = "Removed", what = "struct variant ServerMsg::Removed";
    static constexpr std::tuple fields{Field<&M::Removed::object>{"object"}};
};
template <>
struct Desc<M::Population> {
    static constexpr std::string_view name = "Population", what = "struct variant ServerMsg::Population";
    static constexpr std::tuple fields{Field<&M::Population::leader>{"leader", Abs},
                                       Field<&M::Population::followers>{"followers"}};
};

Result<ServerMsg> read_server_msg(std::string_view body) { return read_message<ServerMsg>(body); }

Result<ServerMsg> read_server_msg_buffered(std::string_view body) { return read_message_buffered<ServerMsg>(body); }

std::string debug_server_msg(const ServerMsg& msg) { return debug_message(msg); }

std::size_t held_bytes(const ServerMsg& msg) { return detail::heap_bytes(msg); }

Result<Bundle> read_bundle(std::string_view body) { return read_record_text<Bundle>(body); }

Result<ThingMotion> read_thing_motion(std::string_view text) { return read_record_text<ThingMotion>(text); }

bool validate_places(const Page& page, bool allowed) {
    if (!allowed || page.epoch == 0 || page.view == 0 || page.seq == 0) return false;
    if (page.records.size() > 64) return false;
    std::set<std::string_view> handles;
    for (const Place& place : page.records) {
        if (place.generation == 0 || place.revision == 0) return false;
        // Written so that NaN fails every test.
        if (!(place.radius >= 0.5f && place.radius <= 100.0f)) return false;
        for (float c : place.pos)
            if (!(std::fabs(c) <= 100'000.0f)) return false;
        if (place.handle.empty() || place.handle.size() > 160) return false;
        for (char c : place.handle) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                      c == ':' || c == '_';
            if (!ok) return false;
        }
        if (!handles.insert(place.handle).second) return false;
    }
    return encode_server_msg(ServerMsg::ModPage{page}, 32'768).ok();
}

}  // namespace norv_net::proto
