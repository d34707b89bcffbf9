/*
 * Pins the exact JSON text of client, server and say messages: key order, omitted keys, escapes,
 * number forms and size refusals. Small builders give the nested records, often in a minimal and a
 * filled form, beside constants with their JSON, and the message tables join those constants, so a
 * changed record is updated in one place. The encoders return text or an error, and text_of folds
 * both into one string to compare. The three variant tests also count the alternatives they have
 * met, so a new one without a row makes them fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "proto/client_msg.hpp"
#include "proto/say.hpp"
#include "proto/server_msg.hpp"

namespace norv_net::proto {
namespace {

// JSON has no NaN or infinity, so the writer puts null where a number would stand.
constexpr float nan32 = std::numeric_limits<float>::quiet_NaN();
constexpr float inf32 = std::numeric_limits<float>::infinity();

// An absent offset or rotation is still written, as null. Several other records leave absent
// fields out, so the two styles must not be mixed up.
Prop prop_min() { return {5, 12, std::nullopt, std::nullopt}; }
Prop prop_full() { return {5, 12, Vec3{0.1f, 0, -0.25f}, Vec3{90, 0, -180}}; }
constexpr std::string_view prop_min_json = R"({"model":5,"bone":12,"offset":null,"rotation":null})";
constexpr std::string_view prop_full_json =
    R"({"model":5,"bone":12,"offset":[0.1,0.0,-0.25],"rotation":[90.0,0.0,-180.0]})";

// Only target and kind are given, so the JSON for this value also pins the defaults: bone is -1,
// the other numbers are 0 and ragdoll is false.
Impact impact_min() { return {{ImpactTarget::Player{3}}, ImpactKind::Melee}; }
Impact impact_full() {
    return {{ImpactTarget::Object{7}}, ImpactKind::Bullet, -5, 453432689, 31086, {1, 2.5f, 3}, {0, 0, -1}, true};
}
constexpr std::string_view impact_min_json =
    R"({"target":{"player":3},"kind":"melee","damage":0,"weapon":0,"bone":-1,"at":[0.0,0.0,0.0],"impulse":[0.0,0.0,0.0],"ragdoll":false})";
constexpr std::string_view impact_full_json =
    R"({"target":{"object":7},"kind":"bullet","damage":-5,"weapon":453432689,"bone":31086,"at":[1.0,2.5,3.0],"impulse":[0.0,0.0,-1.0],"ragdoll":true})";

// Empty pairs are still written as [], while an absent preset and an empty knocked_off list vanish
// together with their keys.
LookVariants looks_min() { return {1, {}, std::nullopt, {}}; }
LookVariants looks_full() { return {2, {{3, 4}, {9, 1}}, 6, {7}}; }
constexpr std::string_view looks_min_json = R"({"model":1,"pairs":[]})";
constexpr std::string_view looks_full_json = R"({"model":2,"pairs":[[3,4],[9,1]],"preset":6,"knocked_off":[7]})";

VehiclePaint paint() { return {1, {2, 3, 4, 5}}; }
constexpr std::string_view paint_json = R"({"kit":1,"slots":[2,3,4,5]})";

// The fields not given here split in two: parts and parts_complete are written with their
// defaults, [] and true, while extras_mask and dirt_level are left out.
VehicleLooks vlooks_min() { return {1, 2, 3, 0}; }
VehicleLooks vlooks_full() { return {1, 2, 3, 4, {{1, 2}, {3, 4}}, false, 5, 255}; }
constexpr std::string_view vlooks_min_json =
    R"({"version":1,"model":2,"kit":3,"preset":0,"parts":[],"parts_complete":true})";
constexpr std::string_view vlooks_full_json =
    R"({"version":1,"model":2,"kit":3,"preset":4,"parts":[[1,2],[3,4]],"parts_complete":false,"extras_mask":5,"dirt_level":255})";

// Whatever isn't assigned keeps its default. Of those fields tag and owner_epoch are written as 0,
// while auto_place, parked_source, street, paint_epoch, paint and looks are left out.
NetObject object_min() {
    NetObject o;
    o.id = 4;
    o.owner = 2;
    o.kind = PedOrVehicle::Ped;
    o.model = 9;
    o.pos = {1, 2, 3};
    o.heading = 90;
    return o;
}
// Values go in by position, so a field inserted in the middle of the struct shifts all that
// follow. The model is the largest 64-bit unsigned value; its digits must come out in full, which
// a detour through a double would not allow.
NetObject object_full() {
    return {true,
            4,
            2,
            PedOrVehicle::Vehicle,
            18446744073709551615u,
            {-0.5f, 1e20f, 0.1f},
            nan32,
            7,
            std::pair{7u, std::uint64_t{9}},
            std::tuple{1u, std::uint64_t{2}, 3u},
            8,
            paint(),
            3,
            vlooks_min()};
}
constexpr std::string_view object_min_json =
    R"({"id":4,"owner":2,"kind":"ped","model":9,"pos":[1.0,2.0,3.0],"heading":90.0,"tag":0,"owner_epoch":0})";
// Joined at start-up, but only from constexpr pieces, so it doesn't depend on the order in which
// the other strings are built. The NaN heading keeps its key and becomes null.
const std::string object_full_json =
    R"({"auto_place":true,"id":4,"owner":2,"kind":"vehicle","model":18446744073709551615,"pos":[-0.5,1e20,0.1],"heading":null,"tag":7,"parked_source":[7,9],"street":[1,2,3],"paint_epoch":8,"paint":)" +
    std::string(paint_json) + R"(,"owner_epoch":3,"looks":)" + std::string(vlooks_min_json) + "}";

// The place is an object with a single key, the capitalised name of its alternative. Hand slots
// are capitalised as well, unlike kinds such as "ped" and "melee".
SmallThing thing_min() { return {1, 2, prop_min(), {ThingPlace::Attached{3, HandSlot::Right}}}; }
SmallThing thing_full() { return {1, 2, prop_full(), {ThingPlace::Loose{{1, 2, 3}, true, 4}}}; }
const std::string thing_min_json =
    R"({"id":1,"rev":2,"prop":)" + std::string(prop_min_json) + R"(,"place":{"Attached":{"holder":3,"slot":"Right"}}})";
const std::string thing_full_json = R"({"id":1,"rev":2,"prop":)" + std::string(prop_full_json) +
                                    R"(,"place":{"Loose":{"pos":[1.0,2.0,3.0],"moving":true,"seq":4}}})";

World world_min() { return {12, 30, 0, 2000, 669657108, false}; }
// An unset optional is left out, as in world_min, but people is set to NaN here, so its key stays
// and the value becomes null.
World world_full() {
    return {23, 59, 59, 0, 1, true, WeatherSegment{1, 2, 3, 4, 5, 6, 7}, 0.5, std::numeric_limits<double>::quiet_NaN()};
}
constexpr std::string_view world_min_json =
    R"({"hour":12,"minute":30,"second":0,"ms_per_minute":2000,"weather":669657108,"ambient":false})";
constexpr std::string_view world_full_json =
    R"({"hour":23,"minute":59,"second":59,"ms_per_minute":0,"weather":1,"ambient":true,"weather_segment":{"epoch":1,"revision":2,"from":3,"to":4,"start_ms":5,"duration_ms":6,"sample_ms":7},"traffic":0.5,"people":null})";

// Without a fluxer value the key is left out rather than written as null.
PlayerInfo player_min() { return {1, "Ann", "ab", std::nullopt}; }
PlayerInfo player_full() { return {2, "Bo", "guest:00", "bo#1"}; }
constexpr std::string_view player_min_json = R"({"id":1,"name":"Ann","key":"ab"})";
constexpr std::string_view player_full_json = R"({"id":2,"name":"Bo","key":"guest:00","fluxer":"bo#1"})";

Page page_full() { return {1, 2, 3, {Place{"a:b_-9", 1, 1, {0, -100000, 0}, 0.5f, true}}}; }
constexpr std::string_view page_full_json =
    R"({"epoch":1,"view":2,"seq":3,"records":[{"handle":"a:b_-9","generation":1,"revision":1,"pos":[0.0,-100000.0,0.0],"radius":0.5,"inside":true}]})";

// Holds each kind of JSON value, with an array nested in an object. Integers must stay free of a
// ".0", while 0.5 keeps its fraction.
std::vector<JsonValue> args_full() {
    return {JsonValue(1),
            JsonValue(-2),
            JsonValue(0.5),
            JsonValue("x"),
            JsonValue(nullptr),
            JsonValue(true),
            JsonValue(JsonValue::Object{{"k", JsonValue::Array{false}}})};
}
constexpr std::string_view args_full_json = R"([1,-2,0.5,"x",null,true,{"k":[false]}])";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts)
        out += p;
    return out;
}

// Turning an error into text avoids dereferencing a failed result, and a failing comparison then
// prints the reason.
std::string text_of(const NetResult<std::string>& r) { return r ? *r : "error: " + r.error().to_string(); }

TEST(WireWrite, EveryClientMsgVariant) {
    using M = ClientMsg;
    const Pass pass{"d", "s"};
    // Absent values follow two rules. Melee without a target and Died without a killer write null,
    // whereas Hello, Proof, Look and Bye drop the key. For Bye it is presence that counts, not the
    // value: Bye{} has no code, but Bye{0} writes "code":0.
    struct Case {
        ClientMsg msg;
        std::string json;
    } cases[] = {
        {M::Things{{ThingAction::Stow{1, 2}}}, R"({"t":"things","action":{"Stow":{"id":1,"rev":2}}})"},
        {M::Things{{ThingAction::Make{prop_full(), HandSlot::Left}}},
         cat({R"({"t":"things","action":{"Make":{"prop":)", prop_full_json, R"(,"slot":"Left"}}})"})},
        {M::Hello{"Ann", "ab", 11}, R"({"t":"hello","name":"Ann","key":"ab","version":11})"},
        {M::Hello{"Ann", "ab", 11, 192, true, false, 1, true, pass},
         R"({"t":"hello","name":"Ann","key":"ab","version":11,"build":192,"outfits":true,"street":false,"mod_v1":1,"held_v2":true,"fluxer":{"data":"d","signature":"s"}})"},
        {M::Proof{"s"}, R"({"t":"proof","signature":"s"})"},
        {M::Proof{"s", "c", pass},
         R"({"t":"proof","signature":"s","connection_signature":"c","fluxer":{"data":"d","signature":"s"}})"},
        {M::Ping{}, R"({"t":"ping","to":0,"nonce":0})"},
        {M::Ping{4294967295u, 18446744073709551615u}, R"({"t":"ping","to":4294967295,"nonce":18446744073709551615})"},
        {M::Pong{}, R"({"t":"pong","to":0,"nonce":0})"},
        {M::Pong{3, 9}, R"({"t":"pong","to":3,"nonce":9})"},
        {M::Event{"chat", {}}, R"({"t":"event","name":"chat","args":[]})"},
        {M::Event{"chat", args_full()}, cat({R"({"t":"event","name":"chat","args":)", args_full_json, "}"})},
        {M::Command{""}, R"({"t":"command","line":""})"},
        {M::Command{"/me waves"}, R"({"t":"command","line":"/me waves"})"},
        {M::Fetch{""}, R"({"t":"fetch","name":""})"},
        {M::Fetch{"chat"}, R"({"t":"fetch","name":"chat"})"},
        {M::Impact{impact_min()}, cat({R"({"t":"impact","impact":)", impact_min_json, "}"})},
        {M::Impact{impact_full()}, cat({R"({"t":"impact","impact":)", impact_full_json, "}"})},
        {M::Melee{}, R"({"t":"melee","target":null})"},
        {M::Melee{3}, R"({"t":"melee","target":3})"},
        {M::Look{}, R"({"t":"look","items":[]})"},
        {M::Look{{3, 9}, looks_full()}, cat({R"({"t":"look","items":[3,9],"variants":)", looks_full_json, "}"})},
        {M::Died{}, R"({"t":"died","killer":null,"weapon":0})"},
        {M::Died{2, 5}, R"({"t":"died","killer":2,"weapon":5})"},
        {M::Respawned{}, R"({"t":"respawned"})"},
        {M::Spawn{}, R"({"t":"spawn","kind":"vehicle","model":0,"pos":[0.0,0.0,0.0],"heading":0.0})"},
        {M::Spawn{PedOrVehicle::Ped, 1, {1, nan32, 3}, -inf32, true},
         R"({"t":"spawn","kind":"ped","model":1,"pos":[1.0,null,3.0],"heading":null,"auto_place":true})"},
        {M::Share{}, R"({"t":"share","kind":"vehicle","model":0,"pos":[0.0,0.0,0.0],"heading":0.0,"tag":0})"},
        {M::Share{PedOrVehicle::Ped, 1, {1, 2, 3}, 180, 7},
         R"({"t":"share","kind":"ped","model":1,"pos":[1.0,2.0,3.0],"heading":180.0,"tag":7})"},
        {M::Take{}, R"({"t":"take","object":0})"},
        {M::Take{3}, R"({"t":"take","object":3})"},
        {M::EnrollStreet{},
         R"({"t":"enroll_street","session":0,"request":0,"model":0,"pos":[0.0,0.0,0.0],"heading":0.0})"},
        {M::EnrollStreet{1, 2, 3, {4, 5, 6}, 45.5f},
         R"({"t":"enroll_street","session":1,"request":2,"model":3,"pos":[4.0,5.0,6.0],"heading":45.5})"},
        {M::VehiclePaint{},
         R"({"t":"vehicle_paint","object":0,"epoch":0,"model":0,"paint":{"kit":0,"slots":[0,0,0,0]}})"},
        {M::VehiclePaint{1, 2, 3, paint()},
         cat({R"({"t":"vehicle_paint","object":1,"epoch":2,"model":3,"paint":)", paint_json, "}"})},
        {M::VehicleLooks{1, vlooks_min()}, cat({R"({"t":"vehicle_looks","object":1,"looks":)", vlooks_min_json, "}"})},
        {M::VehicleLooks{1, vlooks_full()},
         cat({R"({"t":"vehicle_looks","object":1,"looks":)", vlooks_full_json, "}"})},
        {M::Remove{}, R"({"t":"remove","object":0})"},
        {M::Remove{3}, R"({"t":"remove","object":3})"},
        {M::Bye{}, R"({"t":"bye"})"},
        {M::Bye{0}, R"({"t":"bye","code":0})"},
        {M::Away{}, R"({"t":"away"})"},
    };
    // Holds the index of each alternative met; being a set, it counts several rows for one
    // alternative once.
    std::set<std::size_t> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        seen.insert(c.msg.value.index());
        EXPECT_EQ(text_of(encode_client_msg(c.msg, 1 << 20)), c.json);
    }
    // The sizes agree only if each alternative had a row, so one added to the variant fails here
    // until the table covers it.
    EXPECT_EQ(seen.size(), std::variant_size_v<ClientMsg::Value>);
}

TEST(WireWrite, EveryServerMsgVariant) {
    using M = ServerMsg;
    // Once set, an optional flag is written even when it is false, as held_v2 shows. The minimal
    // Welcome in the table drops these last four keys but still writes objects and resources as
    // empty lists.
    M::Welcome welcome_full{
        9, {player_min(), player_full()}, world_full(), {object_min()}, {{"chat", "ab"}}, 5, true, 1, false};
    // In a bundle the scripts keep their given order (b.lua, a.lua), while the files come out
    // sorted by path (a.lua, b.lua). The hash "ab" is written as stored; encoding doesn't
    // recompute it.
    struct Case {
        ServerMsg msg;
        std::string json;
    } cases[] = {
        {M::Thing{thing_min()}, cat({R"({"t":"thing","item":)", thing_min_json, "}"})},
        {M::Thing{thing_full()}, cat({R"({"t":"thing","item":)", thing_full_json, "}"})},
        {M::ThingGone{1, 2}, R"({"t":"thing_gone","id":1,"rev":2})"},
        {M::ModPage{{1, 1, 1, {}}}, R"({"t":"mod_page","page":{"epoch":1,"view":1,"seq":1,"records":[]}})"},
        {M::ModPage{page_full()}, cat({R"({"t":"mod_page","page":)", page_full_json, "}"})},
        {M::Challenge{"ab"}, R"({"t":"challenge","nonce":"ab"})"},
        {M::Challenge{"ab", true}, R"({"t":"challenge","nonce":"ab","fluxer_required":true})"},
        {M::Welcome{1, {}, world_min()},
         cat({R"({"t":"welcome","id":1,"players":[],"world":)", world_min_json, R"(,"objects":[],"resources":[]})"})},
        {welcome_full,
         cat({R"({"t":"welcome","id":9,"players":[)", player_min_json, ",", player_full_json, R"(],"world":)",
              world_full_json, R"(,"objects":[)", object_min_json,
              R"(],"resources":[{"name":"chat","hash":"ab"}],"street_session":5,"vehicle_looks":true,"mod_v1":1,"held_v2":false})"})},
        {M::StreetDenied{9}, R"({"t":"street_denied","request":9})"},
        {M::Refused{"the server is full"}, R"({"t":"refused","reason":"the server is full"})"},
        {M::Joined{player_min()}, cat({R"({"t":"joined","player":)", player_min_json, "}"})},
        {M::Joined{player_full()}, cat({R"({"t":"joined","player":)", player_full_json, "}"})},
        {M::Left{7}, R"({"t":"left","id":7})"},
        {M::Ping{1, 2}, R"({"t":"ping","from":1,"nonce":2})"},
        {M::Pong{1, 2}, R"({"t":"pong","from":1,"nonce":2})"},
        {M::Event{"chat", {}}, R"({"t":"event","name":"chat","args":[]})"},
        {M::Event{"chat", args_full()}, cat({R"({"t":"event","name":"chat","args":)", args_full_json, "}"})},
        {M::Notice{"hi"}, R"({"t":"notice","text":"hi"})"},
        {M::Started{{"chat", "ab"}}, R"({"t":"started","resource":{"name":"chat","hash":"ab"}})"},
        {M::Stopped{"chat"}, R"({"t":"stopped","name":"chat"})"},
        {M::Bundle{{"chat", "ab", {}, {}}},
         R"({"t":"bundle","bundle":{"name":"chat","hash":"ab","scripts":[],"files":{}}})"},
        {M::Bundle{{"chat", "ab", {"b.lua", "a.lua"}, {{"b.lua", "x"}, {"a.lua", "y\n"}}}},
         R"({"t":"bundle","bundle":{"name":"chat","hash":"ab","scripts":["b.lua","a.lua"],"files":{"a.lua":"y\n","b.lua":"x"}}})"},
        {M::World{world_min()}, cat({R"({"t":"world","world":)", world_min_json, "}"})},
        {M::World{world_full()}, cat({R"({"t":"world","world":)", world_full_json, "}"})},
        {M::Impact{2, impact_min()}, cat({R"({"t":"impact","from":2,"impact":)", impact_min_json, "}"})},
        {M::Impact{2, impact_full()}, cat({R"({"t":"impact","from":2,"impact":)", impact_full_json, "}"})},
        {M::Melee{2}, R"({"t":"melee","from":2,"target":null})"},
        {M::Melee{2, 3}, R"({"t":"melee","from":2,"target":3})"},
        {M::Look{2}, R"({"t":"look","from":2,"items":[]})"},
        {M::Look{2, {3, 9}, looks_min()},
         cat({R"({"t":"look","from":2,"items":[3,9],"variants":)", looks_min_json, "}"})},
        {M::Died{1}, R"({"t":"died","id":1,"killer":null,"weapon":0})"},
        {M::Died{1, 2, 3}, R"({"t":"died","id":1,"killer":2,"weapon":3})"},
        {M::Respawned{1}, R"({"t":"respawned","id":1})"},
        {M::Object{object_min()}, cat({R"({"t":"object","object":)", object_min_json, "}"})},
        {M::Object{object_full()}, cat({R"({"t":"object","object":)", object_full_json, "}"})},
        {M::Removed{3}, R"({"t":"removed","object":3})"},
        {M::Population{}, R"({"t":"population","leader":null,"followers":0})"},
        {M::Population{2, 3}, R"({"t":"population","leader":2,"followers":3})"},
    };
    std::set<std::size_t> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        seen.insert(c.msg.value.index());
        EXPECT_EQ(text_of(encode_server_msg(c.msg, 1 << 20)), c.json);
    }
    EXPECT_EQ(seen.size(), std::variant_size_v<ServerMsg::Value>);
}

// make_address throws on text that isn't an address, so a mistyped row ends the test instead of
// comparing a wrong address.
SocketAddr addr(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

TEST(WireWrite, EverySayVariant) {
    using M = Say;
    // A link-local address is ambiguous without its interface, so the scope id must survive in the
    // text: scope 3 and port 5 give [fe80::1%3]:5.
    asio::ip::address_v6 link = asio::ip::make_address_v6("fe80::1");
    link.scope_id(3);
    // These messages carry their tag under "say" instead of "t". IPv6 addresses stand in brackets,
    // which keeps their colons apart from the one before the port.
    struct Case {
        Say msg;
        std::string json;
    } cases[] = {
        {M::Host{""}, R"({"say":"host","cert":""})"},
        {M::Host{"00ff"}, R"({"say":"host","cert":"00ff"})"},
        {M::Sign{"n"}, R"({"say":"sign","nonce":"n"})"},
        {M::Signed{"s", addr("192.0.2.7", 4000)}, R"({"say":"signed","signature":"s","at":"192.0.2.7:4000"})"},
        {M::Hosting{}, R"({"say":"hosting"})"},
        {M::Moved{addr("2001:db8::1", 30120)}, R"({"say":"moved","at":"[2001:db8::1]:30120"})"},
        {M::Want{"abc", addr("10.0.0.1", 1)}, R"({"say":"want","server":"abc","at":"10.0.0.1:1"})"},
        {M::Found{"ff", {link, 5}}, R"({"say":"found","fingerprint":"ff","at":"[fe80::1%3]:5"})"},
        {M::Unknown{}, R"({"say":"unknown"})"},
        {M::Visit{addr("1.2.3.4", 0)}, R"({"say":"visit","at":"1.2.3.4:0"})"},
        {M::Visit{addr("255.255.255.255", 65535)}, R"({"say":"visit","at":"255.255.255.255:65535"})"},
    };
    std::set<std::size_t> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        seen.insert(c.msg.value.index());
        EXPECT_EQ(text_of(encode_say(c.msg, 1 << 20)), c.json);
    }
    EXPECT_EQ(seen.size(), std::variant_size_v<Say::Value>);
}

TEST(WireWrite, Ipv6AddressesInTheirShortForm) {
    // The longest run of zero groups shrinks to "::", so 1:0:0:2:0:0:0:3 keeps its run of two and
    // loses its run of three. Hex digits come out in lower case, and an IPv4-mapped address keeps
    // its dotted tail.
    struct Case {
        const char* ip;
        const char* text;
    } cases[] = {
        {"::", "[::]:1"},
        {"::1", "[::1]:1"},
        {"1::", "[1::]:1"},
        {"1:0:0:2:0:0:0:3", "[1:0:0:2::3]:1"},
        {"1:0:0:1:0:0:1:1", "[1::1:0:0:1:1]:1"},               // the first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
        {"2001:DB8:ABCD::", "[2001:db8:abcd::]:1"},
        {"::ffff:1.2.3.4", "[::ffff:1.2.3.4]:1"},
        {"::2:3", "[::2:3]:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(socket_addr_text(addr(c.ip, 1)), c.text);
    }
}

TEST(WireWrite, RecordsOnTheirOwn) {
    // Each record gets a fresh writer, since the text is taken from it at the end, and the
    // record's type selects the write_json overload.
    auto json = [](const auto& record) {
        JsonWriter w;
        write_json(w, record);
        return std::move(w).take();
    };
    EXPECT_EQ(json(ThingAction{ThingAction::Take{7, 2, HandSlot::Left}}), R"({"Take":{"id":7,"rev":2,"slot":"Left"}})");
    EXPECT_EQ(json(ThingAction{ThingAction::Drop{7, 2, {1, 2, 3}}}),
              R"({"Drop":{"id":7,"rev":2,"pos":[1.0,2.0,3.0]}})");
    EXPECT_EQ(json(ThingAction{ThingAction::Rest{7, 2, {1, 2, 3}}}),
              R"({"Rest":{"id":7,"rev":2,"pos":[1.0,2.0,3.0]}})");
    EXPECT_EQ(json(ThingMotion{1, 2, 3, {0, 0, 1.5f}}), R"({"id":1,"rev":2,"seq":3,"pos":[0.0,0.0,1.5]})");
    // Only the last optional is set, so the two skipped before it must leave no stray comma.
    EXPECT_EQ(json(World{1, 2, 3, 4, 5, true, std::nullopt, std::nullopt, 1.0}),
              R"({"hour":1,"minute":2,"second":3,"ms_per_minute":4,"weather":5,"ambient":true,"people":1.0})");
    EXPECT_EQ(json(Place{"h", 1, 2, {inf32, 0, 0}, nan32, false}),
              R"({"handle":"h","generation":1,"revision":2,"pos":[null,0.0,0.0],"radius":null,"inside":false})");
}

TEST(WireWrite, StringEscaping) {
    struct Case {
        std::string text;
        std::string json;
    } cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"a\x1b[31mb", R"("a\u001b[31mb")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(text_of(encode_server_msg(ServerMsg::Notice{c.text}, 1 << 20)),
                  R"({"t":"notice","text":)" + c.json + "}");
    }
}

TEST(WireWrite, TextThatIsNotUtf8FailsTheMessage) {
    // In order: a byte that never occurs in UTF-8, a lone continuation byte, a two-byte character
    // cut short, overlong forms of two and three bytes, a surrogate, a code point past U+10FFFF,
    // and a three-byte character cut short.
    const char* cases[] = {
        "\xff", "\x80", "a\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82",
    };
    for (const char* bad : cases) {
        SCOPED_TRACE(bad);
        // The valid start shows that a later bad sequence fails the whole message; it is neither
        // replaced nor cut off.
        auto r = encode_client_msg(ClientMsg::Command{std::string("ok ") + bad}, 1 << 20);
        // The next lines read the error, which is there only if encoding failed, so the test has
        // to stop here otherwise.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, NetError::Kind::Message);
        EXPECT_EQ(r.error().to_string(), "message: a string is not valid UTF-8");
        // Also inside event arguments and keys, wherever the text stands.
        JsonValue arg(JsonValue::Object{{bad, JsonValue(1)}});
        // The bad text is a key inside an argument, so a check of the message's own strings alone
        // would miss it.
        EXPECT_FALSE(encode_server_msg(ServerMsg::Event{"e", {arg}}, 1 << 20));
    }
}

TEST(WireWrite, FloatsInTheirShortestForm) {
    // A float gets the fewest digits that read back as the same value, which is why the smallest
    // subnormal is just 1e-45. Whole numbers in plain form end in ".0", and -0.0 keeps its sign.
    // 1e12 is still plain while 1e13 has an exponent; at the small end 0.000001 is plain and 1e-7
    // is not.
    struct Case32 {
        float x;
        const char* text;
    } cases32[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {-2.5f, "-2.5"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1e20f, "1e20"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {nan32, "null"},
        {inf32, "null"},
        {-inf32, "null"},
    };
    for (const auto& c : cases32) {
        SCOPED_TRACE(c.text);
        JsonWriter w;
        w.f32(c.x);
        EXPECT_EQ(std::move(w).take(), c.text);
    }
    // Doubles change to exponents at other points: 1e15 is plain and 1e16 is not, 0.00001 is plain
    // and 1e-6 is not. The widened 0.1f shows its extra digits here, so float fields have to go
    // through f32 to read 0.1.
    struct Case64 {
        double x;
        const char* text;
    } cases64[] = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {1e300, "1e300"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {5e-324, "5e-324"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases64) {
        SCOPED_TRACE(c.text);
        JsonWriter w;
        w.f64(c.x);
        EXPECT_EQ(std::move(w).take(), c.text);
    }
    // Every float path of the messages obeys the same rule, event
    // arguments and densities included.
    EXPECT_EQ(
        text_of(encode_server_msg(ServerMsg::Event{"e", {JsonValue(std::numeric_limits<double>::infinity())}}, 99)),
        R"({"t":"event","name":"e","args":[null]})");
}

// A Welcome whose text is exactly `size` bytes: the player's name fills it up.
ServerMsg welcome_of_size(std::size_t size) {
    ServerMsg::Welcome w{1, {player_min()}, world_min()};
    // Measured with the largest possible limit, so this pass can't be refused for its size. Each
    // added n costs one byte, as it needs no escape. The wanted size must be at least base, or the
    // unsigned subtraction wraps round to a huge count.
    std::size_t base = encode_server_msg(w, SIZE_MAX)->size();
    w.players[0].name += std::string(size - base, 'n');
    return w;
}

TEST(WireWrite, SizeLimitAndRefusal) {
    const std::size_t mib = 1 << 20;
    // The limit is inclusive: exactly 1048576 bytes pass, and the first row of the table is
    // refused for one byte more.
    auto fits = encode_server_msg(welcome_of_size(mib), mib);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), mib);

    // A refusal gives the full size, so counting goes on past the limit, but the name comes only
    // from text within it. The opening {"t":" takes 6 bytes, so limit 9 leaves three letters,
    // "res". The opening {"say":" takes 8, so at limit 7 the type name stands in. A bundle encoded
    // alone has no tag and is named by its type as well.
    struct Case {
        NetResult<std::string> result;
        const char* refusal;
    } cases[] = {
        {encode_server_msg(welcome_of_size(mib + 1), mib), "refusing welcome: 1048577 bytes (limit 1048576)"},
        {encode_client_msg(ClientMsg::Respawned{}, 16), "refusing respawned: 17 bytes (limit 16)"},
        {encode_say(Say::Want{"abc", addr("10.0.0.1", 1)}, 46), "refusing want: 47 bytes (limit 46)"},
        {encode_say(Say::Hosting{}, 16), "refusing hosting: 17 bytes (limit 16)"},
        {encode_bundle({"chat", "ab", {}, {}}, 10), "refusing norv_net::proto::Bundle: 51 bytes (limit 10)"},
        // Below 6 bytes no tag can be seen.
        {encode_client_msg(ClientMsg::Away{}, 5), "refusing norv_net::proto::ClientMsg: 12 bytes (limit 5)"},
        {encode_server_msg(ServerMsg::Left{7}, 0), "refusing norv_net::proto::ServerMsg: 19 bytes (limit 0)"},
        {encode_say(Say::Unknown{}, 7), "refusing norv_net::meet::Say: 17 bytes (limit 7)"},
        // A tag cut by the limit is named as far as it was written.
        {encode_client_msg(ClientMsg::Respawned{}, 9), "refusing res: 17 bytes (limit 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        ASSERT_FALSE(c.result);
        // Comparing whole errors checks the kind along with the detail, which the text alone shows
        // only through its prefix.
        EXPECT_EQ(c.result.error(), NetError::protocol(c.refusal));
        EXPECT_EQ(c.result.error().to_string(), std::string("protocol: ") + c.refusal);
    }
    // At exactly their own length the messages pass. Respawned has 6 bytes of opening, 9 of tag
    // and 2 of closing, 17 in all, and was refused at 16.
    EXPECT_TRUE(encode_client_msg(ClientMsg::Respawned{}, 17));
    EXPECT_TRUE(encode_say(Say::Want{"abc", addr("10.0.0.1", 1)}, 47));
    EXPECT_TRUE(encode_bundle({"chat", "ab", {}, {}}, 51));
}

}  // namespace
}  // namespace norv_net::proto
