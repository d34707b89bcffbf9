/*
 * Feeds JSON text to the server message, bundle and motion readers and compares the result with
 * either a built value or the exact error text. Most message rows go through one shared `check`,
 * while bundles and motions have their own loops because their readers return other types. Two
 * further tests take values built in code: one runs pages through `validate_places`, the other
 * prints messages with `debug_server_msg`. Many expected values leave fields unset, so the
 * defaults of the message structs are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "proto/read_server_msg.hpp"

namespace norv_net::proto {
namespace {

using M = ServerMsg;

// The alternative held by `want` decides the direction of the row: a message means the body has to
// parse, a string means it has to fail with exactly that text.
struct Case {
    std::string body;
    std::variant<ServerMsg, std::string> want;
};

// Runs one row. The ASSERTs return from this function only, so a bad row does not stop the
// caller's loop from trying the rest. They also guard the lines after them: `*got` is read only
// once parsing is known to have succeeded, and `got.error()` only once it is known to have failed.
void check(const Case& c) {
    SCOPED_TRACE(c.body);
    auto got = read_server_msg(c.body);
    if (const auto* msg = std::get_if<ServerMsg>(&c.want)) {
        // The streamed text is evaluated only when the assertion fails, so `got.error()` is not
        // touched on a successful parse.
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, *msg) << debug_server_msg(*got);
    } else {
        ASSERT_FALSE(got.ok()) << debug_server_msg(*got);
        EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
}

// These are the tags in the order the unknown-variant error prints them; a new or moved tag has to
// be changed here too.
const std::string kAllTags =
    "one of `thing`, `thing_gone`, `mod_page`, `challenge`, `welcome`, `street_denied`, `refused`, `joined`, "
    "`left`, `ping`, `pong`, `event`, `notice`, `started`, `stopped`, `bundle`, `world`, `impact`, `melee`, "
    "`look`, `died`, `respawned`, `object`, `removed`, `population`";

// This text and `kWorldValue` describe the same world and have to be changed together, since rows
// splice the text into a body and expect the value back.
const std::string kWorld = R"({"hour":12,"minute":30,"second":0,"ms_per_minute":2000,"weather":7,"ambient":true})";
// `second` is not set, so equality with `"second":0` rests on its default being 0. The weather
// segment and both densities are missing from the text as well and stay unset here.
const World kWorldValue{.hour = 12, .minute = 30, .ms_per_minute = 2000, .weather = 7, .ambient = true};

// Covers how the tag is found and how fields are read in both forms. In an object the tag may come
// after the fields, and unknown keys are skipped. In an array the tag comes first and is not
// counted in the reported length, so `["left"]` has length 0 and `["left",7,8]` has length 2. A
// repeated key is refused even when both values agree.
TEST(ReadServerMsg, TagTableAndSessionMessages) {
    M::Welcome welcome{.id = 3, .world = kWorldValue};
    // `full` starts from the minimal message and adds the optional parts, so one table can check a
    // body without them and one with them.
    M::Welcome full = welcome;
    full.players = {PlayerInfo{.id = 1, .name = "Ann", .key = "ab"}};
    full.resources = {ResourceRef{"chat", "00"}};
    full.street_session = 9;
    full.vehicle_looks = true;
    full.mod_v1 = 1;
    // The JSON row fills this field from the key `held_v2`, not from a key called `things`.
    full.things = false;
    // Errors about the tag, the outer shape or trailing text end in a position: in
    // `{"t":"left","id":7} x` the stray `x` is character 21. Errors inside a known message have no
    // position. A too short array reports the full field count, not the minimum: `welcome` passes
    // with four of its nine fields, yet with three the error says 9 elements. Null stands for a
    // missing `street_session` but is refused for `resources`, which can only be left out.
    const Case cases[] = {
        {R"({"t":"left","id":7})", M::Left{7}},
        {R"({"id":7,"t":"left"})", M::Left{7}},
        {R"(["left",7])", M::Left{7}},
        {R"({"t":"left","id":7,"name":"x"})", M::Left{7}},
        {R"({"t":"left"})", "missing field `id`"},
        {R"({"id":7})", "missing field `t` at line 1 column 8"},
        {"[]", "missing field `t` at line 1 column 2"},
        {R"({"t":"left","id":7,"id":8})", "duplicate field `id`"},
        {R"({"t":"left","t":"left","id":7})", "duplicate field `t` at line 1 column 15"},
        {R"({"t":"Left","id":7})", "unknown variant `Left`, expected " + kAllTags + " at line 1 column 11"},
        {R"({"t":4,"id":7})", "invalid type: integer `4`, expected variant identifier at line 1 column 6"},
        {"[8,7]", "invalid type: integer `8`, expected variant identifier at line 1 column 2"},
        {R"("left")", "invalid type: string \"left\", expected internally tagged enum ServerMsg at line 1 column 6"},
        {"7", "invalid type: integer `7`, expected internally tagged enum ServerMsg at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum ServerMsg at line 1 column 4"},
        {"null", "invalid type: null, expected internally tagged enum ServerMsg at line 1 column 4"},
        {R"(["left"])", "invalid length 0, expected struct variant ServerMsg::Left with 1 element"},
        {R"(["left",7,8])", "invalid length 2, expected 1 element in sequence"},
        {R"({"t":"left","id":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"t":"left","id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"left","id":7.0})", "invalid type: floating point `7.0`, expected u32"},
        {R"({"t":"left","id":7} x)", "trailing characters at line 1 column 21"},

        {R"({"t":"welcome","id":3,"players":[],"world":)" + kWorld + R"(,"objects":[]})", welcome},
        {R"(["welcome",3,[],)" + kWorld + ",[]]", welcome},
        {R"({"t":"welcome","id":3,"players":[{"id":1,"name":"Ann","key":"ab"}],"world":)" + kWorld +
             R"(,"objects":[],"resources":[{"name":"chat","hash":"00"}],"street_session":9,"vehicle_looks":true,)"
             R"("mod_v1":1,"held_v2":false})",
         full},
        {R"({"t":"welcome","id":3,"players":[],"world":)" + kWorld + R"(,"objects":[],"resources":null})",
         "invalid type: null, expected a sequence"},
        {R"({"t":"welcome","id":3,"players":[],"world":)" + kWorld + R"(,"objects":[],"street_session":null})",
         welcome},
        {R"({"t":"welcome","id":3,"players":[[1,"a","k"],[2,"b"]],"world":)" + kWorld + R"(,"objects":[]})",
         "invalid length 2, expected struct PlayerInfo with 4 elements"},
        {R"(["welcome",3,[],)" + kWorld + "]",
         "invalid length 3, expected struct variant ServerMsg::Welcome with 9 elements"},

        {R"({"t":"challenge","nonce":"ab"})", M::Challenge{"ab"}},
        {R"({"t":"challenge","nonce":"ab","fluxer_required":null})", M::Challenge{"ab"}},
        {R"(["challenge","ab",true])", M::Challenge{"ab", true}},
        {R"(["challenge"])", "invalid length 0, expected struct variant ServerMsg::Challenge with 2 elements"},

        {R"({"t":"event","name":"x","args":[1,"a",null,{"k":[true]}]})",
         M::Event{"x",
                  {JsonValue{std::uint64_t{1}}, JsonValue{"a"}, JsonValue{},
                   JsonValue{JsonValue::Object{{"k", JsonValue::Array{true}}}}}}},
        {R"({"t":"event","name":"x","args":{}})", "invalid type: map, expected a sequence"},
        {R"({"t":"event","name":"x"})", "missing field `args`"},

        {R"(["thing_gone",1,2])", M::ThingGone{1, 2}},
        {R"({"t":"thing_gone","id":1})", "missing field `rev`"},
        {R"({"t":"street_denied","request":5})", M::StreetDenied{5}},
        {R"({"t":"refused","reason":"the server is full"})", M::Refused{"the server is full"}},
        {R"({"t":"joined","player":[1,"Ann","ab","1234"]})", M::Joined{{1, "Ann", "ab", "1234"}}},
        {R"({"t":"joined","player":{"ID":1,"name":"Ann","key":"ab"}})", "missing field `id`"},
        {R"({"t":"joined","player":{"name":"Ann"}})", "missing field `id`"},
        {R"({"t":"joined","player":[1,"Ann","ab",null,5]})", "invalid length 5, expected 4 elements in sequence"},
        {R"({"t":"ping","from":1,"nonce":2})", M::Ping{1, 2}},
        {R"(["pong",1,18446744073709551615])", M::Pong{1, UINT64_MAX}},
        {R"({"t":"notice","text":"hi"})", M::Notice{"hi"}},
        {R"({"t":"started","resource":["chat","00"]})", M::Started{{"chat", "00"}}},
        {R"({"t":"started","resource":["chat"]})", "invalid length 1, expected struct ResourceRef with 2 elements"},
    };
    for (const auto& c : cases)
        check(c);
}

// Covers the world, population and bundle messages, with attention to ranges and to optional
// values. A world array needs its first six elements, and the last three may be missing, but the
// error for five elements still names nine. Only the width of the number limits an hour: 24
// passes, while 256 and -1 do not fit a u8.
TEST(ReadServerMsg, WorldAndResourceMessages) {
    // The densities sit on the two ends of the allowed range, 0 and 1, to show that both ends are
    // included; 1.0001 and -0.01 are the rows just outside.
    World densities = kWorldValue;
    densities.traffic = 0.0;
    densities.people = 1.0;
    World segment = kWorldValue;
    // Seven different numbers are used so that two swapped elements would show up as a mismatch.
    segment.weather_segment = WeatherSegment{1, 2, 3, 4, 5, 6, 7};
    // The array row for this bundle gives `ui.html` twice, first as `x` and then as `<b>`. The
    // later entry wins, because `files` is a map with free keys, unlike a struct, where a repeated
    // field is an error.
    const Bundle chat{.name = "chat", .hash = "ab", .scripts = {"a.lua"}, .files = {{"ui.html", "<b>"}}};
    // To reach `traffic` in the array form, the weather segment before it has to be filled with
    // null, as in `[12,30,0,2000,7,true,null,0,1]`. `population` follows the same idea: an object
    // may leave out `leader`, but `["population",0]` is refused as one element short, so a missing
    // leader is written `["population",null,0]`.
    const Case cases[] = {
        {R"({"t":"stopped","name":"chat","extra":1})", M::Stopped{"chat"}},
        {R"(["stopped","chat"])", M::Stopped{"chat"}},
        {R"({"t":"stopped"})", "missing field `name`"},
        {R"(["stopped"])", "invalid length 0, expected struct variant ServerMsg::Stopped with 1 element"},
        {R"(["stopped","a","b"])", "invalid length 2, expected 1 element in sequence"},

        {R"({"t":"world","world":)" + kWorld + "}", M::World{kWorldValue}},
        {R"(["world",[12,30,0,2000,7,true]])", M::World{kWorldValue}},
        {R"(["world",[12,30,0,2000,7,true,null,0,1]])", M::World{densities}},
        {R"(["world",[12,30,0,2000,7,true,[1,2,3,4,5,6,7]]])", M::World{segment}},
        {R"(["world",[12,30,0,2000,7,true,[1,2,3,4,5,6]]])",
         "invalid length 6, expected struct WeatherSegment with 7 elements"},
        {R"(["world",[12,30,0,2000,7]])", "invalid length 5, expected struct World with 9 elements"},
        {R"(["world",[24,30,0,2000,7,true,null,-0.0,0.5]])", M::World{World{.hour = 24,
                                                                            .minute = 30,
                                                                            .ms_per_minute = 2000,
                                                                            .weather = 7,
                                                                            .ambient = true,
                                                                            .traffic = -0.0,
                                                                            .people = 0.5}}},
        {R"(["world",[12,30,0,2000,7,true,null,2]])", "expected a number from 0 to 1"},
        {R"(["world",[12,30,0,2000,7,true,null,1.0001]])", "expected a number from 0 to 1"},
        {R"(["world",[12,30,0,2000,7,true,null,null,-0.01]])", "expected a number from 0 to 1"},
        {R"(["world",[12,30,0,2000,7,true,null,"0.5"]])", "invalid type: string \"0.5\", expected f64"},
        {R"(["world",[256,30,0,2000,7,true]])", "invalid value: integer `256`, expected u8"},
        {R"(["world",[-1,30,0,2000,7,true]])", "invalid value: integer `-1`, expected u8"},

        {R"({"t":"population","followers":3})", M::Population{std::nullopt, 3}},
        {R"({"t":"population","leader":null,"followers":3})", M::Population{std::nullopt, 3}},
        {R"(["population",null,0])", M::Population{std::nullopt, 0}},
        {R"(["population",4,0])", M::Population{4, 0}},
        {R"({"t":"population","leader":1})", "missing field `followers`"},
        {R"(["population",0])", "invalid length 1, expected struct variant ServerMsg::Population with 2 elements"},
        {R"({"t":"population","leader":-1,"followers":0})", "invalid value: integer `-1`, expected u32"},
        {R"({"t":"population","followers":4294967296})", "invalid value: integer `4294967296`, expected u32"},

        {R"({"t":"bundle","bundle":{"name":"chat","hash":"ab","scripts":["a.lua"],"files":{"ui.html":"<b>"}}})",
         M::Bundle{chat}},
        {R"({"t":"bundle","bundle":["chat","ab",["a.lua"],{"ui.html":"x","ui.html":"<b>"}]})", M::Bundle{chat}},
        {R"({"t":"bundle","bundle":["chat","ab",[],{},1]})", "invalid length 5, expected 4 elements in sequence"},
        {R"({"t":"bundle","bundle":{"name":"chat","hash":"ab","scripts":[1],"files":{}}})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases)
        check(c);
}

// Covers messages about players, objects and things, whose payloads nest structs, tuples and
// tagged choices. The object rows build on one small vehicle and one with the optional parts
// filled in, each compared as a whole, so a value landing in the wrong field fails the row.
TEST(ReadServerMsg, WorldMessages) {
    // The extra braces around `Player{2}` fill the wrapper that holds the chosen target; in JSON
    // the same choice is an object with one key, `{"player":2}`.
    const Impact hit{.target = {ImpactTarget::Player{2}}, .kind = ImpactKind::Push, .damage = 1, .at = {0, 0, 0}};
    // Only the required fields are set. The rest have to equal what the reader fills in when the
    // text leaves them out.
    NetObject car{.id = 5, .owner = 2, .kind = PedOrVehicle::Vehicle, .model = 9, .pos = {1, 2, 3}, .heading = 90};
    NetObject full = car;
    full.auto_place = true;
    full.tag = 4;
    // The types are spelled out because the two numbers differ in width. They match `[7,9]` in the
    // JSON row, and a tuple of any other length is refused.
    full.parked_source = std::pair<std::uint32_t, std::uint64_t>{7, 9};
    // The three numbers come from `[1,2,3]` in the array row; two elements there give an error
    // that names a tuple of size 3.
    full.street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{1, 2, 3};
    full.paint_epoch = 6;
    full.paint = VehiclePaint{1, {2, 3, 4, 5}};
    full.owner_epoch = 8;
    // `version`, `model`, `kit` and `preset` correspond to the four elements of `[1,9,0,0]`, in
    // that order.
    full.looks = VehicleLooks{.version = 1, .model = 9, .kit = 0, .preset = 0};
    // `auto_place` and everything after `heading` are left out here, which shows that those fields
    // may be missing. The array form cannot skip `auto_place` when more elements follow, so its
    // rows start with `false` or `true`.
    const std::string car_json = R"({"id":5,"owner":2,"kind":"vehicle","model":9,"pos":[1,2,3],"heading":90})";
    // Whether an array may stop early depends on the message: `["look",1,[2]]` may drop its last
    // element, but `["melee",3]` has to be written `["melee",3,null]`. An empty object array
    // reports length 1 instead of 0, because `auto_place` may be missing and the required `id`
    // after it is the first to fail. A null `tag` is refused although the key may be left out. A
    // thing's place is a map with exactly one key, so neither the bare string `"Loose"` nor a map
    // with two keys is accepted.
    const Case cases[] = {
        {R"({"t":"impact","from":3,"impact":{"target":{"player":2},"kind":"push","damage":1,"at":[0,0,0]}})",
         M::Impact{3, hit}},
        {R"({"t":"impact","impact":{"target":{"player":2},"kind":"push","damage":1,"at":[0,0,0]}})",
         "missing field `from`"},
        {R"(["impact",3])", "invalid length 1, expected struct variant ServerMsg::Impact with 2 elements"},
        {R"({"t":"melee","from":3})", M::Melee{3, std::nullopt}},
        {R"(["melee",3,null])", M::Melee{3, std::nullopt}},
        {R"({"t":"melee","target":3})", "missing field `from`"},
        {R"(["melee",3])", "invalid length 1, expected struct variant ServerMsg::Melee with 2 elements"},
        {R"({"t":"look","from":1,"items":[2]})", M::Look{1, {2}, std::nullopt}},
        {R"(["look",1,[2]])", M::Look{1, {2}, std::nullopt}},
        {R"(["look",1])", "invalid length 1, expected struct variant ServerMsg::Look with 3 elements"},
        {R"({"t":"died","from":1,"weapon":2})", "missing field `id`"},
        {R"(["died",1,null,2])", M::Died{1, std::nullopt, 2}},
        {R"({"t":"respawned"})", "missing field `id`"},
        {R"({"t":"respawned","id":4})", M::Respawned{4}},
        {R"({"t":"removed","object":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"(["removed",4])", M::Removed{4}},

        {R"({"t":"object","object":)" + car_json + "}", M::Object{car}},
        {R"(["object",[false,5,2,"vehicle",9,[1,2,3],90]])", M::Object{car}},
        {R"(["object",[true,5,2,"vehicle",9,[1,2,3],90,4,[7,9],[1,2,3],6,[1,[2,3,4,5]],8,[1,9,0,0]]])",
         M::Object{full}},
        {R"(["object",[]])", "invalid length 1, expected struct NetObject with 14 elements"},
        {R"(["object",[true,5,2,"vehicle",9,[1,2,3],90,4,null,null,null,null,0,null,0]])",
         "invalid length 15, expected 14 elements in sequence"},
        {R"({"t":"object","object":{"id":5,"owner":2,"kind":"vehicle","model":9,"pos":[1,2,3],"heading":90,"tag":null}})",
         "invalid type: null, expected u32"},
        {R"({"t":"object","object":{"id":5,"owner":2,"kind":"vehicle","model":9,"pos":[1,2],"heading":90}})",
         "invalid length 2, expected an array of length 3"},
        {R"(["object",[false,5,2,"vehicle",9,[1,2,3],90,0,[7]]])", "invalid length 1, expected a tuple of size 2"},
        {R"(["object",[false,5,2,"vehicle",9,[1,2,3],90,0,[7,9,1]]])",
         "invalid length 3, expected 2 elements in sequence"},
        {R"(["object",[false,5,2,"vehicle",9,[1,2,3],90,0,null,[1,2]]])",
         "invalid length 2, expected a tuple of size 3"},

        {R"(["thing",[1,2,[5,12,null,null],{"Loose":{"pos":[1,2,3],"moving":false,"seq":4}}]])",
         M::Thing{{1, 2, {5, 12}, {ThingPlace::Loose{{1, 2, 3}, false, 4}}}}},
        {R"(["thing",[1,2,[5,12,null,null],{"Loose":[[1,2,3],false,4]}]])",
         M::Thing{{1, 2, {5, 12}, {ThingPlace::Loose{{1, 2, 3}, false, 4}}}}},
        {R"(["thing",[1,2,[5,12,null,null],{"Attached":[3,"Right"]}]])",
         M::Thing{{1, 2, {5, 12}, {ThingPlace::Attached{3, HandSlot::Right}}}}},
        {R"(["thing",[1,2,[5,12,null,null],"Loose"]])", "invalid type: unit variant, expected struct variant"},
        {R"(["thing",[1,2,[5,12,null,null],{"Loose":[[1,2,3],false,4],"Attached":[3,"Left"]}]])",
         "invalid value: map, expected map with a single key"},
        {R"(["thing",[1,2,[5,12,null,null],{"Attached":[3]}]])",
         "invalid length 1, expected struct variant Place::Attached with 2 elements"},
        {R"(["thing",[1,2,[5,12,null,null],{"Held":[3]}]])", "unknown variant `Held`, expected `Attached` or `Loose`"},
        {R"(["thing",[1,2,[5,12,null,null]]])", "invalid length 3, expected struct SmallThing with 4 elements"},
    };
    for (const auto& c : cases)
        check(c);
}

// Covers reading pages of places. Unlike the other messages, a page and its records refuse unknown
// keys, so a sender that adds a field here breaks this reader, whereas an extra key beside `id` in
// `left` is skipped.
TEST(ReadServerMsg, AreaPages) {
    const Place place{.handle = "a", .generation = 1, .revision = 2, .pos = {1, 2, 3}, .radius = 5, .inside = true};
    // The same place as above in object form. The array row writes it as
    // `["a",1,2,[1,2,3],5,true]`, and both have to give an equal page.
    const std::string place_json =
        R"({"handle":"a","generation":1,"revision":2,"pos":[1,2,3],"radius":5,"inside":true})";
    // These rows stop at shape and types; the limits on radius, handle and count belong to
    // `validate_places`, which the next test covers. An empty record list is a valid page, but
    // leaving the list out of the array form is an error, because `records` has no default.
    const Case cases[] = {
        {R"({"t":"mod_page","page":{"epoch":1,"view":2,"seq":3,"records":[)" + place_json + "]}}",
         M::ModPage{{1, 2, 3, {place}}}},
        {R"(["mod_page",[1,2,3,[["a",1,2,[1,2,3],5,true]]]])", M::ModPage{{1, 2, 3, {place}}}},
        {R"(["mod_page",[1,2,3,[]]])", M::ModPage{{1, 2, 3, {}}}},
        {R"({"t":"mod_page","page":{"epoch":1,"view":2,"seq":3,"records":[],"x":1}})",
         "unknown field `x`, expected one of `epoch`, `view`, `seq`, `records`"},
        {R"(["mod_page",[1,2,3,[{"handle":"a","generation":1,"revision":2,"pos":[1,2,3],"radius":5,"inside":true,)"
         R"("extra":null}]]])",
         "unknown field `extra`, expected one of `handle`, `generation`, `revision`, `pos`, `radius`, `inside`"},
        {R"({"t":"mod_page","page":{"epoch":1,"view":2,"records":[]}})", "missing field `seq`"},
        {R"({"t":"mod_page","page":{"epoch":1,"epoch":1,"view":2,"seq":3,"records":[]}})", "duplicate field `epoch`"},
        {R"(["mod_page",[1,2,3]])", "invalid length 3, expected struct Page with 4 elements"},
        {R"(["mod_page",7])", "invalid type: integer `7`, expected struct Page"},
        {R"(["mod_page",[1,2,3,[7]]])", "invalid type: integer `7`, expected struct Place"},
    };
    for (const auto& c : cases)
        check(c);
}

// Starts from a page that passes and changes one thing per row, so a refused page points at a
// single rule. Limits are tried on both sides: 64 places pass and 65 fail, a handle of 160
// characters passes and one of 161 fails, and a radius passes at 0.5 and 100 but not at 0.49 or
// 100.01.
TEST(ReadServerMsg, PagesAreValidatedBeforeUse) {
    // Builds a place that satisfies the rules: generation and revision are at least 1 and the
    // radius lies between 0.5 and 100. If these defaults ever broke a rule, rows that expect
    // `false` would pass for the wrong reason.
    auto place = [](std::string handle) {
        return Place{.handle = std::move(handle), .generation = 1, .revision = 1, .pos = {0, 0, 0}, .radius = 1};
    };
    // Builds a page of `n` valid places. The handles `p0`, `p1` and so on have to differ,
    // otherwise the row with 65 places would be refused for duplicates and not for its size.
    auto page_of = [&](std::size_t n) {
        Page p{1, 1, 1, {}};
        for (std::size_t i = 0; i < n; ++i)
            p.records.push_back(place("p" + std::to_string(i)));
        return p;
    };
    // Applies one change to a fresh page with a single place, so rows cannot influence each other.
    // A change may write to `records[0]` because that record exists.
    auto with = [&](auto change) {
        Page p = page_of(1);
        change(p);
        return p;
    };
    // Comparisons with NaN are false, so a check written as "below the minimum or above the
    // maximum" would let it through. The NaN rows require the limits to be tested in a way that
    // refuses it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The label is carried along because a page has no short text of its own to identify a failing
    // row. Near 100000 a float moves in steps of 1/128, so `100'000.01f` is really 100000.0078125,
    // which still lies above the limit and makes a valid outside case.
    const struct {
        const char* what;
        Page page;
        bool want;
    } cases[] = {
        {"64 places", page_of(64), true},
        {"65 places", page_of(65), false},
        {"no place", page_of(0), true},
        {"radius 0.5", with([](Page& p) { p.records[0].radius = 0.5f; }), true},
        {"radius 100", with([](Page& p) { p.records[0].radius = 100; }), true},
        {"radius 0.49", with([](Page& p) { p.records[0].radius = 0.49f; }), false},
        {"radius 100.01", with([](Page& p) { p.records[0].radius = 100.01f; }), false},
        {"radius NaN", with([&](Page& p) { p.records[0].radius = nan; }), false},
        {"x 100000", with([](Page& p) { p.records[0].pos[0] = 100'000; }), true},
        {"z -100000", with([](Page& p) { p.records[0].pos[2] = -100'000; }), true},
        {"y 100000.01", with([](Page& p) { p.records[0].pos[1] = 100'000.01f; }), false},
        {"y infinite", with([&](Page& p) { p.records[0].pos[1] = inf; }), false},
        {"y NaN", with([&](Page& p) { p.records[0].pos[1] = nan; }), false},
        {"handle of 160", with([](Page& p) { p.records[0].handle = std::string(160, 'a'); }), true},
        {"handle of 161", with([](Page& p) { p.records[0].handle = std::string(161, 'a'); }), false},
        {"empty handle", with([](Page& p) { p.records[0].handle = ""; }), false},
        {"handle with a blank", with([](Page& p) { p.records[0].handle = "a b"; }), false},
        {"handle with a full stop", with([](Page& p) { p.records[0].handle = "a.b"; }), false},
        {"handle with a letter outside ASCII", with([](Page& p) { p.records[0].handle = "\xc3\xa9"; }), false},
        {"mixed handle", with([](Page& p) { p.records[0].handle = "Az09-:_"; }), true},
        {"handles differing in case", with([&](Page& p) {
             // Handles are compared with case kept, so `ab` and `AB` count as two places.
             p.records = {place("ab"), place("AB")};
         }),
         true},
        {"equal handles", with([&](Page& p) {
             // Both places are valid on their own; only the repeated handle makes the page fail.
             p.records = {place("ab"), place("ab")};
         }),
         false},
        {"generation 0", with([](Page& p) { p.records[0].generation = 0; }), false},
        {"revision 0", with([](Page& p) { p.records[0].revision = 0; }), false},
        {"epoch 0", with([](Page& p) { p.epoch = 0; }), false},
        {"view 0", with([](Page& p) { p.view = 0; }), false},
        {"seq 0", with([](Page& p) { p.seq = 0; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validate_places(c.page, true), c.want);
    }
    // The same one-place page passes when the second argument is true, so this refusal comes from
    // that argument alone.
    EXPECT_FALSE(validate_places(page_of(1), false));
}

// Covers the two readers that take a bare struct without a tag. Their errors carry a position even
// for field problems, unlike the same problems inside a tagged message. An extra array element is
// also reported differently: here it is trailing characters at that element, there an invalid
// length.
TEST(ReadServerMsg, BundleFramesAndThingMotions) {
    // Scripts and files stay empty, matching `[]` and `{}` in the texts.
    const Bundle empty{.name = "chat", .hash = "ab"};
    // Reading stops at the first problem: `{"name":"chat","name":"x"` has no closing brace, yet
    // the error is the duplicate at column 21, where the second key ends. The fifth element in
    // `["chat","ab",[],{},1]` is reported at column 20, its own place. Blanks around the value are
    // accepted, but anything else after it is not.
    const struct {
        std::string text;
        std::variant<Bundle, std::string> want;
    } bundles[] = {
        {R"({"name":"chat","hash":"ab","scripts":[],"files":{}})", empty},
        {R"({"name":"chat","hash":"ab","scripts":[],"files":{},"size":{"a":[1]}})", empty},
        {R"(["chat","ab",[],{}])", empty},
        {R"( ["chat","ab",[],{}] )", empty},
        {R"(["chat","ab",[]])", "invalid length 3, expected struct Bundle with 4 elements at line 1 column 16"},
        {R"({"name":"chat","hash":"ab","scripts":[]})", "missing field `files` at line 1 column 40"},
        {R"({"name":"chat","hash":"ab","scripts":[],"files":[]})",
         "invalid type: sequence, expected a map at line 1 column 50"},
        {R"({"name":"chat","hash":"ab","scripts":[],"files":{"a":"1","a":"2"}})",
         Bundle{.name = "chat", .hash = "ab", .files = {{"a", "2"}}}},
        {R"({"name":"chat","hash":"ab","scripts":[3],"files":{}})",
         "invalid type: integer `3`, expected a string at line 1 column 40"},
        {R"(["chat","ab",[],{},1])", "trailing characters at line 1 column 20"},
        {R"("chat")", "invalid type: string \"chat\", expected struct Bundle at line 1 column 6"},
        {R"({"name":"chat","name":"x")", "duplicate field `name` at line 1 column 21"},
        {R"({"name":1,)", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"(["chat","ab",[],{}] x)", "trailing characters at line 1 column 21"},
    };
    for (const auto& c : bundles) {
        SCOPED_TRACE(c.text);
        auto got = read_bundle(c.text);
        if (const auto* b = std::get_if<Bundle>(&c.want)) {
            // Here the ASSERT ends the whole test, so a failing bundle row also keeps the motion
            // rows below from running.
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *b);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), std::get<std::string>(c.want));
        }
    }
    // `id` is read as a u64 and `seq` as a u32, so 4294967296 is one too large for `seq`. A number
    // with a fraction part is refused for an integer even when it is whole, as in `1.0`. A
    // position of two numbers fails at the closing bracket, column 35, where the missing third
    // number is noticed.
    const struct {
        std::string text;
        std::variant<ThingMotion, std::string> want;
    } motions[] = {
        {R"({"id":1,"rev":2,"seq":3,"pos":[0,0,1.5]})", ThingMotion{1, 2, 3, {0, 0, 1.5}}},
        {R"([1,2,3,[0,0,1.5]])", ThingMotion{1, 2, 3, {0, 0, 1.5}}},
        {R"({"id":1,"rev":2,"seq":4294967296,"pos":[0,0,1.5]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
        {R"({"id":1,"rev":2,"seq":3,"pos":[0,0]})",
         "invalid length 2, expected an array of length 3 at line 1 column 35"},
        {R"([1,2,3,[0,0,0],9])", "trailing characters at line 1 column 16"},
        {R"({"id":1,"id":1,"rev":2,"seq":3,"pos":[0,0,0]})", "duplicate field `id` at line 1 column 12"},
        {R"({"id":1.0,"rev":2,"seq":3,"pos":[0,0,0]})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
        {R"([1,2])", "invalid length 2, expected struct ThingMotion with 4 elements at line 1 column 5"},
    };
    for (const auto& c : motions) {
        SCOPED_TRACE(c.text);
        auto got = read_thing_motion(c.text);
        if (const auto* m = std::get_if<ThingMotion>(&c.want)) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *m);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), std::get<std::string>(c.want));
        }
    }
}

// Pins the printed form: optional values appear as `None` or `Some(...)`, a density keeps its
// wrapper as `Some(Density(0.5))`, and whole floating point values keep a decimal, as in `0.0`.
// Unset fields are printed too, so a new field in one of these structs changes the expected text.
TEST(ReadServerMsg, ReadableForm) {
    World w = kWorldValue;
    w.traffic = 0.5;
    M::Welcome welcome{.id = 3, .world = w};
    welcome.things = true;
    const struct {
        ServerMsg msg;
        std::string want;
    } cases[] = {
        {M::Left{7}, "Left { id: 7 }"},
        {welcome,
         "Welcome { id: 3, players: [], world: World { hour: 12, minute: 30, second: 0, ms_per_minute: 2000, "
         "weather: 7, ambient: true, weather_segment: None, traffic: Some(Density(0.5)), people: None }, "
         "objects: [], resources: [], street_session: None, vehicle_looks: None, mod_v1: None, things: Some(true) }"},
        {M::Refused{"the server is full"}, "Refused { reason: \"the server is full\" }"},
        {M::Thing{{1, 2, {5, 12}, {ThingPlace::Attached{3, HandSlot::Right}}}},
         "Thing { item: SmallThing { id: 1, rev: 2, prop: Prop { model: 5, bone: 12, offset: None, rotation: None }, "
         "place: Attached { holder: 3, slot: Right } } }"},
        {M::Object{NetObject{.id = 5, .parked_source = std::pair<std::uint32_t, std::uint64_t>{7, 9}}},
         "Object { object: NetObject { auto_place: false, id: 5, owner: 0, kind: Vehicle, model: 0, "
         "pos: [0.0, 0.0, 0.0], heading: 0.0, tag: 0, parked_source: Some((7, 9)), street: None, paint_epoch: None, "
         "paint: None, owner_epoch: 0, looks: None } }"},
    };
    // EXPECT lets later rows run after a mismatch, and its report shows both texts, so no extra
    // trace is needed.
    for (const auto& c : cases)
        EXPECT_EQ(debug_server_msg(c.msg), c.want);
}

}  // namespace
}  // namespace norv_net::proto
