// The client's world: what a late, repeated or unknown datagram may change, and the bounds on what the server can
// make the client keep.

#include "client/world.hpp"

#include <gtest/gtest.h>

#include "client/apply.hpp"
#include "base/little_endian.hpp"
#include "proto/datagram.hpp"

namespace norv_net::client {
namespace {

using namespace std::chrono_literals;

// Fixed start that tests add durations to, so rules about half a second or a second are exercised
// without sleeping or reading a real clock.
const Instant t0 = Instant{} + 1000s;

// Puts the players straight into the map with no join message. Poses and relays are kept just for
// numbers found there, so a number left out of the list stands for an unknown sender.
ClientWorld with_players(std::initializer_list<std::uint32_t> numbers) {
    ClientWorld w;
    for (std::uint32_t n : numbers)
        w.players[n] = proto::PlayerInfo{n, "p" + std::to_string(n), std::string(64, 'a'), std::nullopt};
    return w;
}

// Filler of a chosen length, not a well-formed pose. It serves where sequence, time and sender
// decide the outcome, not the content.
Bytes pose(std::size_t n, std::byte fill = std::byte{1}) { return Bytes(n, fill); }

// Builds a 9-byte header and a zeroed body: the kind in byte 0, then a in bytes 1 to 4 and b in
// bytes 5 to 8, both little-endian. In these tests a is the player or object number and b the
// sequence, so a body of 1100 gives a 1109-byte datagram.
Bytes headed(std::uint8_t kind, std::uint32_t a, std::uint32_t b, std::size_t body) {
    Bytes d(9 + body, std::byte{0});
    d[0] = std::byte{kind};
    le::store(d.data() + 1, a);
    le::store(d.data() + 5, b);
    return d;
}

// The order comes from the difference modulo 2^32: 0 minus 0xFFFFFFFF is 1, so 0 is newer. The
// furthest step that still counts as ahead is 0x7FFFFFFF.
TEST(ClientWorld, SequencesCountPastTheWrap) {
    EXPECT_TRUE(is_newer(1, 0));
    EXPECT_TRUE(is_newer(0, 0xFFFFFFFFu));
    EXPECT_FALSE(is_newer(5, 5));
    EXPECT_FALSE(is_newer(0x80000000u, 0));  // 2^31 ahead counts as older
    EXPECT_TRUE(is_newer(0x7FFFFFFFu, 0));
}

TEST(ClientWorld, APoseIsTakenWhenNewerOrWhenTheStoredOneIsStale) {
    ClientWorld w = with_players({3});
    struct Case {
        const char* what;
        std::uint32_t seq;
        Clock::duration later;
        bool taken;
    } cases[] = {
        {"the same sequence at once", 10, 100ms, false},
        {"an older one", 9, 100ms, false},
        {"a newer one", 11, 100ms, true},
        {"the same sequence a second later", 10, 1s, true},
        {"2^31 ahead", 10 + 0x80000000u, 100ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both maps are emptied so that each case meets exactly one stored pose, sequence 10 at
        // t0. Otherwise a case would be judged against the one before it.
        w.player_poses.clear();
        w.poses.clear();
        w.accept_pose(3, 10, pose(20), t0);
        w.accept_pose(3, c.seq, pose(20, std::byte{2}), t0 + c.later);
        EXPECT_EQ(w.player_poses.at(3).seq, c.taken ? c.seq : 10u);
        // A refused pose must not enter the history either. For the repeat after a second this is
        // the line that tells, since the stored sequence is 10 whether or not the pose was taken.
        EXPECT_EQ(w.poses.at({Subject::Player, 3}).size(), c.taken ? 2u : 1u);
    }
    w.accept_pose(4, 1, pose(20), t0);
    EXPECT_FALSE(w.player_poses.contains(4));  // not a player the client knows
}

TEST(ClientWorld, DatagramsOfEachKindReachTheirRule) {
    ClientWorld w = with_players({3});
    w.objects[7] = proto::NetObject{.id = 7, .owner = 3, .kind = proto::PedOrVehicle::Ped};
    w.objects[8] = proto::NetObject{.id = 8, .owner = 3, .kind = proto::PedOrVehicle::Vehicle};
    DatagramForms forms{};
    apply_datagram(w, headed(4, 3, 1, 1100), forms, 0, t0);  // 1109 bytes: considered
    EXPECT_TRUE(w.player_poses.contains(3));
    // Cleared so that the next datagram can show its effect. Its sequence 2 is newer, which leaves
    // the size, one byte over 1109, as the reason for the drop.
    w.player_poses.clear();
    apply_datagram(w, headed(4, 3, 2, 1101), forms, 0, t0);  // 1110 bytes: dropped
    EXPECT_FALSE(w.player_poses.contains(3));
    apply_datagram(w, headed(6, 7, 1, 30), forms, 0, t0);
    apply_datagram(w, headed(6, 8, 1, 30), forms, 0, t0);
    EXPECT_TRUE(w.object_poses.contains(7));   // a ped
    EXPECT_FALSE(w.object_poses.contains(8));  // a vehicle
    apply_datagram(w, headed(6, 7, 1, 30), forms, 0, t0 + 10ms);
    EXPECT_EQ(w.poses.at({Subject::Object, 7}).size(), 1u);  // the same sequence again

    proto::StateSample object{proto::StateSample::Object{}};
    std::get<proto::StateSample::Object>(object.value).id = 99;
    apply_datagram(w, object.encode(), forms, 0, t0);
    EXPECT_TRUE(w.object_states.empty());  // an object the client does not know
    // The same sample goes in again with just its id changed, from 99 to 8, so being known makes
    // the difference. Object 8 is a vehicle: it keeps states although its kind 6 pose was refused
    // above.
    std::get<proto::StateSample::Object>(object.value).id = 8;
    apply_datagram(w, object.encode(), forms, 0, t0);
    EXPECT_TRUE(w.object_states.contains(8));

    // The echo carries a time in microseconds and the fourth argument is the time of arrival on
    // the same scale: 4000 - 1000 = 3000, which is 3 ms.
    proto::StateSample echo{proto::EchoSample{{}, 1'000}};
    apply_datagram(w, echo.encode(), forms, 4'000, t0);
    EXPECT_EQ(w.datagram_rtt, std::chrono::nanoseconds(3ms));
    apply_datagram(w, echo.encode(), forms, 500, t0);
    EXPECT_EQ(w.datagram_rtt, std::chrono::nanoseconds(0));  // never below zero
}

TEST(ClientWorld, RelaysKeepTheNewest512OfKnownPlayers) {
    ClientWorld w = with_players({3});
    // Sequences 0 to 512 make one relay more than the bound, so number 0 is pushed out and number
    // 1 becomes the front.
    for (std::uint32_t i = 0; i < 513; ++i)
        apply_datagram(w, headed(5, 3, i, 10), {}, 0, t0);
    ASSERT_EQ(w.relays.size(), 512u);
    EXPECT_EQ(w.relays.front().second, 1u);
    apply_datagram(w, headed(5, 4, 0, 10), {}, 0, t0);
    EXPECT_EQ(w.relays.back().sender, 3u);
    w.forget_player(3);
    EXPECT_TRUE(w.relays.empty());
}

TEST(ClientWorld, AHandedOffVehicleLosesItsVl01ForHalfASecond) {
    ClientWorld w = with_players({3, 4});
    w.objects[8] = proto::NetObject{.id = 8, .owner = 3, .kind = proto::PedOrVehicle::Vehicle};
    proto::StateFields s;
    s.seq = 1;
    s.vl01 = proto::Vl01{5, 1};
    w.accept_state(Subject::Object, 8, s, t0);
    ASSERT_TRUE(w.object_states.at(8).state.vl01);

    // An edited copy is passed in, so update_object can compare its owner, 4, with the stored
    // owner, 3, and recognise the handoff.
    proto::NetObject moved = w.objects.at(8);
    moved.owner = 4;
    w.update_object(moved, t0);
    EXPECT_FALSE(w.object_states.at(8).state.vl01);  // cleared at the handoff

    // This state carries VL01 {5, 1}, but 300 ms after the handoff it is still withheld. The rest
    // of the state is kept, as the history count at the end shows.
    s.seq = 2;
    w.accept_state(Subject::Object, 8, s, t0 + 300ms);
    EXPECT_FALSE(w.object_states.at(8).state.vl01);
    s.seq = 3;
    s.vl01.reset();
    w.accept_state(Subject::Object, 8, s, t0 + 600ms);
    EXPECT_EQ(w.object_states.at(8).state.vl01, (proto::Vl01{0, 0}));  // the hold fills it in
    // The states at 700 ms and 1300 ms both carry VL01. They are 600 ms apart, longer than the
    // half second needed, so the second one ends the hold and its value gets through.
    s.seq = 4;
    s.vl01 = proto::Vl01{5, 1};
    w.accept_state(Subject::Object, 8, s, t0 + 700ms);
    s.seq = 5;
    w.accept_state(Subject::Object, 8, s, t0 + 1300ms);
    EXPECT_FALSE(w.vl01_holds.contains(8));  // held with VL01 for half a second
    EXPECT_EQ(w.object_states.at(8).state.vl01, (proto::Vl01{5, 1}));
    EXPECT_EQ(w.object_state_history.at(8).size(), 5u);
}

TEST(ClientWorld, ThingsStopAt168NewIds) {
    ClientWorld w;
    w.held_enabled = true;
    auto thing = [](std::uint64_t id, std::uint64_t rev) {
        proto::SmallThing t;
        t.id = id;
        t.rev = rev;
        t.prop.model = 0x1234;
        t.place.value = proto::ThingPlace::Loose{};
        return t;
    };
    for (std::uint64_t id = 1; id <= 168; ++id)
        w.put_thing(thing(id, 1));
    // The bound applies to new ids: 500 is refused once 168 are kept, while id 5 can still be
    // updated and removed below.
    w.put_thing(thing(500, 1));
    EXPECT_EQ(w.things.size(), 168u);
    EXPECT_FALSE(w.things.contains(500));
    w.put_thing(thing(5, 2));
    EXPECT_EQ(w.things.at(5).rev, 2u);
    w.put_thing(thing(5, 1));
    EXPECT_EQ(w.things.at(5).rev, 2u);  // an older revision
    // A removal counts only if its revision is not older than the kept one. Revision 1 is ignored
    // while 2 is kept, so a late removal cannot delete a newer thing.
    w.thing_gone(5, 1);
    EXPECT_TRUE(w.things.contains(5));
    w.thing_gone(5, 2);
    EXPECT_FALSE(w.things.contains(5));
}

TEST(ClientWorld, PingRoundTripsAreTheMedianOfTheLastFive) {
    ClientWorld w;
    for (auto ms : {30ms, 10ms, 20ms})
        w.record_ping(2, ms);
    EXPECT_EQ(w.ping_rtt.at(2), std::chrono::nanoseconds(20ms));
    // With an even number of samples the lower middle one is used: 10 and 20 give 10, not 15.
    w.record_ping(3, 10ms);
    w.record_ping(3, 20ms);
    EXPECT_EQ(w.ping_rtt.at(3), std::chrono::nanoseconds(10ms));
    // Player 2 now has seven samples, 30, 10, 20, 1, 1, 1, 1, of which the last five stay, so 20
    // is at the front.
    for (auto ms : {1ms, 1ms, 1ms, 1ms})
        w.record_ping(2, ms);
    EXPECT_EQ(w.ping_samples.at(2).size(), 5u);  // the 30 ms went first
    EXPECT_EQ(w.ping_samples.at(2).front(), std::chrono::nanoseconds(20ms));
    w.datagram_rtt = 4ms;
    EXPECT_EQ(w.player_delay(3), std::chrono::nanoseconds(6ms));
    // Without a ping for the player the delay is empty rather than zero.
    EXPECT_EQ(w.player_delay(9), std::nullopt);
}

TEST(ClientWorld, AWeatherSegmentOfTheSameEpochStaysWithin25MsOfItsCourse) {
    ClientWorld w;
    proto::World first;
    first.weather_segment = proto::WeatherSegment{.epoch = 4, .sample_ms = 10'000};
    w.set_world(first, t0);
    proto::World next = first;
    next.weather_segment->sample_ms = 11'040;  // 40 ms beyond where a second later puts it
    w.set_world(next, t0 + 1s);
    EXPECT_EQ(w.world->world.weather_segment->sample_ms, 11'025u);
    EXPECT_EQ(w.segment_first_at, t0);
    // The offset is the corrected sample less the second that has passed: 11,025 - 1,000 = 10,025.
    // The start stays at t0, so the correction shifts the course instead of restarting it.
    EXPECT_EQ(w.segment_offset_ms, 10'025);
    // On epoch 4's course the sample at two seconds would be 12,025. Taking 11,040 unchanged shows
    // that a new epoch is not held to the old course.
    next.weather_segment->epoch = 5;  // another blend: taken as sent
    w.set_world(next, t0 + 2s);
    EXPECT_EQ(w.world->world.weather_segment->sample_ms, 11'040u);
}

TEST(ClientWorld, APlayerWhoLeftIsForgottenAndListedAsDeparted) {
    ClientWorld w = with_players({3});
    w.accept_pose(3, 1, pose(10), t0);
    // This copies the pointer, not the list. player_left has to put a new list in place rather
    // than edit this one, or a reader holding the earlier copy would see it change.
    auto shared = w.departed;
    w.player_left(3, t0);
    w.forget_player(3);
    EXPECT_FALSE(w.players.contains(3));
    EXPECT_TRUE(w.poses.empty());
    ASSERT_EQ(w.departed->size(), 1u);
    EXPECT_TRUE(shared->empty());  // an earlier copy keeps what it had
}

TEST(ClientWorld, ALookIsKeptBeforeItsPlayerIsKnownUpToThePlayersBound) {
    ClientWorld w = with_players({});
    w.look(7, {0x11, 0x22}, std::nullopt, t0);
    EXPECT_EQ(w.look_items.at(7), (std::vector<std::uint32_t>{0x11, 0x22}));
    EXPECT_EQ(w.look_at.at(7), t0);
    // Player 7 already fills one place, so the loop stops after adding kPlayers - 1 more. The next
    // unknown number is then the first one over the bound.
    for (std::uint32_t id = 100; w.look_items.size() < ClientWorld::kPlayers; ++id)
        w.look(id, {1}, std::nullopt, t0);
    w.look(50'000, {1}, std::nullopt, t0);
    EXPECT_FALSE(w.look_items.contains(50'000));
    w.look(7, {0x33}, std::nullopt, t0 + 1s);
    EXPECT_EQ(w.look_items.at(7), std::vector<std::uint32_t>{0x33}) << "a kept one still changes";
}

}  // namespace
}  // namespace norv_net::client
