/*
 * Runs shares, spawns, takes, removals and seat checks against a server with two players and pins
 * down their results at the limits. A test prepares the state directly under the lock, sends
 * messages through object_op without holding that lock, then takes it again to compare objects and
 * counters. The reply's text and message are checked beside the state, and in places what player 2
 * was sent. Most tests are tables whose rows share one server, so a loop resets the state that
 * would leak from one row into the next. Counter pairs hold peds at index 0 and vehicles, parked
 * ones included, at index 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "server/access.hpp"
#include "server/objects.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using proto::PedOrVehicle;
using test_support::ServerFixture;
using M = proto::ClientMsg;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Players 1 and 2 are named for the share tests, but the same pair serves elsewhere: 1 sends the
// messages, while 2 is the listener, the other owner or the other sitter. SetUp must add them
// first, because the helpers look them up with at(), which throws on a missing number.
class Objects : public ServerFixture {
public:
    void SetUp() override {
        sharer = add_player(1, 1);
        leader = add_player(2, 1);
    }

    test_support::FakeGame sharer, leader;
    Instant now() const { return clock.now(); }

    // Setup and checks go through here. The tests call op outside such a block, because object_op
    // is given the handle itself rather than a locked state.
    void with(const std::function<void(ServerState&)>& f) { with_lock(handle, f); }

    // Writes the object straight into the table, so no cap, tag rule, counter or message comes
    // into play. That is how a test can start at a full cap or with tag 0, which a share would be
    // refused for. The id comes from the server's own counter, so it cannot clash with an id that
    // is live.
    proto::NetObject& own(ServerState& s, std::uint32_t owner, PedOrVehicle kind, std::uint32_t tag = 0,
                          proto::Vec3 pos = {}) {
        std::uint32_t id = s.new_object_id();
        proto::NetObject& o = s.objects[id];
        o.id = id;
        o.owner = owner;
        o.kind = kind;
        o.tag = tag;
        o.pos = pos;
        return o;
    }
    // The owner is fixed to player 1, whose caps are under test. The copies may share one tag,
    // since own does not compare tags.
    void own_many(ServerState& s, std::size_t n, PedOrVehicle kind, std::uint32_t tag = 0) {
        for (std::size_t i = 0; i < n; ++i)
            own(s, 1, kind, tag);
    }
    // Follower 1 at the origin, its leader 2 80 m along x, both freshly seen.
    void follower_and_leader(ServerState& s) {
        Player& f = s.players.at(1);
        Player& l = s.players.at(2);
        // The 2 names the leader. Without this record player 1 is not treated as a follower, which
        // is why the share loop resets it before each setup.
        f.population_sent = PopulationSent{2, 0};
        f.pos = proto::Vec3{0, 0, 0};
        // With the follower at 0 and the leader at 80, a ped at x = 50 is 50 m from one and 30 m
        // from the other and is refused. At x = 56 it is 56 m and 24 m away and is made, so the
        // follower's own distance decides between these two.
        l.pos = proto::Vec3{80, 0, 0};
        f.last_state.at = clock.now();
        l.last_state.at = clock.now();
    }
    // A template, so a test can pass a Share, Spawn, Take or Remove and have it wrapped into the
    // client message here.
    template <class V>
    ObjectOpResult op(std::uint32_t player, V msg) {
        return object_op(handle, player, M{std::move(msg)});
    }
};

// One share by player 1 and what must come of it. The setup runs after the reset, so a row states
// just its difference from an empty server.
struct ShareCase {
    const char* name;
    std::function<void(Objects&, ServerState&)> setup;
    M::Share share;
    // True means three things together: a message in the result, one message queued for player 2
    // and one more object in the table.
    bool made;
    // A pointer to member, so a row can name the counter it expects to move without a switch in
    // the loop.
    ObjectWindow::Pair ObjectWindow::*counter;  // nullptr: no counter moves
    int index;
};

TEST_F(Objects, ShareOutcomesAndTheirCounters) {
    using W = ObjectWindow;
    auto last = [](ShareCategory c, std::uint32_t tag) {
        // Captures by copy, because the returned setup runs long after last has returned and its
        // parameters are gone.
        return [=](Objects&, ServerState& s) { s.players.at(1).share_tags[std::size_t(c)] = tag; };
    };
    auto none = [](Objects&, ServerState&) {};
    auto follower = [](Objects& t, ServerState& s) { t.follower_and_leader(s); };
    const std::uint32_t P = kParkedBit;
    // Tags are compared by their wrapped distance from the last one. After 5, the tag 5 + 2^31 is
    // 2^31 ahead and counts as old, while 4 + 2^31 is 2^31 - 1 ahead and counts as new. Parked
    // tags keep the top bit set and count in the 31 bits below it, so the limit halves: after 1, 1
    // + 2^30 is old and 2^30 is new. A plain vehicle tag still uses the 32-bit distance: from
    // 0x7fffffff to 1 it is 0x80000002, hence old.
    const ShareCase cases[] = {
        {"first vehicle share", none, {PedOrVehicle::Vehicle, 7, {1, 2, 3}, 0, 5}, true, &W::share_ok, 1},
        {"repeated tag", last(ShareCategory::Vehicle, 5), {PedOrVehicle::Vehicle, 7, {}, 0, 5}, false, nullptr, 0},
        {"older tag", last(ShareCategory::Vehicle, 5), {PedOrVehicle::Vehicle, 7, {}, 0, 4}, false, nullptr, 0},
        {"2^31 ahead", last(ShareCategory::People, 5), {PedOrVehicle::Ped, 7, {}, 0, 5u + (1u << 31)}, false,
         nullptr, 0},
        {"2^31 - 1 ahead", last(ShareCategory::People, 5), {PedOrVehicle::Ped, 7, {}, 0, 4u + (1u << 31)}, true,
         &W::share_ok, 0},
        {"a vehicle tag wrapping", last(ShareCategory::Vehicle, 0x7fffffff), {PedOrVehicle::Vehicle, 7, {}, 0, 1}, false,
         nullptr, 0},
        {"parked 2^30 ahead", last(ShareCategory::ParkedVehicle, P | 1),
         {PedOrVehicle::Vehicle, 7, {}, 0, P | (1u + (1u << 30))}, false, nullptr, 0},
        {"parked 2^30 - 1 ahead", last(ShareCategory::ParkedVehicle, P | 1), {PedOrVehicle::Vehicle, 7, {}, 0, P | (1u << 30)},
         true, &W::share_ok, 1},
        {"a category of its own", last(ShareCategory::Vehicle, 5), {PedOrVehicle::Ped, 7, {}, 0, 5}, true,
         &W::share_ok, 0},
        {"vehicle tag 0", none, {PedOrVehicle::Vehicle, 7, {}, 0, 0}, false, &W::share_zero_tag, 1},
        {"ped tag 0", none, {PedOrVehicle::Ped, 7, {}, 0, 0}, false, &W::share_zero_tag, 0},
        {"parked 0x80000000 passes the zero test", none, {PedOrVehicle::Vehicle, 7, {}, 0, P}, true, &W::share_ok, 1},
        {"16 vehicles", [](Objects& t, ServerState& s) { t.own_many(s, 16, PedOrVehicle::Vehicle); },
         {PedOrVehicle::Vehicle, 7, {}, 0, 5}, false, &W::share_cap, 1},
        {"15 vehicles", [](Objects& t, ServerState& s) { t.own_many(s, 15, PedOrVehicle::Vehicle); },
         {PedOrVehicle::Vehicle, 7, {}, 0, 5}, true, &W::share_ok, 1},
        {"96 peds", [](Objects& t, ServerState& s) { t.own_many(s, 96, PedOrVehicle::Ped); },
         {PedOrVehicle::Ped, 7, {}, 0, 5}, false, &W::share_cap, 0},
        {"96 parked", [](Objects& t, ServerState& s) { t.own_many(s, 96, PedOrVehicle::Vehicle, P | 1); },
         {PedOrVehicle::Vehicle, 7, {}, 0, P | 5}, false, &W::share_cap, 1},
        {"parked beside 16 vehicles", [](Objects& t, ServerState& s) { t.own_many(s, 16, PedOrVehicle::Vehicle); },
         {PedOrVehicle::Vehicle, 7, {}, 0, P | 5}, true, &W::share_ok, 1},
        {"not finite", none, {PedOrVehicle::Vehicle, 7, {kNaN, 0, 0}, 0, 5}, false, &W::share_nonfinite, 1},
        {"infinite", none, {PedOrVehicle::Ped, 7, {0, 0, kInf}, 0, 5}, false, &W::share_nonfinite, 0},
        {"heading not a number", none, {PedOrVehicle::Ped, 7, {}, kNaN, 5}, false, &W::share_nonfinite, 0},
        {"ped in a quiet zone", [](Objects&, ServerState& s) { s.quiet_zones.insert(1); },
         {PedOrVehicle::Ped, 7, {}, 0, 5}, false, &W::share_quiet_zone, 0},
        {"vehicle in a quiet zone", [](Objects&, ServerState& s) { s.quiet_zones.insert(1); },
         {PedOrVehicle::Vehicle, 7, {}, 0, 5}, true, &W::share_ok, 1},
        {"ped the leader shows", follower, {PedOrVehicle::Ped, 7, {50, 0, 0}, 0, 5}, false,
         &W::share_follower_overlap, 0},
        {"parked car the leader shows", follower, {PedOrVehicle::Vehicle, 7, {50, 0, 0}, 0, P | 5}, false,
         &W::share_follower_overlap, 1},
        {"vehicle near the leader", follower, {PedOrVehicle::Vehicle, 7, {50, 0, 0}, 0, 5}, true, &W::share_ok, 1},
        {"56 m from the follower", follower, {PedOrVehicle::Ped, 7, {56, 0, 0}, 0, 5}, true, &W::share_ok, 0},
        {"6 m above", follower, {PedOrVehicle::Ped, 7, {50, 0, 6}, 0, 5}, true, &W::share_ok, 0},
        {"leader's sample 2.5 s old",
         [](Objects& t, ServerState& s) {
             t.follower_and_leader(s);
             // Must follow follower_and_leader, which stamps the sample with the current time. At
             // 2.5 s the leader's position no longer counts, so a ped refused with a fresh sample
             // is made.
             s.players.at(2).last_state.at = t.now() - std::chrono::milliseconds(2500);
         },
         {PedOrVehicle::Ped, 7, {50, 0, 0}, 0, 5}, true, &W::share_ok, 0},
        {"own_peds",
         [](Objects& t, ServerState& s) {
             t.follower_and_leader(s);
             // Turns the overlap rule off for the same ped at 50 m that is otherwise refused.
             s.own_peds = true;
         },
         {PedOrVehicle::Ped, 7, {50, 0, 0}, 0, 5}, true, &W::share_ok, 0},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        with([&](ServerState& s) {
            // The reset comes before the setup, or it would wipe what the row prepared. Ids are
            // not reset and keep rising from row to row.
            s.objects.clear();
            s.window = {};
            s.quiet_zones.clear();
            s.own_peds = false;
            // Many rows share tag 5. Without this reset, the first one made would turn the later
            // ones into repeats, which are refused without a counter.
            s.players.at(1).share_tags = {};
            s.players.at(1).population_sent.reset();
            c.setup(*this, s);
        });
        // Counted after the setup, because some rows begin with 15, 16 or 96 objects.
        std::size_t before = with_lock(handle, [](ServerState& s) { return s.objects.size(); });
        // Reads off what player 2 was sent earlier, so the count after the share covers that share
        // alone.
        queued(leader);
        ObjectOpResult r = op(1, c.share);
        // A share gives no text whether it is made or refused; a refusal shows just in the
        // counters, and an old tag not even there.
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.msg.has_value(), c.made);
        EXPECT_EQ(queued(leader).size(), c.made ? 1u : 0u);
        with([&](ServerState& s) {
            EXPECT_EQ(s.objects.size(), before + (c.made ? 1 : 0));
            // Starts at zero and gets at most one 1, then the six share counters are compared
            // whole. A refusal counted twice, under a second reason or at the wrong index
            // therefore fails. For "vehicle tag 0" share_zero_tag must be {0, 1} and the other
            // five {0, 0}.
            ObjectWindow expected;
            if (c.counter) (expected.*c.counter)[c.index] = 1;
            EXPECT_EQ(s.window.share_ok, expected.share_ok);
            EXPECT_EQ(s.window.share_cap, expected.share_cap);
            EXPECT_EQ(s.window.share_zero_tag, expected.share_zero_tag);
            EXPECT_EQ(s.window.share_nonfinite, expected.share_nonfinite);
            EXPECT_EQ(s.window.share_quiet_zone, expected.share_quiet_zone);
            EXPECT_EQ(s.window.share_follower_overlap, expected.share_follower_overlap);
            if (c.made) {
                // Objects are ordered by id and ids rise here, so the last entry is the one just
                // shared.
                const proto::NetObject& o = s.objects.rbegin()->second;
                EXPECT_EQ(o.tag, c.share.tag);
                EXPECT_EQ(o.owner, 1u);
                // A shared object starts without a paint epoch, unlike a spawned vehicle, which
                // starts at 1.
                EXPECT_FALSE(o.paint_epoch);
                EXPECT_EQ(o.parked_source.has_value(), c.share.kind == PedOrVehicle::Vehicle && (c.share.tag & P));
                // The kind is tested before the parked bit, so the bit matters for vehicles alone.
                auto category = c.share.kind == PedOrVehicle::Ped ? ShareCategory::People
                                : c.share.tag & P                 ? ShareCategory::ParkedVehicle
                                                                  : ShareCategory::Vehicle;
                // An accepted tag becomes the one that the category's next share is compared with.
                EXPECT_EQ(s.players.at(1).share_tags[std::size_t(category)], c.share.tag);
            }
        });
    }
}

TEST_F(Objects, AParkedShareRemembersTheSharersStreetSession) {
    with([](ServerState& s) {
        s.players.at(1).street = true;
        s.players.at(1).street_session = 77;
    });
    auto r = op(1, M::Share{PedOrVehicle::Vehicle, 7, {}, 0, kParkedBit | 1});
    ASSERT_TRUE(r.msg);
    auto source = std::get<proto::ServerMsg::Object>(r.msg->value).object.parked_source;
    // The pair is the sharer's number and the street session set above, both carried in the
    // reply's object.
    EXPECT_EQ(source, (std::pair<std::uint32_t, std::uint64_t>{1, 77}));
}

TEST_F(Objects, SpawnCapsAndText) {
    struct Case {
        const char* name;
        // Objects player 1 already owns. Plain vehicles at 16 stop both kinds, peds at 96 stop
        // peds alone, and parked cars count for neither: with 15, 96 and 96 a vehicle is still
        // made although 207 objects are owned.
        std::size_t vehicles, peds, parked;
        PedOrVehicle kind;
        const char* text;  // nullptr: made
    };
    const Case cases[] = {
        {"a vehicle", 0, 0, 0, PedOrVehicle::Vehicle, nullptr},
        {"16 vehicles stop a vehicle", 16, 0, 0, PedOrVehicle::Vehicle, "#1 has 16 objects already"},
        {"16 vehicles stop a ped", 16, 0, 0, PedOrVehicle::Ped, "#1 has 16 objects already"},
        {"peds and parked cars do not count for vehicles", 15, 96, 96, PedOrVehicle::Vehicle, nullptr},
        {"95 peds", 0, 95, 0, PedOrVehicle::Ped, nullptr},
        {"96 peds stop a ped", 0, 96, 0, PedOrVehicle::Ped, "#1 has 96 objects already"},
        {"96 peds do not stop a vehicle", 0, 96, 0, PedOrVehicle::Vehicle, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with([&](ServerState& s) {
            s.objects.clear();
            s.window = {};
            own_many(s, c.vehicles, PedOrVehicle::Vehicle);
            own_many(s, c.peds, PedOrVehicle::Ped);
            own_many(s, c.parked, PedOrVehicle::Vehicle, kParkedBit | 1);
        });
        // Asks for automatic placement for both kinds, so the check below can show that a ped does
        // not get it. The model 0x1F must come back in lower-case hex in the text.
        ObjectOpResult r = op(1, M::Spawn{c.kind, 0x1F, {1, 2, 3}, 90, true});
        int k = c.kind == PedOrVehicle::Ped ? 0 : 1;
        with([&](ServerState& s) {
            if (c.text) {
                EXPECT_EQ(r.text, c.text);
                EXPECT_FALSE(r.msg);
                EXPECT_EQ(s.window.spawn_cap[k], 1u);
                // Leaves the lambda, not the loop, so the next row still runs. The ASSERT below
                // ends just the lambda too.
                return;
            }
            ASSERT_TRUE(r.msg);
            const proto::NetObject& o = std::get<proto::ServerMsg::Object>(r.msg->value).object;
            EXPECT_EQ(r.text, "#1 made object " + std::to_string(o.id) +
                                  (c.kind == PedOrVehicle::Ped ? " (Ped 0x1f)" : " (Vehicle 0x1f)"));
            EXPECT_EQ(o.auto_place, c.kind == PedOrVehicle::Vehicle);
            EXPECT_EQ(o.paint_epoch, c.kind == PedOrVehicle::Vehicle ? std::optional<std::uint64_t>(1) : std::nullopt);
            EXPECT_EQ(s.window.spawn_ok[k], 1u);
        });
    }
}

TEST_F(Objects, ASpawnThatIsNotFiniteMakesNothing) {
    // Covers two position axes and the float after the position, with both NaN and infinity.
    const M::Spawn spawns[] = {{PedOrVehicle::Vehicle, 1, {kNaN, 0, 0}, 0, false},
                               {PedOrVehicle::Ped, 1, {0, kInf, 0}, 0, false},
                               {PedOrVehicle::Vehicle, 1, {0, 0, 0}, kInf, false}};
    for (const auto& spawn : spawns) {
        ObjectOpResult r = op(1, spawn);
        EXPECT_EQ(r.text, "");
        EXPECT_FALSE(r.msg);
    }
    with([](ServerState& s) {
        EXPECT_TRUE(s.objects.empty());
        // Checked once after the loop, as nothing resets the window in between. Unlike a share,
        // such a spawn counts neither as made nor as capped.
        EXPECT_EQ(s.window.spawn_ok, (ObjectWindow::Pair{0, 0}));
        EXPECT_EQ(s.window.spawn_cap, (ObjectWindow::Pair{0, 0}));
    });
}

TEST_F(Objects, IdsSkipLiveIdsWhenTheCounterWraps) {
    with([](ServerState& s) {
        s.objects[1].id = 1;
        s.objects[2].id = 2;
        // The first call hands out 4294967295 and the counter wraps to 0. The second passes over
        // 0, 1 and 2, returns 3 and leaves 4 as the next candidate.
        s.next_object_id = std::numeric_limits<std::uint32_t>::max();
        EXPECT_EQ(s.new_object_id(), std::numeric_limits<std::uint32_t>::max());
        EXPECT_EQ(s.new_object_id(), 3u);  // 0 names nothing, 1 and 2 are live
        EXPECT_EQ(s.next_object_id, 4u);
    });
}

// Adds a car of player 2 for player 1 to ask for. The sharing and spawning tests do not need it.
class Take : public Objects {
public:
    // Object 1 of player 2 at the origin; the taker, player 1, freshly seen `at`.
    std::uint32_t car(proto::Vec3 at, std::uint32_t tag = 0) {
        std::uint32_t id = 0;
        with([&](ServerState& s) {
            proto::NetObject& o = own(s, 2, PedOrVehicle::Vehicle, tag);
            o.paint_epoch = 1;
            // Copied out because the reference must not be used once the lock is released; later
            // steps look the object up by id.
            id = o.id;
            // The reach check measures from this last reported state, and its time must be less
            // than 2 s old for a take to pass.
            s.players.at(1).last_state = LastState{at, clock.now()};
        });
        return id;
    }
};

TEST_F(Take, RulesInTheirOrder) {
    struct Case {
        const char* name;
        proto::Vec3 taker;
        std::function<void(Objects&, ServerState&, proto::NetObject&)> setup;
        const char* text;  // "%": the object id
        bool taken;
    };
    auto none = [](Objects&, ServerState&, proto::NetObject&) {};
    // Distance is inclusive at 15.0 m. Being too far is refused with a text, while the other
    // refusals here give an empty one, so a row for those also has to stand within reach to test
    // its own rule.
    const Case cases[] = {
        {"at 15.0 m", {15, 0, 0}, none, "object % taken by #1", true},
        {"at 15.1 m", {15.1f, 0, 0}, none, "#1 asked for object % from too far", false},
        {"auto-placed", {1, 0, 0}, [](Objects&, ServerState&, proto::NetObject& o) { o.auto_place = true; }, "",
         false},
        {"owner in another zone", {1, 0, 0}, [](Objects&, ServerState& s, proto::NetObject&) { s.players.at(2).zone = 9; },
         "", false},
        {"owner drove it 1.9 s ago", {1, 0, 0},
         [](Objects& t, ServerState& s, proto::NetObject& o) {
             s.players.at(2).drove = o.id;
             // At 1.9 s the owner still holds the car; at exactly 2.0 s, in the next row, the hold
             // is over.
             s.players.at(2).drove_at = t.now() - std::chrono::milliseconds(1900);
         },
         "", false},
        {"owner drove it 2.0 s ago", {1, 0, 0},
         [](Objects& t, ServerState& s, proto::NetObject& o) {
             s.players.at(2).drove = o.id;
             s.players.at(2).drove_at = t.now() - std::chrono::seconds(2);
         },
         "object % taken by #1", true},
        {"taker's state 2 s old", {1, 0, 0},
         [](Objects& t, ServerState& s, proto::NetObject&) {
             // The same 2 s limit works against the taker: a state exactly that old is already
             // stale.
             s.players.at(1).last_state.at = t.now() - std::chrono::seconds(2);
         },
         "", false},
        {"street taker not driving it", {1, 0, 0}, [](Objects&, ServerState& s, proto::NetObject&) { s.players.at(1).street = true; },
         "", false},
        {"street taker driving it", {1, 0, 0},
         [](Objects& t, ServerState& s, proto::NetObject& o) {
             s.players.at(1).street = true;
             // A street taker has to be driving this very car, with a fresh driving time. Being
             // near is enough for others.
             s.players.at(1).car = o.id;
             s.players.at(1).driving_at = t.now();
         },
         "object % taken by #1", true},
        {"a street object not in the table", {1, 0, 0},
         [](Objects&, ServerState& s, proto::NetObject& o) {
             s.players.at(1).street = true;
             o.street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{2, 1, 1};
         },
         "", false},
        {"its own", {1, 0, 0}, [](Objects&, ServerState&, proto::NetObject& o) { o.owner = 1; }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with([](ServerState& s) {
            s.objects.clear();
            s.window = {};
            // Clears what earlier rows set on either player. The drove id may stay, since drove_at
            // is cleared with it here.
            for (auto& [n, p] : s.players) {
                p.zone = 1;
                p.street = false;
                p.car.reset();
                p.driving_at.reset();
                p.drove_at.reset();
            }
        });
        // Comes after the reset and before the setup: the setup needs the object's id and may
        // overwrite the fresh state that car() gives the taker.
        std::uint32_t id = car(c.taker);
        std::uint32_t owner = 0;
        with([&](ServerState& s) {
            c.setup(*this, s, s.objects.at(id));
            // Read after the setup, because the "its own" row changes the owner to 1. A refused
            // take must leave whatever owner the setup chose.
            owner = s.objects.at(id).owner;
        });
        ObjectOpResult r = op(1, M::Take{id});
        std::string text = c.text;
        if (auto at = text.find('%'); at != std::string::npos) text.replace(at, 1, std::to_string(id));
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(r.msg.has_value(), c.taken);
        with([&](ServerState& s) {
            EXPECT_EQ(s.objects.at(id).owner, c.taken ? 1u : owner);
            EXPECT_EQ(s.window.transferred[1], c.taken ? 1u : 0u);
        });
    }
}

TEST_F(Take, AnUnknownIdIsGone) {
    // A fresh state keeps the stale-state refusal, which has an empty text, from standing in for
    // the answer expected here.
    with([&](ServerState& s) { s.players.at(1).last_state = LastState{{}, clock.now()}; });
    EXPECT_EQ(op(1, M::Take{42}).text, "#1 asked for object 42, gone");
}

TEST_F(Take, AParkedCarLosesItsBitAndAWrappingPaintEpochBecomesOne) {
    std::uint32_t id = car({1, 0, 0}, kParkedBit | 3);
    // One more than the largest 64-bit value would be 0, but the take must give 1.
    with([&](ServerState& s) { s.objects.at(id).paint_epoch = std::numeric_limits<std::uint64_t>::max(); });
    ObjectOpResult r = op(1, M::Take{id});
    ASSERT_TRUE(r.msg);
    const proto::NetObject& o = std::get<proto::ServerMsg::Object>(r.msg->value).object;
    // The tag goes from kParkedBit | 3 to 3, so after the take the car counts as a plain vehicle
    // of its new owner.
    EXPECT_EQ(o.tag, 3u);
    EXPECT_EQ(o.owner_epoch, 1u);
    EXPECT_EQ(o.paint_epoch, std::optional<std::uint64_t>(1));
    EXPECT_EQ(queued(leader).size(), 1u);  // the zone hears it
}

TEST_F(Objects, RemoveRulesAndTexts) {
    std::uint32_t ped = 0, vehicle = 0, theirs = 0, parked = 0;
    with([&](ServerState& s) {
        ped = own(s, 1, PedOrVehicle::Ped).id;
        vehicle = own(s, 1, PedOrVehicle::Vehicle).id;
        theirs = own(s, 2, PedOrVehicle::Vehicle).id;
        parked = own(s, 1, PedOrVehicle::Vehicle, kParkedBit | 1).id;
        s.players.at(2).car = parked;
        // Seen 1.5 s ago, player 2 still occupies player 1's parked car, so even its owner may not
        // remove it.
        s.players.at(2).seated_at = clock.now() - std::chrono::milliseconds(1500);
        // A held entry for the car, which must disappear together with the object.
        s.handoff[vehicle] = HeldCar{};
    });
    // Removing a ped succeeds with an empty text; the queue check below shows that player 2 is
    // told all the same.
    EXPECT_EQ(op(1, M::Remove{ped}).text, "");
    EXPECT_EQ(op(1, M::Remove{vehicle}).text, "#1 removed object " + std::to_string(vehicle));
    EXPECT_EQ(op(1, M::Remove{theirs}).text, "#1 may not remove object " + std::to_string(theirs));
    EXPECT_EQ(op(1, M::Remove{parked}).text, "#1 may not remove object " + std::to_string(parked));
    // An unknown id gets the same text as a forbidden one.
    EXPECT_EQ(op(1, M::Remove{999}).text, "#1 may not remove object 999");
    // Two of the five requests succeeded, and the three refusals send player 2 nothing.
    EXPECT_EQ(tags(queued(leader)), (std::vector<std::string>{"removed", "removed"}));
    with([&](ServerState& s) {
        // Of four objects the ped and the plain vehicle are gone, leaving player 2's car and the
        // occupied parked one.
        EXPECT_EQ(s.objects.size(), 2u);
        EXPECT_FALSE(s.handoff.contains(vehicle));
        EXPECT_EQ(s.window.removed, (ObjectWindow::Pair{1, 1}));
    });
    clock.advance(std::chrono::milliseconds(500));  // the sitter was seen 2 s ago: no longer occupied
    EXPECT_EQ(op(1, M::Remove{parked}).text, "#1 removed object " + std::to_string(parked));
}

TEST_F(Objects, SeatTaken) {
    with([&](ServerState& s) {
        Player& other = s.players.at(2);
        other.car = 5;
        other.car_seat = 1;
        other.seated_at = clock.now();
        // Player 1 asks about car 5, seat 1, where player 2 was seen just now. The rows below
        // change the seat, the asker, the car or the time, and each change alone makes the seat
        // free.
        EXPECT_TRUE(s.seat_taken(1, 5, 1, false, clock.now()));
        EXPECT_FALSE(s.seat_taken(1, 5, 0, false, clock.now()));
        EXPECT_FALSE(s.seat_taken(2, 5, 1, false, clock.now()));  // one's own seat
        EXPECT_FALSE(s.seat_taken(1, 6, 1, false, clock.now()));
        // The sitter's time is 2 s old by then, the same limit at which a parked car stops being
        // occupied for removal.
        EXPECT_FALSE(s.seat_taken(1, 5, 1, false, clock.now() + std::chrono::seconds(2)));
        // With the flag set, the driving time decides: player 2 sits in car 5 but has none yet, so
        // the place is free until the next line sets it.
        EXPECT_FALSE(s.seat_taken(1, 5, -1, true, clock.now()));
        other.driving_at = clock.now();
        EXPECT_TRUE(s.seat_taken(1, 5, -1, true, clock.now()));
    });
}

}  // namespace
}  // namespace norv_net::server
