/*
 * Checks which players a state, a pose or a mark reaches, and when. A scene puts the sender at the
 * origin and the receivers along the x axis; the tests call the target passes at made-up times
 * counted from kT0 and read the players back from the resulting outboxes, or compare connections
 * for marks. The thinning lives in the relay tables of the scene's state, so within one scene the
 * order and times of the calls matter. A position, street flag or seat time changed after the
 * first pass must be followed by players.refresh.
 */
#include "server/relay/recipients.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv_net::server::relay {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant(std::chrono::hours(1000));
constexpr std::uint32_t kSender = 1;

// Counts nothing: the address of each sink is what tells its player in numbers.
struct CountingSink : outbox::Sink {
    void push(const outbox::OutKey&, outbox::Payload) override {}
};

// A sender (player 1 at the origin) and receivers around it, each with an outbox.
struct Scene {
    ServerState s;

    Scene() { put(kSender, 0); }
    Player& put(std::uint32_t number, float x, std::uint32_t zone = 0) {
        Player& p = s.players[number];
        p.set_info({number, "", "", std::nullopt});
        p.pos = proto::Vec3{x, 0, 0};
        p.zone = zone;
        p.outbox = std::make_shared<CountingSink>();
        return p;
    }
    Sender sender() const { return {kSender, s.players.at(kSender).zone}; }
    // Which players a list holds, by their outboxes.
    std::vector<std::uint32_t> numbers(const std::vector<Receiver>& list) const {
        std::vector<std::uint32_t> out;
        for (const Receiver& r : list)
            for (const auto& [n, p] : s.players)
                if (p.outbox.get() == r.outbox) out.push_back(n);
        return out;
    }
    // The source stands at the origin whatever pos the object has. A call can move the relay
    // tables on, so a result depends on the calls before it.
    std::vector<std::uint32_t> object_state(std::uint32_t id, bool changed, bool keyframe, Instant now) {
        std::vector<Receiver> out;
        state_targets(s, Source::Object, id, proto::Vec3{0, 0, 0}, sender(), changed, keyframe, now, out);
        return numbers(out);
    }
};

using Numbers = std::vector<std::uint32_t>;

TEST(StateTargets, UnchangedStatesAreThinnedByTheirTier) {
    struct Case {
        const char* name;
        float d;
        std::string delivered;  // of ten states 30 ms apart
    };
    // At 200 m the interval is 135 ms and two unchanged states may be dropped in a row: sent at 0,
    // dropped at 30 and 60, sent at 90 because the two are used up, not because 135 ms have
    // passed.
    const Case cases[] = {
        {"every state within 60 m", 10, "xxxxxxxxxx"},
        {"85 ms: 1, 3, 5, ...", 100, "x.x.x.x.x."},
        {"135 ms: 1, 4, 7, ...", 200, "x..x..x..x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.put(2, c.d);
        scene.put(3, 5000);  // the owner of the object, far away
        proto::NetObject o;
        o.id = 50;
        o.owner = kSender;
        o.kind = proto::PedOrVehicle::Ped;
        scene.s.objects[50] = o;
        std::string got;
        for (int i = 0; i < 10; ++i)
            got += scene.object_state(50, false, false, kT0 + i * 30ms) == Numbers{2} ? 'x' : '.';
        EXPECT_EQ(got, c.delivered);
    }
}

TEST(StateTargets, AChangedStateAlwaysGoesOutWithin400Metres) {
    Scene scene;
    scene.put(2, 200);
    scene.put(3, 400.5f);
    EXPECT_EQ(scene.object_state(50, true, false, kT0), Numbers{2});
    // At 200 m the interval is 135 ms, yet changed states 10 ms apart go out: a change overrides
    // the thinning.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(scene.object_state(50, true, false, kT0 + i * 10ms), Numbers{2});
    // 401 m: only keyframes; a receiver without a position is not cut by distance.
    EXPECT_EQ(scene.object_state(50, true, true, kT0 + 1s), (Numbers{2, 3}));
    scene.s.players.at(3).pos.reset();
    scene.s.players.refresh(3);
    EXPECT_EQ(scene.object_state(50, true, false, kT0 + 2s), (Numbers{2, 3}));
}

TEST(StateTargets, StreetObjectsOnlyToStreetPlayersAndSeatedPassengersBeyond400Metres) {
    Scene scene;
    scene.put(2, 10).street = true;
    scene.put(3, 10);
    Player& passenger = scene.put(4, 5000);
    passenger.car = 50;
    passenger.seated_at = kT0 - 1500ms;
    proto::NetObject car;
    car.id = 50;
    car.owner = kSender;
    car.kind = proto::PedOrVehicle::Vehicle;
    scene.s.objects[50] = car;
    // Player 4 is 5000 m off and gets the state through its seat in car 50, taken 1.5 s ago.
    EXPECT_EQ(scene.object_state(50, true, false, kT0), (Numbers{2, 3, 4}));
    passenger.seated_at = kT0 - 2s;  // 2 whole seconds: no longer seated
    scene.s.players.refresh(4);
    EXPECT_EQ(scene.object_state(50, true, false, kT0), (Numbers{2, 3}));
    scene.s.objects[50].street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{1, 2, 3};
    passenger.street = true;
    passenger.seated_at = kT0;
    scene.s.players.refresh(4);
    // The street rule comes before the seat: 3 is near but has no street flag, and 4 gets through
    // because it has both flag and seat.
    EXPECT_EQ(scene.object_state(50, true, false, kT0), (Numbers{2, 4}));
}

TEST(PlayerStateTargets, AKeyframeOnceASecondReaches401Metres) {
    Scene scene;
    // At 401 m ordinary states are cut by distance, so each k in the string below is a keyframe.
    scene.put(2, 401);
    scene.put(3, 10, 7);  // another zone
    Player& sender = scene.s.players.at(kSender);
    sender.alive_since = kT0;
    sender.state_word = 9;
    proto::StateFields st;
    st.seq = 77;
    std::string got;
    // Sends 50 ms apart put the second keyframe at step 20, exactly 1000 ms after the first, and
    // the third at step 40.
    for (int i = 0; i <= 40; ++i) {
        std::vector<Receiver> out;
        player_state_targets(scene.s, sender, kSender, st, kT0 + i * 50ms, out);
        got += scene.numbers(out) == Numbers{2} ? 'k' : '.';
        EXPECT_TRUE(scene.numbers(out).empty() || scene.numbers(out) == Numbers{2});
    }
    EXPECT_EQ(got, "k...................k...................k");
    EXPECT_EQ(sender.step_pair_1, (std::pair<std::uint32_t, std::uint32_t>(9, 77)));
    EXPECT_EQ(sender.step_pair_2, sender.step_pair_1);
}

TEST(PlayerStateTargets, AChangeOfTheStateMarksGoesThroughTheThinning) {
    Scene scene;
    scene.put(2, 100);  // the 85 ms tier
    proto::StateFields st;
    auto send = [&](const proto::StateFields& f, Instant at) {
        std::vector<Receiver> out;
        player_state_targets(scene.s, scene.s.players.at(kSender), kSender, f, at, out);
        return scene.numbers(out);
    };
    EXPECT_EQ(send(st, kT0), Numbers{2});  // the first: a keyframe
    // Goes out as an ordinary state and starts the interval; the next, 30 ms on and unchanged, is
    // dropped. A changed seat or vl01 then passes without waiting for the 85 ms.
    EXPECT_EQ(send(st, kT0 + 300ms), Numbers{2});
    EXPECT_EQ(send(st, kT0 + 330ms), Numbers{});
    proto::StateFields seated = st;
    seated.seat = 2;
    EXPECT_EQ(send(seated, kT0 + 360ms), Numbers{2});
    proto::StateFields vl = seated;
    vl.vl01 = proto::Vl01{1, 9};
    EXPECT_EQ(send(vl, kT0 + 390ms), Numbers{2});
    // Both 9 and 7 become 5, so nothing counts as changed and the state, 30 ms after the last one,
    // is dropped.
    vl.vl01->small = 7;  // capped at 5 like 9: unchanged
    EXPECT_EQ(send(vl, kT0 + 420ms), Numbers{});
}

TEST(PoseTargets, DistanceTiersAndDefaults) {
    Scene scene;
    scene.put(2, 10);
    scene.put(3, 151);
    scene.put(4, 100);
    scene.s.players[5].outbox = std::make_shared<CountingSink>();  // no position: never cut by distance
    std::vector<Receiver> out;
    pose_targets(scene.s, Source::Player, kSender, proto::Vec3{0, 0, 0}, scene.sender(), kT0, out);
    EXPECT_EQ(scene.numbers(out), (Numbers{2, 4, 5}));
    out.clear();
    // 50 ms later only the nearest (every pose) gets it; 4 has 115 ms, 5 the default 115 ms.
    pose_targets(scene.s, Source::Player, kSender, proto::Vec3{0, 0, 0}, scene.sender(), kT0 + 50ms, out);
    EXPECT_EQ(scene.numbers(out), Numbers{2});
    out.clear();
    // Players 4 and 5 got nothing at 50 ms, so their interval still runs from kT0 and ends exactly
    // here.
    pose_targets(scene.s, Source::Player, kSender, proto::Vec3{0, 0, 0}, scene.sender(), kT0 + 115ms, out);
    EXPECT_EQ(scene.numbers(out), (Numbers{2, 4, 5}));
    // A source 151 m from a receiver is cut whatever its entry says.
    scene.s.players.at(3).relay[RelayKey{0, kSender}].pose_every = std::chrono::nanoseconds(0);
    out.clear();
    pose_targets(scene.s, Source::Player, kSender, proto::Vec3{0, 0, 0}, scene.sender(), kT0 + 300ms, out);
    EXPECT_EQ(scene.numbers(out), (Numbers{2, 4, 5}));
}

TEST(PoseTargets, CompactFlagIsTheGamesPoseBit) {
    Scene scene;
    scene.put(2, 10).mod_v1 = 8;
    scene.put(3, 10).mod_v1 = 16;
    std::vector<Receiver> out;
    pose_targets(scene.s, Source::Player, kSender, proto::Vec3{0, 0, 0}, scene.sender(), kT0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].compact);
    EXPECT_FALSE(out[1].compact);
    out.clear();
    // The same two players swap: bit 8 counts for poses and bit 16 for states. The keyframe keeps
    // the thinning out of the check.
    state_targets(scene.s, Source::Player, kSender, proto::Vec3{0, 0, 0}, scene.sender(), true, true, kT0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].compact);
    EXPECT_TRUE(out[1].compact);
}

// Marks go to connections, not outboxes, and the sender is known by its connection as well as by
// its number, so the sender gets one here that the tests pass along as own.
struct MarkScene : Scene {
    ConnectionHandle own;
    MarkScene() {
        own = std::make_shared<FakeForMarks>();
        s.players.at(kSender).connection = own;
    }
    struct FakeForMarks : GameConnection {
        asio::any_io_executor executor() const override { return {}; }
        UdpAddress remote() const override { return {}; }
        asio::awaitable<NetResult<MessageStream>> accept_stream() override { co_return Err{NetError::io("no")}; }
        asio::awaitable<NetResult<std::unique_ptr<StreamWriter>>> open_uni() override {
            co_return Err{NetError::io("no")};
        }
        NetResult<void> send_datagram(ByteView) override { return {}; }
        std::optional<NetResult<Bytes>> try_read_datagram() override { return Err{NetError::io("no")}; }
        void wake_on_datagram(std::shared_ptr<sync::Wake>) override {}
        void close(std::uint64_t, std::string_view) override {}
        std::optional<quic::CloseInfo> close_info() const override { return std::nullopt; }
        quic::PathStats stats() const override { return {}; }
        NetResult<Bytes> export_keying_material(std::string_view, ByteView, std::size_t) const override {
            return Bytes{};
        }
    };
};

TEST(MarkTargets, TwentyFourASecondThenTheWindowRestarts) {
    MarkScene scene;
    Player& me = scene.s.players.at(kSender);
    // Together these make the sender a driver, without which a sub-kind 0 mark is refused.
    me.vehicle_at = kT0;
    me.driver = true;
    me.seat = -1;
    scene.put(2, 10).connection = std::make_shared<MarkScene::FakeForMarks>();
    std::string got;
    // 26 marks fall within 250 ms, so the last two exceed the 24 of one window. One second after
    // the first mark a new window starts.
    for (int i = 0; i < 26; ++i)
        got += mark_targets(scene.s, kSender, scene.own, 0, 0, kT0 + i * 10ms) ? 'x' : '.';
    EXPECT_EQ(got, std::string(24, 'x') + "..");
    EXPECT_TRUE(mark_targets(scene.s, kSender, scene.own, 0, 0, kT0 + 1s));
    // Another connection of the same number is nobody.
    EXPECT_FALSE(mark_targets(scene.s, kSender, std::make_shared<MarkScene::FakeForMarks>(), 0, 0, kT0 + 2s));
}

TEST(MarkTargets, ADriversMarkAndAMarkAboutAVehicle) {
    MarkScene scene;
    auto far = std::make_shared<MarkScene::FakeForMarks>();
    auto near = std::make_shared<MarkScene::FakeForMarks>();
    scene.put(2, 500).connection = far;
    scene.put(3, 10).connection = near;
    proto::NetObject car;
    car.id = 40;
    car.owner = kSender;
    car.kind = proto::PedOrVehicle::Vehicle;
    car.owner_epoch = 6;
    // The car at 480 m is 20 m from player 2 and 470 m from player 3, beyond the 400 m for marks
    // about a vehicle; from the sender it is player 3 that is near. The lists thus show which
    // point the distance was taken from.
    car.pos = {480, 0, 0};
    scene.s.objects[40] = car;
    proto::NetObject ped = car;
    ped.id = 41;
    ped.kind = proto::PedOrVehicle::Ped;
    scene.s.objects[41] = ped;
    proto::NetObject other = car;
    other.id = 42;
    other.owner = 2;
    scene.s.objects[42] = other;

    // Not driving: a sub-kind 0 mark is nothing.
    EXPECT_FALSE(mark_targets(scene.s, kSender, scene.own, 0, 40, kT0));
    auto about = mark_targets(scene.s, kSender, scene.own, 1, 40, kT0);
    ASSERT_TRUE(about);
    EXPECT_EQ(about->kind, Source::Object);
    EXPECT_EQ(about->id, 40u);
    EXPECT_EQ(about->owner_epoch, 6u);
    EXPECT_EQ(about->to, std::vector<ConnectionHandle>{far});  // near the car, not the sender
    EXPECT_FALSE(mark_targets(scene.s, kSender, scene.own, 1, 41, kT0));  // a ped
    EXPECT_FALSE(mark_targets(scene.s, kSender, scene.own, 1, 42, kT0));  // not the sender's

    Player& me = scene.s.players.at(kSender);
    me.vehicle_at = kT0;
    me.driver = true;
    me.seat = -1;
    // Sub-kind 0 speaks of the sender itself, so the passed object id 40 does not show up in the
    // answer: id is the player's number and the distance runs from the player.
    auto driver = mark_targets(scene.s, kSender, scene.own, 0, 40, kT0);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->kind, Source::Player);
    EXPECT_EQ(driver->id, kSender);
    EXPECT_EQ(driver->to, std::vector<ConnectionHandle>{near});
}

}  // namespace
}  // namespace norv_net::server::relay
