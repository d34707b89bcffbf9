// Looks, street enrolments, paints and vehicle looks, as the state takes them.

#include <gtest/gtest.h>

#include <cmath>

#include "server/access.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using M = proto::ClientMsg;
using S = proto::ServerMsg;
using test_support::FakeGame;

class Looks : public test_support::ServerFixture {
protected:
    // The 0 is the connection the look comes from. It has to match the player's current one, which
    // is why the same call with 99 further down does nothing.
    void look(std::uint32_t player, std::vector<std::uint32_t> items) {
        with_lock(handle, [&](ServerState& s) { s.set_look(player, 0, std::move(items), std::nullopt); });
    }
    void outfits(std::uint32_t player, bool on) {
        with_lock(handle, [&](ServerState& s) { s.players.at(player).outfits = on; });
    }
};

// A list that is too long is cut, not refused: the first 64 items stay in their order, both in the
// message to the other player and in the stored look.
TEST_F(Looks, SeventyItemsBecomeSixtyFour) {
    FakeGame me = add_player(1, 0);
    FakeGame other = add_player(2, 0);
    outfits(2, true);
    std::vector<std::uint32_t> items(70);
    for (std::uint32_t i = 0; i < 70; ++i)
        items[i] = i + 1;
    look(1, items);
    items.resize(64);
    EXPECT_EQ(queued(other), (std::vector<S>{S{S::Look{1, items, std::nullopt}}}));
    with_lock(handle, [&](ServerState& s) { EXPECT_EQ(s.players.at(1).look->items, items); });
}

// A game whose hello did not mention outfits shows that it knows looks by sending its first one,
// and is then sent the looks of its zone: those of players 2 and 3, not that of player 4 in zone
// 5. Its second look brings nothing more.
TEST_F(Looks, TheZonesLooksOnceForAGameThatDidNotShowLooks) {
    struct Case {
        const char* name;
        bool hello_outfits;
        std::size_t caught_up;
    };
    const Case cases[] = {{"outfits in its hello", true, 0}, {"no outfits in its hello", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_lock(handle, [](ServerState& s) { s.players.clear(); });
        FakeGame me = add_player(1, 0);
        FakeGame b = add_player(2, 0);
        FakeGame d = add_player(3, 0);
        FakeGame elsewhere = add_player(4, 5);
        look(2, {7});
        look(3, {8});
        look(4, {9});
        // Emptied here so that the count for b further down holds just the two looks of player 1.
        queued(b), queued(d);
        // Set after the others have sent their looks, so whatever is queued for player 1 comes
        // from its own first look.
        outfits(1, c.hello_outfits);
        look(1, {1});
        auto got = queued(me);
        ASSERT_EQ(got.size(), c.caught_up);
        if (c.caught_up) {
            EXPECT_EQ(got[0], (S{S::Look{2, {7}, std::nullopt}}));
        }
        look(1, {2});
        EXPECT_TRUE(queued(me).empty());
        EXPECT_EQ(queued(b).size(), 2u);  // b shows looks since its own first look
        EXPECT_TRUE(queued(elsewhere).empty());
    }
}

TEST_F(Looks, ALookFromAnOldConnectionDoesNothing) {
    FakeGame me = add_player(1, 0);
    FakeGame other = add_player(2, 0);
    outfits(2, true);
    with_lock(handle, [&](ServerState& s) { s.set_look(1, 99, {1}, std::nullopt); });
    EXPECT_TRUE(queued(other).empty());
}

class Street : public test_support::ServerFixture {
protected:
    FakeGame me = add_player(1, 0, true, true);
    // What the token callback may still grant, and how often it was asked. Both live in the
    // fixture, so a test can see that a request was settled without asking for a token at all.
    int tokens = 100;
    int spent = 0;

    void SetUp() override {
        // Matches the session in asked(); a request for another session gets no answer.
        with_lock(handle, [](ServerState& s) { s.players.at(1).street_session = 77; });
    }
    std::vector<S> enroll(M::EnrollStreet said) {
        with_lock(handle, [&](ServerState& s) {
            s.enroll_street(1, 0, said, [&] {
                ++spent;
                return tokens-- > 0;
            });
        });
        return queued(me);
    }
    static M::EnrollStreet asked(std::uint32_t request) { return M::EnrollStreet{77, request, 0x99, {1, 2, 3}, 90}; }
    static bool denied(const std::vector<S>& got, std::uint32_t request) {
        return got == std::vector<S>{S{S::StreetDenied{request}}};
    }
};

// The object's street value holds player, session and request, here 1, 77 and 3, and by it a
// repeat is recognised. The repeat returns the object that exists and asks for no token, and
// neither does the denial after the owner has changed.
TEST_F(Street, ARepeatGivesTheSameObjectAndSpendsNothing) {
    auto first = enroll(asked(3));
    ASSERT_EQ(first.size(), 1u);
    const auto& object = std::get<S::Object>(first[0].value).object;
    EXPECT_EQ(object.street, (std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{1, 77, 3}));
    EXPECT_EQ(object.tag, 1u);
    EXPECT_EQ(object.owner, 1u);
    EXPECT_EQ(spent, 1);
    EXPECT_EQ(enroll(asked(3)), first);
    EXPECT_EQ(spent, 1);
    // Once another player owns it, the repeat is denied.
    with_lock(handle, [&](ServerState& s) { s.objects.at(object.id).owner = 2; });
    EXPECT_TRUE(denied(enroll(asked(3)), 3));
    EXPECT_EQ(spent, 1);
}

// Each refusal answers with the number of its own request, so the game can tell which one failed.
TEST_F(Street, Denials) {
    struct Case {
        const char* name;
        M::EnrollStreet said;
        int tokens;
    };
    M::EnrollStreet model0 = asked(9);
    model0.model = 0;
    M::EnrollStreet nan = asked(9);
    nan.pos[1] = NAN;
    M::EnrollStreet infinite = asked(9);
    infinite.heading = INFINITY;
    const Case cases[] = {
        {"request 0", asked(0), 10},
        {"request 5 after 7", asked(5), 10},
        {"request 7 again after 7 went to another", asked(7), 10},
        {"model 0", model0, 10},
        {"a position that is not a number", nan, 10},
        {"an infinite heading", infinite, 10},
        {"no token", asked(9), 0},
    };
    // Request 7 is accepted, then its object is relabelled as request 70. Now 7 matches no object
    // and is no longer new either, so it is denied just like 5.
    ASSERT_EQ(enroll(asked(7)).size(), 1u);
    with_lock(handle, [](ServerState& s) {
        s.objects.begin()->second.street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{1, 77, 70};
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tokens = c.tokens;
        EXPECT_TRUE(denied(enroll(c.said), c.said.request));
    }
    // One object is left, the one from the setup: no denied request has created another.
    with_lock(handle, [](ServerState& s) { EXPECT_EQ(s.objects.size(), 1u); });
}

// Fifteen vehicles count; the parked one and the ped do not. Request 1 makes the sixteenth, its
// repeat still passes because it adds nothing, and request 2 would be the seventeenth.
TEST_F(Street, SixteenVehiclesAreTheCapParkedOnesAndPedsDoNotCount) {
    with_lock(handle, [](ServerState& s) {
        for (std::uint32_t id = 100; id < 115; ++id)
            s.objects[id] = proto::NetObject{.id = id, .owner = 1};
        s.objects[200] = proto::NetObject{.id = 200, .owner = 1, .tag = kParkedBit};
        s.objects[201] = proto::NetObject{.id = 201, .owner = 1, .kind = proto::PedOrVehicle::Ped};
    });
    EXPECT_EQ(enroll(asked(1)).size(), 1u);
    EXPECT_FALSE(denied(enroll(asked(1)), 1));  // its repeat
    EXPECT_TRUE(denied(enroll(asked(2)), 2));
}

// These requests are met with silence instead of a denial, and no token is asked for.
TEST_F(Street, NothingForAnotherSessionOrAGameWithoutStreet) {
    M::EnrollStreet other = asked(1);
    other.session = 78;
    EXPECT_TRUE(enroll(other).empty());
    with_lock(handle, [](ServerState& s) { s.players.at(1).street = false; });
    EXPECT_TRUE(enroll(asked(1)).empty());
    EXPECT_EQ(spent, 0);
}

class VehicleUpdates : public test_support::ServerFixture {
protected:
    FakeGame me = add_player(1, 0, true, true);
    FakeGame other = add_player(2, 0, true, true);
    static constexpr proto::VehiclePaint kPaint{1, {2, 3, 4, 5}};

    void SetUp() override {
        with_lock(handle, [](ServerState& s) {
            // Paint epoch and model match what paint() and looks() send, so a case goes wrong just
            // where it changes one of them on purpose.
            s.objects[5] = proto::NetObject{.id = 5, .owner = 1, .model = 0x99, .paint_epoch = 1};
        });
    }
    void paint(std::uint64_t epoch) {
        with_lock(handle, [&](ServerState& s) { s.paint_vehicle(1, 0, M::VehiclePaint{5, epoch, 0x99, kPaint}); });
    }
    void looks(std::uint32_t version) {
        proto::VehicleLooks l;
        l.version = version;
        l.model = 0x99;
        l.preset = 3;
        with_lock(handle, [&](ServerState& s) { s.update_vehicle_looks(1, 0, M::VehicleLooks{5, l}); });
    }
};

// Epoch 2 does not fit the object's epoch 1 and is ignored. The paint with epoch 1 goes to
// everyone, its sender included, and a second one changes nothing because the paint is already
// set.
TEST_F(VehicleUpdates, APaintIsSetOnceAndOnlyForItsEpoch) {
    paint(2);
    EXPECT_TRUE(queued(other).empty());
    paint(1);
    EXPECT_EQ(tags(queued(me)), std::vector<std::string>{"object"});
    EXPECT_EQ(tags(queued(other)), std::vector<std::string>{"object"});
    paint(1);
    EXPECT_TRUE(queued(other).empty());
}

// A vehicle with a street value but no entry in street_objects is shown to its owner alone. Adding
// the entry lets the next version reach the other player as well.
TEST_F(VehicleUpdates, LooksOfAStreetVehicleNobodyPublishesStayWithItsOwner) {
    with_lock(handle, [](ServerState& s) {
        s.objects.at(5).street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{1, 7, 1};
    });
    looks(1);
    EXPECT_EQ(tags(queued(me)), std::vector<std::string>{"object"});
    EXPECT_TRUE(queued(other).empty());
    with_lock(handle, [](ServerState& s) { s.street_objects[5] = StreetEntry{}; });
    looks(2);
    EXPECT_EQ(tags(queued(other)), std::vector<std::string>{"object"});
    looks(2);  // unchanged
    EXPECT_TRUE(queued(other).empty());
}

}  // namespace
}  // namespace norv_net::server
