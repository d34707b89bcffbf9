/*
 * Puts a small vehicle object through set_owner, apply_paint and apply_looks, and tests
 * normalize_looks and check_looks on their own. The tables pair an input with the result it must
 * give, and the tests that change an object compare it as a whole or field by field with a copy
 * taken before. check_looks is expected to return normalized looks, and apply_looks to store what
 * check_looks returns. The paint epoch links the rest: set_owner moves it on, and apply_paint
 * refuses a report made under an older one.
 */
#include "proto/object_update.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norv_net::proto {
namespace {

constexpr std::uint32_t kOwner = 5;
constexpr std::uint64_t kModel = 0xB779A091;
// The part keys that hold the four paint slots.
constexpr std::uint32_t kSlot0 = 0xFDB508CB, kSlot1 = 0x96853611, kSlot2 = 0x5A3D8325, kSlot3 = 0x32A87BF6;

// The baseline for the tables: a vehicle of kOwner with no tag, paint or looks set here, paint
// epoch 3 and owner epoch 9. A paint report from kOwner with epoch 3 and kModel fits it, so a
// refusal case has to spoil just one thing.
NetObject vehicle() {
    NetObject o;
    o.auto_place = true;
    o.id = 40;
    o.owner = kOwner;
    o.kind = PedOrVehicle::Vehicle;
    o.model = kModel;
    o.pos = {1, 2, 3};
    o.paint_epoch = 3;
    o.owner_epoch = 9;
    return o;
}

TEST(ObjectUpdate, SetOwner) {
    NetObject painted = vehicle();
    painted.paint = VehiclePaint{1, {2, 3, 4, 5}};
    painted.looks = VehicleLooks{1, kModel, 1, 0, {{7, 8}}, true, {}, {}};
    struct Case {
        const char* name;
        NetObject before;
        std::uint32_t owner;
        NetObject after;
    } cases[] = {
        {"the same owner", vehicle(), kOwner, vehicle()},
        {"a new owner", painted, 6,
         [&] {
             // Paint and looks survive a change of owner. auto_place is cleared and both epochs go
             // up by one, 9 to 10 and 3 to 4; with the same owner nothing moves.
             NetObject o = painted;
             o.auto_place = false;
             o.owner = 6;
             o.owner_epoch = 10;
             o.paint_epoch = 4;
             return o;
         }()},
        {"epochs at their ends",
         [] {
             NetObject o = vehicle();
             o.owner_epoch = 0xFFFFFFFF;
             o.paint_epoch = 0xFFFFFFFFFFFFFFFF;
             return o;
         }(),
         6,
         [] {
             NetObject o = vehicle();
             o.auto_place = false;
             o.owner = 6;
             // The two epochs wrap differently: the owner epoch goes from all ones to 0, while the
             // paint epoch skips 0 and lands on 1.
             o.owner_epoch = 0;
             o.paint_epoch = 1;
             return o;
         }()},
        {"no paint epoch",
         [] {
             NetObject o = vehicle();
             o.paint_epoch.reset();
             return o;
         }(),
         0,
         [] {
             NetObject o = vehicle();
             o.auto_place = false;
             o.owner = 0;
             o.owner_epoch = 10;
             // An absent paint epoch stays absent, while the owner epoch still goes from 9 to 10.
             // Owner 0 is handled like another new owner.
             o.paint_epoch.reset();
             return o;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetObject o = c.before;
        set_owner(o, c.owner);
        EXPECT_EQ(o, c.after);
    }
}

TEST(ObjectUpdate, ApplyPaint) {
    const VehiclePaint good{0x11, {1, 2, 3, 4}};
    // Kit and slots are refused both at 0 and at all ones. The case without a paint epoch sends
    // epoch 0, so an absent epoch must not be read as 0.
    struct Case {
        const char* name;
        std::function<void(NetObject&)> edit_object;
        std::uint32_t sender = kOwner;
        std::uint64_t epoch = 3;
        std::uint64_t model = kModel;
        VehiclePaint paint;
        bool stored;
    } cases[] = {
        {"the owner's report", {}, kOwner, 3, kModel, good, true},
        {"a ped", [](NetObject& o) { o.kind = PedOrVehicle::Ped; }, kOwner, 3, kModel, good, false},
        {"a tagged object", [](NetObject& o) { o.tag = 2; }, kOwner, 3, kModel, good, false},
        {"not the owner", {}, 6, 3, kModel, good, false},
        {"a stale epoch", {}, kOwner, 2, kModel, good, false},
        {"no paint epoch", [](NetObject& o) { o.paint_epoch.reset(); }, kOwner, 0, kModel, good, false},
        {"another model", {}, kOwner, 3, kModel + 1, good, false},
        {"kit 0", {}, kOwner, 3, kModel, {0, {1, 2, 3, 4}}, false},
        {"kit all ones", {}, kOwner, 3, kModel, {0xFFFFFFFF, {1, 2, 3, 4}}, false},
        {"a slot 0", {}, kOwner, 3, kModel, {0x11, {1, 2, 0, 4}}, false},
        {"a slot all ones", {}, kOwner, 3, kModel, {0x11, {1, 2, 3, 0xFFFFFFFF}}, false},
        {"paint already stored",
         [](NetObject& o) {
             // Stored paint blocks even a fitting report from the owner; apply_looks, by contrast,
             // replaces it.
             o.paint = VehiclePaint{9, {9, 9, 9, 9}};
         },
         kOwner, 3, kModel, good, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetObject o = vehicle();
        if (c.edit_object) c.edit_object(o);
        NetObject before = o;
        EXPECT_EQ(apply_paint(o, c.sender, c.epoch, c.model, c.paint), c.stored);
        // before was copied after the edit, so the comparison shows that a refusal leaves the
        // object alone and that a stored report changes the paint and nothing else.
        if (c.stored) before.paint = c.paint;
        EXPECT_EQ(o, before);
    }
}

TEST(ObjectUpdate, NormalizeLooks) {
    // Pair i has key 1000 - i, so the keys run from 999 down to 930. Sorting by key reverses them
    // and the cut then keeps keys 930 to 993, that is i from 70 down to 7. Cutting before sorting
    // would keep i from 1 to 64 instead.
    std::vector<U32Pair> many, first_64;
    for (std::uint32_t i = 1; i <= 70; ++i)
        many.push_back({1000 - i, i});
    for (std::uint32_t i = 70; i > 6; --i)
        first_64.push_back({1000 - i, i});
    // Repeats of a value are dropped in input order, before sorting: of {9,1}, {3,1}, {4,2} the
    // pair {3,1} goes although its key is lower, and the rest sorts to {4,2}, {9,1}. Ranked keys
    // go ahead of the others, which follow by key and then by value.
    struct Case {
        const char* name;
        std::vector<U32Pair> parts;
        std::vector<U32Pair> normalized;
        bool complete = true;
    } cases[] = {
        {"equal values: the first stays", {{kSlot0, 5}, {kSlot1, 5}}, {{kSlot0, 5}}},
        {"equal values under other keys", {{9, 1}, {3, 1}, {4, 2}}, {{4, 2}, {9, 1}}},
        {"value 0 goes", {{9, 0}, {kSlot2, 0}, {8, 3}}, {{8, 3}}},
        {"ranked keys first", {{9, 1}, {0x22C10B34, 2}, {kSlot1, 3}}, {{kSlot1, 3}, {0x22C10B34, 2}, {9, 1}}},
        {"all six ranks",
         {{1, 1}, {0x22C10B34, 2}, {0x805D8F10, 3}, {kSlot3, 4}, {kSlot2, 5}, {kSlot1, 6}, {kSlot0, 7}},
         {{kSlot0, 7}, {kSlot1, 6}, {kSlot2, 5}, {kSlot3, 4}, {0x805D8F10, 3}, {0x22C10B34, 2}, {1, 1}}},
        {"one key twice: by value", {{9, 7}, {9, 2}}, {{9, 2}, {9, 7}}},
        {"over 64 pairs", many, first_64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VehicleLooks looks{3, kModel, 1, 2, c.parts, true, 0x10, 4};
        VehicleLooks want{3, kModel, 1, 2, c.normalized, c.complete, 0x10, 4};
        EXPECT_EQ(normalize_looks(looks), want);
    }
}

TEST(ObjectUpdate, CheckLooks) {
    // Pairs with distinct, non-zero values lose nothing in normalizing, so the limit itself is
    // tested: 64 pass, and 65 are refused rather than cut.
    std::vector<U32Pair> parts_65;
    for (std::uint32_t i = 1; i <= 65; ++i)
        parts_65.push_back({i, i});
    const std::vector<U32Pair> parts_64(parts_65.begin(), parts_65.end() - 1);
    // Starts from looks with a version and a model that say nothing else, which is unusable, so an
    // edit must add something to be accepted.
    auto looks = [](std::function<void(VehicleLooks&)> edit) {
        VehicleLooks l{1, kModel, 0, 0, {}, true, {}, {}};
        edit(l);
        return l;
    };
    // An extras mask or dirt level of 0 counts as something said, being different from an unset
    // one; a kit or preset of 0 does not.
    struct Case {
        const char* name;
        VehicleLooks looks;
        bool usable;
    } cases[] = {
        {"version 0", looks([](VehicleLooks& l) {
             // The kit gives these looks something to say, which leaves version 0 as the one
             // reason to refuse them.
             l.kit = 1;
             l.version = 0;
         }),
         false},
        {"model 0", looks([](VehicleLooks& l) {
             l.kit = 1;
             l.model = 0;
         }),
         false},
        {"64 parts", looks([&](VehicleLooks& l) { l.parts = parts_64; }), true},
        {"65 parts", looks([&](VehicleLooks& l) { l.parts = parts_65; }), false},
        {"nothing said", looks([](VehicleLooks&) {}), false},
        {"only parts of value 0", looks([](VehicleLooks& l) {
             // Parts of value 0 vanish in normalizing, so these looks end up saying nothing.
             l.parts = {{1, 0}, {2, 0}};
         }),
         false},
        {"a kit", looks([](VehicleLooks& l) { l.kit = 0xFFFFFFFF; }), true},
        {"a preset", looks([](VehicleLooks& l) { l.preset = 1; }), true},
        {"an extras mask of 0", looks([](VehicleLooks& l) { l.extras_mask = 0; }), true},
        {"a dirt level of 0", looks([](VehicleLooks& l) { l.dirt_level = 0; }), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = check_looks(c.looks);
        ASSERT_EQ(got.has_value(), c.usable);
        if (got) {
            EXPECT_EQ(*got, normalize_looks(c.looks));
        }
    }
}

VehicleLooks paint_looks(std::uint32_t version, std::vector<U32Pair> parts, std::uint32_t kit = 0x21) {
    return VehicleLooks{version, kModel, kit, 0, std::move(parts), true, {}, {}};
}

TEST(ObjectUpdate, ApplyLooksInTurn) {
    // The slot keys stand in reverse beside an unrelated key 77, so getting 1, 2, 3, 4 shows that
    // slots are found by key and not by place.
    const std::vector<U32Pair> slots{{kSlot3, 4}, {kSlot2, 3}, {kSlot1, 2}, {kSlot0, 1}, {77, 9}};
    const VehiclePaint derived{0x21, {1, 2, 3, 4}};
    struct Step {
        const char* name;
        std::uint32_t sender;
        VehicleLooks looks;
        LooksUpdate result;
        std::optional<VehiclePaint> paint;  // derived from the looks; none: the paint stays as it was
    };
    // The steps of a case run on one object, so a step meets what earlier ones stored. {8,1}
    // repeats the value of {9,1} and is dropped, which makes those looks the Same. Changed looks
    // need a higher version: after 2, both 2 and 1 are refused and 3 is stored. Looks with an
    // unset kit or slot are still stored, but no paint comes from them.
    struct Case {
        const char* name;
        std::function<void(NetObject&)> edit_object;
        std::vector<Step> steps;
    } cases[] = {
        {"the same looks twice",
         {},
         {{"first", kOwner, paint_looks(1, {{9, 1}}), LooksUpdate::Stored, {}},
          {"again, in another order", kOwner, paint_looks(1, {{9, 1}, {8, 1}}), LooksUpdate::Same, {}}}},
        {"versions",
         {},
         {{"v2", kOwner, paint_looks(2, {{9, 1}}), LooksUpdate::Stored, {}},
          {"changed, same version", kOwner, paint_looks(2, {{9, 2}}), LooksUpdate::Refused, {}},
          {"changed, older", kOwner, paint_looks(1, {{9, 2}}), LooksUpdate::Refused, {}},
          {"changed, newer", kOwner, paint_looks(3, {{9, 2}}), LooksUpdate::Stored, {}}}},
        {"refused reports",
         {},
         {{"not the owner", 6, paint_looks(1, {{9, 1}}), LooksUpdate::Refused, {}},
          {"unusable", kOwner, paint_looks(0, {{9, 1}}), LooksUpdate::Refused, {}},
          {"another model than the vehicle",
           kOwner,
           [] {
               VehicleLooks l = paint_looks(1, {{9, 1}});
               l.model = kModel + 1;
               return l;
           }(),
           LooksUpdate::Refused,
           {}}}},
        {"a ped takes looks of another model",
         [](NetObject& o) { o.kind = PedOrVehicle::Ped; },
         {{"model A", kOwner, paint_looks(5, slots), LooksUpdate::Stored, {}},
          {"model B, older version",
           kOwner,
           [&] {
               // On a ped, version 1 replaces version 5 because the model differs; a vehicle
               // refuses looks of a model other than its own.
               VehicleLooks l = paint_looks(1, slots);
               l.model = 99;
               return l;
           }(),
           LooksUpdate::Stored,
           {}}}},
        {"paint derived and replaced",
         [](NetObject& o) {
             // The first step replaces this paint. The second lacks a slot and leaves the derived
             // paint standing, and the third derives 5, 6, 7, 8.
             o.paint = VehiclePaint{7, {7, 7, 7, 7}};
         },
         {{"four slots", kOwner, paint_looks(1, slots), LooksUpdate::Stored, derived},
          {"a slot missing", kOwner, paint_looks(2, {{kSlot0, 5}, {kSlot1, 6}, {kSlot2, 7}}), LooksUpdate::Stored, {}},
          {"new slots", kOwner, paint_looks(3, {{kSlot0, 5}, {kSlot1, 6}, {kSlot2, 7}, {kSlot3, 8}}),
           LooksUpdate::Stored, VehiclePaint{0x21, {5, 6, 7, 8}}}}},
        {"no paint without a kit",
         {},
         {{"kit 0", kOwner, paint_looks(1, slots, 0), LooksUpdate::Stored, {}},
          {"kit all ones", kOwner, paint_looks(2, slots, 0xFFFFFFFF), LooksUpdate::Stored, {}}}},
        {"no paint from unset slots",
         {},
         {{"a slot all ones",
           kOwner,
           paint_looks(1, {{kSlot0, 1}, {kSlot1, 2}, {kSlot2, 3}, {kSlot3, 0xFFFFFFFF}}),
           LooksUpdate::Stored,
           {}},
          // Normalizing keeps only the first pair of each value, so the second slot reads as 0.
          {"two slots of one value",
           kOwner,
           paint_looks(2, {{kSlot0, 1}, {kSlot1, 1}, {kSlot2, 3}, {kSlot3, 4}}),
           LooksUpdate::Stored,
           {}}}},
        {"no paint on a tagged vehicle",
         [](NetObject& o) { o.tag = 3; },
         {{"four slots", kOwner, paint_looks(1, slots), LooksUpdate::Stored, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetObject o = vehicle();
        if (c.edit_object) c.edit_object(o);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.name);
            NetObject before = o;
            LooksUpdate got = apply_looks(o, s.sender, s.looks);
            EXPECT_EQ(got, s.result);
            // Same and Refused alike must leave the object exactly as it was.
            if (got != LooksUpdate::Stored) {
                EXPECT_EQ(o, before);
                continue;
            }
            EXPECT_EQ(o.looks, check_looks(s.looks));
            EXPECT_EQ(o.paint, s.paint ? s.paint : before.paint);
            // Looks may replace the paint but must not move its epoch.
            EXPECT_EQ(o.paint_epoch, before.paint_epoch);
        }
    }
}

}  // namespace
}  // namespace norv_net::proto
