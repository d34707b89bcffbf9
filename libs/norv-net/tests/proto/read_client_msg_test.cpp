/*
 * Reads message bodies with read_client_msg and compares the outcome with the message expected or
 * with the text of the refusal. A body is a JSON object whose key t names the message, or an array
 * that starts with that name and goes on with the fields in a fixed order. Tables of bodies go
 * through one check function, first for the rules of reading, then for the messages by group.
 * Other tests cover how much a refusal shows, how decode_body turns it into a NetError,
 * unit_number, and debug_client_msg, whose text check also prints on failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "proto/frame.hpp"
#include "proto/read.hpp"
#include "proto/read_client_msg.hpp"

namespace norv_net::proto {
namespace {

using M = ClientMsg;
using Want = std::variant<ClientMsg, std::string>;

// A ClientMsg in want means the body must read as that message; a string is the complete refusal
// text, not just its start.
struct Case {
    std::string body;
    Want want;
};

// An ASSERT in a void helper returns from the helper alone, so a failing body does not stop the
// rest of its table. The ASSERTs come first so that *got and error() are used just when the
// outcome has them.
void check(const Case& c) {
    SCOPED_TRACE(c.body);
    auto got = read_client_msg(c.body);
    if (const auto* msg = std::get_if<ClientMsg>(&c.want)) {
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, *msg) << debug_client_msg(*got);
    } else {
        ASSERT_FALSE(got.ok()) << debug_client_msg(*got);
        EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
}

// Builds a ping that is depth levels deep: the outer object is level one, and depth - 1 arrays
// follow. For 128 the text before the arrays takes 37 characters, so the 127th bracket stands at
// column 164, where the refusal is expected; 127 levels still pass.
std::string nested(int depth) {
    std::string s = R"({"t":"ping","to":1,"nonce":2,"extra":)";
    for (int i = 1; i < depth; ++i)
        s += '[';
    for (int i = 1; i < depth; ++i)
        s += ']';
    return s + "}";
}

// Compared as part of whole refusal texts, so a new tag has to be added here too, at the same
// place as in the reader's list.
const std::string kAllTags =
    "one of `things`, `hello`, `proof`, `ping`, `pong`, `event`, `command`, `fetch`, `impact`, `melee`, `look`, "
    "`died`, `respawned`, `spawn`, `share`, `take`, `enroll_street`, `vehicle_paint`, `vehicle_looks`, `remove`, "
    "`bye`, `away`";

// Faults of the tag and of the JSON syntax carry a line and column, while faults of the payload
// fields come without them. A doubled t is refused at column 15, where the second key ends; a
// doubled to has no position.
TEST(ReadClientMsg, ReadingRules) {
    const M::Ping ping{.to = 1, .nonce = 2};
    // Lengths of the array form leave out the tag, so ["ping",1] has length 1 of 2. Unknown keys
    // are skipped in an object, but surplus elements refuse an array, as away shows. 4294967296 is
    // an integer past u32 and so an invalid value; 18446744073709551616 is one past the u64 range,
    // is read as floating point and is refused by type. 1.0 and 1e2 are floating point too and do
    // not pass as integers.
    const Case cases[] = {
        {R"({"t":"ping","to":1,"nonce":2})", ping},
        {R"({"nonce":2,"to":1,"t":"ping"})", ping},
        {R"(["ping",1,2])", ping},
        {R"({"t":"ping","to":1,"nonce":2,"extra":[{"deep":null}]})", ping},
        {R"({"\u0074":"ping","to":1,"nonce":2})", ping},
        {R"({"t":"ping","to":1,"to":1,"nonce":2})", "duplicate field `to`"},
        {R"({"t":"ping","t":"ping","to":1,"nonce":2})", "duplicate field `t` at line 1 column 15"},
        {R"({"to":1,"nonce":2})", "missing field `t` at line 1 column 18"},
        {"[]", "missing field `t` at line 1 column 2"},
        {R"({"t":"Ping","to":1,"nonce":2})", "unknown variant `Ping`, expected " + kAllTags + " at line 1 column 11"},
        {R"({"t":" ping"})", "unknown variant ` ping`, expected " + kAllTags + " at line 1 column 12"},
        {R"({"t":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 6"},
        {"[3]", "invalid type: integer `3`, expected variant identifier at line 1 column 2"},
        {R"({"t":["ping"]})", "invalid type: sequence, expected variant identifier at line 1 column 5"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ClientMsg at line 1 column 6"},
        {"7", "invalid type: integer `7`, expected internally tagged enum ClientMsg at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum ClientMsg at line 1 column 4"},
        {"null", "invalid type: null, expected internally tagged enum ClientMsg at line 1 column 4"},
        {R"(["ping",1])", "invalid length 1, expected struct variant ClientMsg::Ping with 2 elements"},
        {R"(["ping",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"t":"away","anything":1})", M::Away{}},
        {R"(["away",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"t":"ping","to":-1,"nonce":2})", "invalid value: integer `-1`, expected u32"},
        {R"({"t":"ping","to":4294967296,"nonce":2})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"ping","to":1.0,"nonce":2})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"t":"ping","to":1e2,"nonce":2})", "invalid type: floating point `100.0`, expected u32"},
        {R"({"t":"ping","to":"1","nonce":2})", "invalid type: string \"1\", expected u32"},
        {R"({"t":"ping","to":null,"nonce":2})", "invalid type: null, expected u32"},
        {R"({"t":"ping","to":1,"nonce":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"t":"ping","to":1,"nonce":2}x)", "trailing characters at line 1 column 30"},
        {"{\"t\":\"ping\",\"to\":1,\"nonce\":2}  \n", ping},
        {nested(127), ping},
        {nested(128), "recursion limit exceeded at line 1 column 164"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // A fault of the tag comes before a fault of the syntax after it,
        // and what follows the document, a fault of its syntax, before a fault of the payload.
        {R"({"t":"Ping",)", "unknown variant `Ping`, expected " + kAllTags + " at line 1 column 11"},
        {R"({"t":"ping","t":)", "duplicate field `t` at line 1 column 15"},
        {R"({"t":"ping"} x)", "trailing characters at line 1 column 14"},
        {R"({"t":"ping","to":-1,"nonce":2}x)", "trailing characters at line 1 column 31"},
        {R"(["ping",-1,2] x)", "trailing characters at line 1 column 15"},
        {R"({"to":1,"nonce":2,"t":"ping")", "EOF while parsing an object at line 1 column 28"},
        {R"({"to":"x",)", "EOF while parsing a value at line 1 column 10"},
    };
    for (const auto& c : cases)
        check(c);
}

// A peer's own bytes in a refusal are escaped and cut: a huge tag makes no huge, raw log line.
TEST(ReadClientMsg, RefusalsShowLittleOfThePeersText) {
    std::string tag = R"(\u001b]0;owned\u0007)" + std::string(200'000, 'a');
    // The text comes in by two ways: as an unknown tag, and as a string where the number for to
    // belongs.
    for (std::string body : {R"({"t":")" + tag + R"("})", R"({"t":"ping","to":")" + tag + R"(","nonce":1})"}) {
        auto got = read_client_msg(body);
        ASSERT_FALSE(got.ok());
        // The limit covers the whole refusal, which for the unknown tag includes the list of known
        // tags.
        EXPECT_LT(got.error().size(), 1000u);
        EXPECT_EQ(got.error().find('\x1b'), std::string::npos) << got.error();
        EXPECT_NE(got.error().find("\\u{1b}]0;owned\\u{7}aaa"), std::string::npos) << got.error();
    }
}

TEST(ReadClientMsg, RefusalEndsTheFrameAsAMessageError) {
    // The body lacks key, so the reader refuses it; decode_body must hand that text on as a
    // Message error, and to_string puts the prefix before it.
    auto item = decode_body<ClientMsg>(read_client_msg, bytes_of(R"({"t":"hello","name":"Ann","version":11})"));
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().kind, NetError::Kind::Message);
    EXPECT_EQ(item.error().to_string(), "message: missing field `key`");
    // An empty body takes the same way and ends as a refusal at column 0.
    auto empty = decode_body<ClientMsg>(read_client_msg, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().to_string(), "message: EOF while parsing a value at line 1 column 0");
}

// Both ends, 0 and 1, are accepted, and integers as well as fractions come out as a double. A
// number outside the range gets the range text, a string the type text.
TEST(ReadClientMsg, UnitNumber) {
    struct Num {
        JsonValue v;
        Result<double> want;
    } cases[] = {
        {JsonValue{std::uint64_t{1}}, 1.0},
        {JsonValue{std::uint64_t{0}}, 0.0},
        {JsonValue{0.5}, 0.5},
        {JsonValue{1.0000001}, Err{std::string("expected a number from 0 to 1")}},
        {JsonValue{std::int64_t{-1}}, Err{std::string("expected a number from 0 to 1")}},
        {JsonValue{"1"}, Err{std::string("invalid type: string \"1\", expected f64")}},
    };
    for (const auto& c : cases) {
        auto got = unit_number(c.v);
        // Both sides must agree here before the branches below read a value or an error from them.
        ASSERT_EQ(got.ok(), c.want.ok());
        if (got.ok())
            EXPECT_EQ(*got, *c.want);
        else
            EXPECT_EQ(got.error(), c.want.error());
    }
}

// An array may end early when the fields left off are optional, so hello is read from three values
// and proof from one, while ["hello","Ann"] lacks required ones. In proof, connection_signature
// may be absent but not null, whereas a null fluxer reads as absent. A bye with code 0 is a
// different message from one without a code.
TEST(ReadClientMsg, SessionMessages) {
    const M::Hello ann{.name = "Ann", .key = "ab", .version = 11};
    M::Hello full = ann;
    full.build = 7;
    full.outfits = true;
    // false is a given value and must stay apart from unset, which is what a null or an absent key
    // gives.
    full.street = false;
    full.mod_v1 = 1;
    // In the object form this field goes under the key held_v2. A key things is skipped there as
    // unknown, so a hello with "things":true still equals ann. In the array form it is the eighth
    // value after the tag, behind mod_v1.
    full.things = true;
    // A pass may arrive as an object or as the array ["d","s"], and both must give this value.
    full.fluxer = Pass{.data = "d", .signature = "s"};
    M::Hello held = ann;
    held.things = true;
    // The action of things is a map with exactly one key, the kind of action, whose fields come by
    // name or in order as an array; an empty map and a map of two are refused alike. A slot is
    // written "Left" or {"Right":null}, and a 1 in place of that null is refused. Variant names
    // are case-sensitive, so take and left are unknown. A position that is too short and one that
    // is too long get different texts.
    const Case cases[] = {
        {R"({"t":"hello","name":"Ann","key":"ab","version":11})", ann},
        {R"(["hello","Ann","ab",11])", ann},
        {R"(["hello","Ann","ab",11,null,null])", ann},
        {R"({"t":"hello","name":"Ann","key":"ab","version":11,"build":null,"held_v2":true})", held},
        {R"({"t":"hello","name":"Ann","key":"ab","version":11,"things":true})", ann},
        {R"(["hello","Ann","ab",11,7,true,false,1,true,{"data":"d","signature":"s"}])", full},
        {R"({"t":"hello","name":"Ann","key":"ab","version":11,"build":7,"outfits":true,"street":false,"mod_v1":1,)"
         R"("held_v2":true,"fluxer":["d","s"]})",
         full},
        {R"({"t":"hello","name":"Ann","version":11})", "missing field `key`"},
        {R"(["hello","Ann"])", "invalid length 1, expected struct variant ClientMsg::Hello with 9 elements"},
        {R"({"t":"hello","name":"Ann","key":"ab","version":-11})", "invalid value: integer `-11`, expected u32"},
        {R"({"t":"hello","name":"Ann","key":"ab","version":11.0})",
         "invalid type: floating point `11.0`, expected u32"},
        {R"(["hello","Ann","ab",11,null,null,null,null,null,null,null,null])",
         "invalid length 11, expected 9 elements in sequence"},
        {R"({"t":"hello","name":"Ann","key":"ab","version":11,"fluxer":{"data":"d"}})", "missing field `signature`"},
        {R"({"t":"hello","name":"Ann","key":"ab","version":11,"fluxer":"x"})",
         "invalid type: string \"x\", expected struct Pass"},
        {R"({"t":"Hello","name":"Ann","key":"ab","version":11})",
         "unknown variant `Hello`, expected " + kAllTags + " at line 1 column 12"},

        {R"({"t":"proof","signature":"s"})", M::Proof{.signature = "s"}},
        {R"({"t":"proof","signature":"s","connection_signature":null})", "invalid type: null, expected a string"},
        {R"({"t":"proof","signature":"s","fluxer":null})", M::Proof{.signature = "s"}},
        {R"(["proof","s"])", M::Proof{.signature = "s"}},
        {R"(["proof","s","c"])", M::Proof{.signature = "s", .connection_signature = "c"}},
        {R"(["proof","s",null])", "invalid type: null, expected a string"},
        {R"(["proof"])", "invalid length 0, expected struct variant ClientMsg::Proof with 3 elements"},

        {R"({"t":"ping","to":3,"nonce":18446744073709551615})", M::Ping{.to = 3, .nonce = UINT64_MAX}},
        {R"({"t":"ping","to":3,"nonce":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"t":"pong","to":3,"nonce":4})", M::Pong{.to = 3, .nonce = 4}},
        {R"(["pong",3,4])", M::Pong{.to = 3, .nonce = 4}},
        {R"({"t":"pong","nonce":4})", "missing field `to`"},

        {R"({"t":"event","name":"chat","args":[]})", M::Event{.name = "chat"}},
        {R"(["event","chat",[1,-2,0.5,"a",null,{"k":[true]}]])",
         M::Event{.name = "chat",
                  .args = {JsonValue{std::uint64_t{1}}, JsonValue{std::int64_t{-2}}, JsonValue{0.5}, JsonValue{"a"},
                           JsonValue{}, JsonValue{JsonValue::Object{{"k", JsonValue::Array{true}}}}}}},
        {R"({"t":"event","name":"chat"})", "missing field `args`"},
        {R"({"t":"event","name":"chat","args":{}})", "invalid type: map, expected a sequence"},
        {R"({"t":"event","name":"chat","args":null})", "invalid type: null, expected a sequence"},
        {R"({"t":"event","name":"chat","args":"a"})", "invalid type: string \"a\", expected a sequence"},

        {R"({"t":"command","line":"/kick 3"})", M::Command{.line = "/kick 3"}},
        {R"(["command"])", "invalid length 0, expected struct variant ClientMsg::Command with 1 element"},
        {R"({"t":"fetch","name":"chat"})", M::Fetch{.name = "chat"}},
        {R"({"t":"fetch","name":1})", "invalid type: integer `1`, expected a string"},

        {R"({"t":"bye"})", M::Bye{}},
        {R"(["bye"])", M::Bye{}},
        {R"({"t":"bye","code":0})", M::Bye{.code = 0}},
        {R"(["bye",null])", M::Bye{}},
        {R"(["bye",1,2])", "invalid length 2, expected 1 element in sequence"},
        {R"({"t":"respawned"})", M::Respawned{}},
        {R"({"t":"respawned","x":1})", M::Respawned{}},
        {R"(["respawned"])", M::Respawned{}},
        {R"(["respawned",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["away"])", M::Away{}},

        {R"({"t":"things","action":{"Take":{"id":5,"rev":2,"slot":"Left"}}})",
         M::Things{{ThingAction::Take{.id = 5, .rev = 2, .slot = HandSlot::Left}}}},
        {R"({"t":"things","action":{"Take":[5,2,{"Right":null}]}})",
         M::Things{{ThingAction::Take{.id = 5, .rev = 2, .slot = HandSlot::Right}}}},
        {R"({"t":"things","action":{"Drop":{"id":1,"rev":2,"pos":[0,0,0]}}})",
         M::Things{{ThingAction::Drop{.id = 1, .rev = 2}}}},
        {R"({"t":"things","action":{"Drop":[1,2,[0,0,0]]}})", M::Things{{ThingAction::Drop{.id = 1, .rev = 2}}}},
        {R"(["things",{"Rest":[1,2,[1,2.5,3]]}])",
         M::Things{{ThingAction::Rest{.id = 1, .rev = 2, .pos = {1, 2.5, 3}}}}},
        {R"(["things",{"Stow":{"id":1,"rev":2}}])", M::Things{{ThingAction::Stow{.id = 1, .rev = 2}}}},
        {R"(["things",{"Make":{"prop":[5,12,null,null],"slot":"Right"}}])",
         M::Things{{ThingAction::Make{.prop = Prop{.model = 5, .bone = 12}, .slot = HandSlot::Right}}}},
        {R"({"t":"things","action":"Take"})", "invalid type: unit variant, expected struct variant"},
        {R"({"t":"things","action":{"Throw":{}}})",
         "unknown variant `Throw`, expected one of `Make`, `Stow`, `Take`, `Drop`, `Rest`"},
        {R"({"t":"things","action":{"Stow":{"id":1}}})", "missing field `rev`"},
        {R"({"t":"things","action":{"take":{"id":1,"rev":1,"slot":"Left"}}})",
         "unknown variant `take`, expected one of `Make`, `Stow`, `Take`, `Drop`, `Rest`"},
        {R"({"t":"things","action":{}})", "invalid value: map, expected map with a single key"},
        {R"({"t":"things","action":{"Stow":[1,2],"Take":[1,2,"Left"]}})",
         "invalid value: map, expected map with a single key"},
        {R"({"t":"things","action":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"t":"things","action":{"Stow":5}})",
         "invalid type: integer `5`, expected struct variant ThingAction::Stow"},
        {R"({"t":"things","action":{"Stow":[1]}})",
         "invalid length 1, expected struct variant ThingAction::Stow with 2 elements"},
        {R"({"t":"things","action":{"Drop":{"id":1,"rev":1,"pos":[1,2]}}})",
         "invalid length 2, expected an array of length 3"},
        {R"({"t":"things","action":{"Drop":{"id":1,"rev":1,"pos":[1,2,3,4]}}})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"t":"things","action":{"Drop":{"id":1,"rev":1,"pos":{"x":1,"y":2,"z":3}}}})",
         "invalid type: map, expected an array of length 3"},
        {R"({"t":"things","action":{"Take":{"id":1,"rev":1,"slot":"left"}}})",
         "unknown variant `left`, expected `Left` or `Right`"},
        {R"({"t":"things","action":{"Take":{"id":1,"rev":1,"slot":{"Left":1}}}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"t":"things","action":{"Stow":{"id":1,"rev":2}},"action":{"Stow":{"id":1,"rev":2}}})",
         "duplicate field `action`"},
    };
    for (const auto& c : cases)
        check(c);
}

// The target of melee and the killer of died may be absent from an object but need their place in
// an array: ["melee"] and ["died",5] are refused, ["melee",null] is accepted. The auto_place of
// spawn may be left off in both forms, but a null for it is refused.
TEST(ReadClientMsg, WorldMessages) {
    // Leaves weapon, bone, impulse and ragdoll at their defaults. The array form has to spell out
    // 0 and -1 to get to the position, which comes after weapon and bone, and may stop there.
    const Impact hit{.target = {ImpactTarget::Object{7}}, .kind = ImpactKind::Bullet, .damage = 10, .at = {1, 2, 3}};
    // The array [1,2,3,4] fills version, model, kit and preset in that order; the fields after
    // them keep their defaults.
    const VehicleLooks looks{.version = 1, .model = 2, .kit = 3, .preset = 4};
    // A heading is held as a float, so 1e39 and -3.5e38, both beyond the largest float of about
    // 3.4e38, are read as infinities and not refused. A heading that comes from a message can
    // therefore be infinite.
    const float inf = std::numeric_limits<float>::infinity();
    // Keys are matched by exact case: Kind is skipped as unknown and kind decides, while OBJECT
    // leaves object missing. Object numbers use the full u32 range, so 4294967295 is read and
    // 4294967296 is refused. Fixed lengths must be met: two numbers for a position, or three paint
    // slots where four belong, are refused. An unknown key is skipped together with its nested
    // value, as extra in remove shows.
    const Case cases[] = {
        {R"({"t":"impact","impact":{"target":{"object":7},"kind":"bullet","damage":10,"at":[1,2,3]}})", M::Impact{hit}},
        {R"(["impact",[{"object":7},"bullet",10,0,-1,[1,2,3]]])", M::Impact{hit}},
        {R"(["impact"])", "invalid length 0, expected struct variant ClientMsg::Impact with 1 element"},
        {R"({"t":"impact","impact":null})", "invalid type: null, expected struct Impact"},

        {R"({"t":"melee"})", M::Melee{}},
        {R"(["melee",null])", M::Melee{}},
        {R"(["melee",4])", M::Melee{.target = 4}},
        {R"(["melee"])", "invalid length 0, expected struct variant ClientMsg::Melee with 1 element"},

        {R"({"t":"look","items":[]})", M::Look{}},
        {R"(["look",[1,2]])", M::Look{.items = {1, 2}}},
        {R"(["look",[1],{"model":5,"pairs":[[1,2]]}])",
         M::Look{.items = {1}, .variants = LookVariants{.model = 5, .pairs = {{1, 2}}}}},
        {R"({"t":"look","items":[],"variants":null})", M::Look{}},
        {R"({"t":"look"})", "missing field `items`"},
        {R"({"t":"look","items":[-1]})", "invalid value: integer `-1`, expected u32"},

        {R"({"t":"died","weapon":5})", M::Died{.weapon = 5}},
        {R"(["died",3,5])", M::Died{.killer = 3, .weapon = 5}},
        {R"(["died",5])", "invalid length 1, expected struct variant ClientMsg::Died with 2 elements"},
        {R"({"t":"died","killer":1})", "missing field `weapon`"},
        {R"({"t":"died","weapon":-5})", "invalid value: integer `-5`, expected u64"},

        {R"({"t":"spawn","kind":"vehicle","model":9,"pos":[1,2,3],"heading":90})",
         M::Spawn{.kind = PedOrVehicle::Vehicle, .model = 9, .pos = {1, 2, 3}, .heading = 90}},
        {R"(["spawn","ped",9,[1,2,3],1e39,true])",
         M::Spawn{.kind = PedOrVehicle::Ped, .model = 9, .pos = {1, 2, 3}, .heading = inf, .auto_place = true}},
        {R"(["spawn","ped",9,[1,2,3],-3.5e38])",
         M::Spawn{.kind = PedOrVehicle::Ped, .model = 9, .pos = {1, 2, 3}, .heading = -inf}},
        {R"({"t":"spawn","kind":"vehicle","model":9,"pos":[1,2,3],"heading":0,"auto_place":null})",
         "invalid type: null, expected a boolean"},
        {R"({"t":"spawn","kind":"Vehicle","model":9,"pos":[1,2,3],"heading":0})",
         "unknown variant `Vehicle`, expected `vehicle` or `ped`"},
        {R"({"t":"spawn","kind":"vehicle","model":9,"pos":[1,2],"heading":0})",
         "invalid length 2, expected an array of length 3"},
        {R"({"t":"spawn","kind":"vehicle","model":9,"pos":{"x":1,"y":2,"z":3},"heading":0})",
         "invalid type: map, expected an array of length 3"},
        {R"({"t":"spawn","Kind":"vehicle","kind":"ped","model":9,"pos":[1,2,3],"heading":0})",
         M::Spawn{.kind = PedOrVehicle::Ped, .model = 9, .pos = {1, 2, 3}}},

        {R"({"t":"share","kind":"ped","model":9,"pos":[1,2,3],"heading":0,"tag":4})",
         M::Share{.kind = PedOrVehicle::Ped, .model = 9, .pos = {1, 2, 3}, .tag = 4}},
        {R"({"t":"share","kind":"vehicle","model":9,"pos":[1,2,3],"heading":0})", "missing field `tag`"},
        {R"({"t":"share","kind":"vehicle","pos":[1,2,3],"heading":0})", "missing field `model`"},
        {R"(["share","vehicle",9,[1,2,3],0])",
         "invalid length 4, expected struct variant ClientMsg::Share with 5 elements"},

        {R"({"t":"take","object":4294967295})", M::Take{.object = 4294967295u}},
        {R"({"t":"take","object":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"take","object":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"t":"take","object":7.0})", "invalid type: floating point `7.0`, expected u32"},
        {R"({"t":"take","OBJECT":1})", "missing field `object`"},

        {R"(["enroll_street",1,2,3,[4,5,6],7])",
         M::EnrollStreet{.session = 1, .request = 2, .model = 3, .pos = {4, 5, 6}, .heading = 7}},
        {R"({"t":"enroll_street","session":1,"request":2,"model":3,"pos":[4,5,6]})", "missing field `heading`"},

        {R"({"t":"vehicle_paint","object":1,"epoch":2,"model":3,"paint":{"kit":4,"slots":[5,6,7,8]}})",
         M::VehiclePaint{.object = 1, .epoch = 2, .model = 3, .paint = {.kit = 4, .slots = {5, 6, 7, 8}}}},
        {R"({"t":"vehicle_paint","object":1,"object":1,"epoch":2,"model":3,"paint":[4,[5,6,7,8]]})",
         "duplicate field `object`"},
        {R"(["vehicle_paint",1,2,3,[4,[5,6,7]]])", "invalid length 3, expected an array of length 4"},

        {R"({"t":"vehicle_looks","object":1,"looks":[1,2,3,4]})", M::VehicleLooks{.object = 1, .looks = looks}},
        {R"({"t":"vehicle_looks","object":1})", "missing field `looks`"},

        {R"({"t":"remove","object":3,"extra":{"a":[null]}})", M::Remove{.object = 3}},
        {R"(["remove",3,4])", "invalid length 2, expected 1 element in sequence"},
    };
    for (const auto& c : cases)
        check(c);
}

// Pins the text of debug_client_msg down to its spaces and field order. Messages without fields
// print as a bare name, unset optional fields as None and set ones inside Some.
TEST(ReadClientMsg, ReadableForm) {
    // Sets two of the optional fields and leaves four unset, so None and Some meet in one text,
    // and the pass shows a struct nested inside Some.
    M::Hello hello{.name = "Ann", .key = "ab", .version = 11};
    hello.things = true;
    hello.fluxer = Pass{.data = "d", .signature = "s"};
    const struct {
        ClientMsg msg;
        std::string want;
    } cases[] = {
        {M::Ping{.to = 1, .nonce = 2}, "Ping { to: 1, nonce: 2 }"},
        {M::Respawned{}, "Respawned"},
        {M::Away{}, "Away"},
        {hello,
         "Hello { name: \"Ann\", key: \"ab\", version: 11, build: None, outfits: None, street: None, mod_v1: None, "
         "things: Some(true), fluxer: Some(Pass { data: \"d\", signature: \"s\" }) }"},
        {M::Proof{.signature = "s"}, "Proof { signature: \"s\", connection_signature: None, fluxer: None }"},
        {M::Things{{ThingAction::Take{.id = 5, .rev = 2, .slot = HandSlot::Left}}},
         "Things { action: Take { id: 5, rev: 2, slot: Left } }"},
        {M::Impact{
             Impact{.target = {ImpactTarget::Player{3}}, .kind = ImpactKind::Melee, .damage = -5, .at = {1, 2.5, 3}}},
         "Impact { impact: Impact { target: Player(3), kind: Melee, damage: -5, weapon: 0, bone: -1, "
         "at: [1.0, 2.5, 3.0], impulse: [0.0, 0.0, 0.0], ragdoll: false } }"},
        {M::Event{.name = "a\"b\n\x01", .args = {JsonValue{std::uint64_t{1}}, JsonValue{"x"}, JsonValue{}}},
         "Event { name: \"a\\\"b\\n\\u{1}\", args: [Number(1), String(\"x\"), Null] }"},
        {M::VehicleLooks{.object = 1, .looks = {.version = 1, .model = 2, .kit = 3, .preset = 4, .parts = {{5, 6}}}},
         "VehicleLooks { object: 1, looks: VehicleLooks { version: 1, model: 2, kit: 3, preset: 4, parts: [(5, 6)], "
         "parts_complete: true, extras_mask: None, dirt_level: None } }"},
        {M::Spawn{.kind = PedOrVehicle::Ped, .model = 9, .pos = {0.1f, -2, 1e20f}, .heading = 90},
         "Spawn { kind: Ped, model: 9, pos: [0.1, -2.0, 1e20], heading: 90.0, auto_place: false }"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_client_msg(c.msg), c.want);
}

}  // namespace
}  // namespace norv_net::proto
