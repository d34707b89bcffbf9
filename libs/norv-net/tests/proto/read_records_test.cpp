#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "proto/read_records.hpp"

namespace norv_net::proto {
namespace {

template <class T>
struct Case {
    std::string text;
    std::variant<T, std::string> want;
};

template <class T>
void check_all(std::initializer_list<Case<T>> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = read_json(c.text);
        ASSERT_TRUE(doc.ok()) << doc.error();
        T got{};
        auto r = Kind<T>::read(*doc, got);
        if (const auto* want = std::get_if<T>(&c.want)) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(got, *want);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), std::get<std::string>(c.want));
        }
    }
}

TEST(ReadRecords, Impact) {
    const Impact base{.target = {ImpactTarget::Player{3}}, .kind = ImpactKind::Melee, .damage = -5, .at = {1, 2.5, 3}};
    Impact full = base;
    full.weapon = 9;
    full.bone = 4;
    full.impulse = {0, 1, 0};
    full.ragdoll = true;
    const Impact bullet{.target = {ImpactTarget::Object{7}}, .kind = ImpactKind::Bullet, .damage = 10, .at = {1, 2, 3}};
    check_all<Impact>({
        {R"({"target":{"player":3},"kind":"melee","damage":-5,"at":[1,2.5,3]})", base},
        {R"({"at":[1,2.5,3],"damage":-5,"kind":{"melee":null},"target":{"player":3}})", base},
        {R"({"target":{"player":3},"kind":{"melee":{}},"damage":-5,"at":[1,2.5,3],"x":[{}],"x":null})", base},
        {R"([{"player":3},"melee",-5,9,4,[1,2.5,3],[0,1,0],true])", full},
        {R"([{"object":7},"bullet",10,0,-1,[1,2,3]])", bullet},
        {R"([{"object":7},"bullet",10,0,-1])", "invalid length 5, expected struct Impact with 8 elements"},
        {R"([{"object":7},"bullet",10])", "invalid length 5, expected struct Impact with 8 elements"},
        {R"([{"object":7},"bullet"])", "invalid length 2, expected struct Impact with 8 elements"},
        {R"([])", "invalid length 0, expected struct Impact with 8 elements"},
        {R"([{"object":7},"bullet",10,0,-1,[1,2,3],[0,0,0],false,1])",
         "invalid length 9, expected 8 elements in sequence"},
        {R"({"kind":"melee","damage":1})", "missing field `target`"},
        {R"({"at":[1,2,3],"kind":"melee","damage":1})", "missing field `target`"},
        {R"({"Target":{"player":3},"kind":"melee","damage":1,"at":[1,2,3]})", "missing field `target`"},
        {R"({"target":{"player":3},"kind":"melee","damage":5.5,"at":[1,2,3]})",
         "invalid type: floating point `5.5`, expected i32"},
        {R"({"target":{"player":3},"kind":"melee","damage":2147483648,"at":[1,2,3]})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"target":{"player":3},"kind":"melee","damage":-2147483649,"at":[1,2,3]})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"target":{"player":3},"kind":"melee","damage":1,"bone":null,"at":[1,2,3]})",
         "invalid type: null, expected i32"},
        {R"({"target":{"player":3},"kind":"Melee","damage":1,"at":[1,2,3]})",
         "unknown variant `Melee`, expected one of `melee`, `bullet`, `vehicle`, `push`, `explosion`, `other`"},
        {R"({"target":{"player":3},"kind":{"melee":1},"damage":1,"at":[1,2,3]})",
         "invalid type: integer `1`, expected unit"},
        {R"({"target":{"player":3},"kind":0,"damage":1,"at":[1,2,3]})",
         "invalid type: integer `0`, expected string or map"},
        {R"({"target":"player","kind":"melee","damage":1,"at":[1,2,3]})",
         "invalid type: unit variant, expected struct variant"},
        {R"({"target":{"player":3,"object":4},"kind":"melee","damage":1,"at":[1,2,3]})",
         "invalid value: map, expected map with a single key"},
        {R"({"target":{},"kind":"melee","damage":1,"at":[1,2,3]})",
         "invalid value: map, expected map with a single key"},
        {R"({"target":{"object":-1},"kind":"melee","damage":1,"at":[1,2,3]})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"target":{"0":1},"kind":"melee","damage":1,"at":[1,2,3]})",
         "unknown variant `0`, expected `player` or `object`"},
        {R"({"target":[3],"kind":"melee","damage":1,"at":[1,2,3]})", "invalid type: sequence, expected string or map"},
        {R"({"target":{"player":3},"kind":"melee","damage":1,"at":[1,2,3,4]})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"target":{"player":3},"kind":"melee","damage":1,"at":[1,"2",3]})",
         "invalid type: string \"2\", expected f32"},
        {R"({"target":{"player":3},"target":{"player":3},"kind":"melee","damage":1,"at":[1,2,3]})",
         "duplicate field `target`"},
        {R"("hit")", "invalid type: string \"hit\", expected struct Impact"},
    });
}

TEST(ReadRecords, VehicleRecords) {
    check_all<VehiclePaint>({
        {R"({"kit":1,"slots":[1,2,3,4]})", VehiclePaint{.kit = 1, .slots = {1, 2, 3, 4}}},
        {R"([1,[1,2,3,4]])", VehiclePaint{.kit = 1, .slots = {1, 2, 3, 4}}},
        {R"({"kit":1,"slots":[1,2,3]})", "invalid length 3, expected an array of length 4"},
        {R"({"kit":1,"slots":[1,2,3,4,5]})", "invalid length 5, expected 4 elements in sequence"},
        {R"([1])", "invalid length 1, expected struct VehiclePaint with 2 elements"},
        {R"([1,[1,2,3,4],3])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"slots":[1,2,3,4]})", "missing field `kit`"},
    });
    const VehicleLooks looks{.version = 1, .model = 2, .kit = 3, .preset = 4};
    VehicleLooks all = looks;
    all.parts = {{1, 2}, {3, 4}};
    all.parts_complete = false;
    all.extras_mask = 5;
    all.dirt_level = 255;
    check_all<VehicleLooks>({
        {R"({"version":1,"model":2,"kit":3,"preset":4})", looks},
        {R"({"version":1,"model":2,"kit":3,"preset":4,"parts":[],"extras_mask":null})", looks},
        {R"([1,2,3,4,[[1,2],[3,4]],false,5,255])", all},
        {R"([1,2,3])", "invalid length 3, expected struct VehicleLooks with 8 elements"},
        {R"({"version":1,"model":2,"kit":3})", "missing field `preset`"},
        {R"({"version":1,"model":2,"kit":3,"preset":4,"dirt_level":256})", "invalid value: integer `256`, expected u8"},
        {R"({"version":1,"model":2,"kit":3,"preset":4,"parts":[[1,2,3]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"version":1,"model":2,"kit":3,"preset":4,"parts":[[1]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"version":1,"model":2,"kit":3,"preset":4,"parts":[1,2]})",
         "invalid type: integer `1`, expected a tuple of size 2"},
        {R"({"version":1,"model":2,"kit":3,"preset":4,"parts":[{"a":1}]})",
         "invalid type: map, expected a tuple of size 2"},
        {R"({"version":1,"model":2,"kit":3,"preset":4,"parts":null})", "invalid type: null, expected a sequence"},
        {R"([1,2,3,4,[],true,null,null,0])", "invalid length 9, expected 8 elements in sequence"},
    });
}

TEST(ReadRecords, LooksAndProps) {
    check_all<LookVariants>({
        {R"({"model":1,"pairs":[]})", LookVariants{.model = 1}},
        {R"([1,[[2,3]],4,[5]])", LookVariants{.model = 1, .pairs = {{2, 3}}, .preset = 4, .knocked_off = {5}}},
        {R"([1,[]])", LookVariants{.model = 1}},
        {R"([1])", "invalid length 1, expected struct LookVariants with 4 elements"},
        {R"({"model":1})", "missing field `pairs`"},
        {R"([1,[],null,[],0])", "invalid length 5, expected 4 elements in sequence"},
    });
    check_all<Prop>({
        {R"({"model":5,"bone":12})", Prop{.model = 5, .bone = 12}},
        {R"([5,12,null,null])", Prop{.model = 5, .bone = 12}},
        {R"([5,12,[0,0,0.25],[90,0,-180]])",
         Prop{.model = 5, .bone = 12, .offset = Vec3{0, 0, 0.25}, .rotation = Vec3{90, 0, -180}}},
        {R"([5,12])", "invalid length 2, expected struct Prop with 4 elements"},
        {R"([5,12,null])", "invalid length 3, expected struct Prop with 4 elements"},
        {R"({"model":5,"bone":65535})", Prop{.model = 5, .bone = 65535}},
        {R"({"model":5,"bone":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"model":5,"bone":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"bone":1})", "missing field `model`"},
    });
    check_all<HandSlot>({
        {R"("Left")", HandSlot::Left},
        {R"({"Right":{}})", HandSlot::Right},
        {R"("left")", "unknown variant `left`, expected `Left` or `Right`"},
        {R"(null)", "invalid type: null, expected string or map"},
    });
    check_all<PedOrVehicle>({
        {R"("vehicle")", PedOrVehicle::Vehicle},
        {R"("ped")", PedOrVehicle::Ped},
        {R"("Vehicle")", "unknown variant `Vehicle`, expected `vehicle` or `ped`"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
    });
}

}  // namespace
}  // namespace norv_net::proto
