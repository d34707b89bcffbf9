// The datagram side of a joined session, with three to five players whose
// outboxes record what is queued for them.

#include "server/session/datagrams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "codec/compact_pose.hpp"
#include "base/little_endian.hpp"
#include "server/outbox.hpp"
#include "proto/datagram.hpp"
#include "proto/datagram_fixtures.hpp"
#include "quic_loop.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server::session {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::operator+;

// Keeps every push in order, where a real outbox replaces a queued payload of the same key. The
// length of the list is therefore the number of payloads forwarded to that player.
struct RecordingOutbox : outbox::Sink {
    std::vector<std::pair<outbox::OutKey, outbox::Payload>> pushed;
    void push(const outbox::OutKey& key, outbox::Payload payload) override { pushed.emplace_back(key, payload); }
};

Bytes text_bytes(std::string_view text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

// A full pose of 40 of 48 bones, with the numbers the game wrote.
Bytes pose_datagram() {
    // The 16000000 is 0x16 in little-endian order, the value that the forwarded pose must still
    // carry, and 3000 is 48, the number of bones.
    Bytes out = hex("04 15000000 16000000") + text_bytes("TVQ2") + hex("a1a2a3a4a5a6a7a8 3000 b1b2b3b4");
    // Six bytes give one bit for each of the 48 bones; five full bytes set 40 of them, which must
    // agree with the 40 records of 6 bytes added next.
    out = out + hex("ffffffffff00");  // the presence mask
    out.resize(out.size() + 40 * 6);  // bones at rest: the compact form keeps them exactly
    out.push_back(std::byte{0});  // no trailing records
    return out;
}

// A living player on foot: a seat of -128 is recorded as kNoSeat. Tests change single fields from
// here.
proto::StateFields standing(proto::Vec3 pos) {
    proto::StateFields s;
    s.seq = 1;
    s.pos = pos;
    s.vital = 200;
    s.seat = -128;
    return s;
}

// The variant's alternative sets the kind of the datagram, so the same fields can be sent as a
// player's state or, through object_state, as an object's.
Bytes player_state(const proto::StateFields& f) {
    proto::StateSample sample;
    sample.value = proto::StateSample::Player{f};
    return sample.encode();
}
Bytes object_state(const proto::StateFields& f) {
    proto::StateSample sample;
    sample.value = proto::StateSample::Object{f};
    return sample.encode();
}

// Feeds datagrams straight into take_datagram as if a game had sent them, and offers two places to
// look for the result. Poses, states and ped payloads pass through the recipient's outbox and show
// up in pushed() and last(); probes, voice, marks and thing motions go directly to the connection
// and show up in sent_to(). The server state is read and changed under locked(), and time moves
// only when a test advances the clock.
class Datagrams : public test_support::ServerFixture {
protected:
    struct Game {
        test_support::FakeGame fake;
        std::shared_ptr<RecordingOutbox> outbox = std::make_shared<RecordingOutbox>();
        JoinedPlayer who;
        // What the session keeps between datagrams, such as the times of the last datagram and the
        // last state. It has to be the same object for all datagrams of one game.
        DatagramSide side;
    };
    // Tests hold on to the reference that join() returns, so a game must keep its address while
    // others join.
    std::map<std::uint32_t, std::unique_ptr<Game>> games;


    // A joined player at x metres from the origin.
    Game& join(std::uint32_t number, float x, std::uint32_t mod_v1 = 0, std::uint32_t zone = 0) {
        auto g = std::make_unique<Game>(Game{add_player(number, zone), std::make_shared<RecordingOutbox>(), {},
                                             DatagramSide(clock.now())});
        // The connection id, number * 100, is written to the player's record below as well, so
        // that the session and the record belong together.
        g->who = JoinedPlayer{proto::PlayerInfo{number, "p", key_of(number), std::nullopt}, g->fake.connection,
                              number * 100, false};
        locked([&](ServerState& s) {
            Player& p = s.players.at(number);
            p.pos = proto::Vec3{x, 0, 0};
            p.mod_v1 = mod_v1;
            p.connection_id = number * 100;
            p.outbox = g->outbox;
        });
        // An existing number is not replaced: a second join with it would return the old game,
        // while the player's record already points to the new outbox. Use each number once per
        // test.
        return *games.emplace(number, std::move(g)).first->second;
    }

    void send(std::uint32_t number, const Bytes& d) {
        Game& g = *games.at(number);
        take_datagram(handle, g.who, g.side, d);
    }

    std::vector<Bytes> sent_to(std::uint32_t number) { return games.at(number)->fake.connection->sent_datagrams(); }
    std::size_t pushed(std::uint32_t number) { return games.at(number)->outbox->pushed.size(); }
    // Needs at least one push, since back() on an empty list is undefined. Tests assert the count
    // first.
    const outbox::Payload& last(std::uint32_t number) { return games.at(number)->outbox->pushed.back().second; }

    // The model is always 0x1234, and states that refer to the object have to name it to be
    // accepted. An object already stored under the id is overwritten.
    void object(std::uint32_t id, std::uint32_t owner, proto::PedOrVehicle kind, proto::Vec3 pos,
                bool auto_place = false) {
        locked([&](ServerState& s) {
            proto::NetObject o;
            o.id = id;
            o.owner = owner;
            o.kind = kind;
            o.model = 0x1234;
            o.pos = pos;
            o.auto_place = auto_place;
            s.objects[id] = o;
        });
    }
};

TEST_F(Datagrams, APoseReachesCompactAndFullRecipientsByTheirGamesBits) {
    join(1, 0);
    // Bit 8 of mod_v1 asks for compact poses and bit 16 for compact states, so this game gets the
    // compact pose and player 3 the full one.
    join(2, 5, 8);
    join(3, 6, 16);  // compact states only
    join(4, 7, 8 | 16);
    // If the pose could not be compressed, the checks on the compact form below would have nothing
    // to work on.
    ASSERT_TRUE(compact_pose::compress(pose_datagram()));
    send(1, pose_datagram());

    // The server puts the sender's number in front and leaves the body as it came.
    Bytes full = proto::build_pose(1, 0x16, proto::split_pose(pose_datagram())->body);
    EXPECT_EQ(pushed(1), 0u);
    ASSERT_EQ(pushed(2), 1u);
    ASSERT_EQ(pushed(3), 1u);
    ASSERT_EQ(pushed(4), 1u);
    EXPECT_EQ(*last(3), full);
    EXPECT_EQ(std::to_integer<int>((*last(2))[0]), 0x81);
    EXPECT_EQ(last(2).get(), last(4).get());  // compressed once, shared
    auto body = proto::split_pose(full)->body;
    // Nothing is lost on the way: the expanded body equals the full one byte for byte.
    EXPECT_EQ(compact_pose::expand(*last(2))->body, Bytes(body.begin(), body.end()));
    // The key is the kind, 0 for a player, and the sender's number, so poses of different players
    // do not replace each other.
    EXPECT_EQ(std::get<outbox::PairKey>(games.at(2)->outbox->pushed[0].first), (outbox::PairKey{0, 1}));

    // Without a position of its own, nobody gets its pose.
    join(5, 0);
    // join() always sets a position, so it is taken away afterwards.
    locked([](ServerState& s) { s.players.at(5).pos.reset(); });
    send(5, pose_datagram());
    EXPECT_EQ(pushed(2), 1u);
}

TEST_F(Datagrams, AQueuedPoseAndStateOfOnePlayerKeepEachOther) {
    // A real outbox on a loopback connection, held back long enough to look at its queue.
    asio::io_context quic_io;
    EXPECT_TRUE(test_support::run_connected(
        quic_io, [&](quic::Connection client, quic::Connection server) -> asio::awaitable<void> {
            // The 50 ms hold keeps the payloads in the queue until they are counted; nothing here
            // waits in between.
            auto box = outbox::Outbox::make(server, 50ms);
            join(1, 0);
            join(2, 5);
            locked([&](ServerState& s) { s.players.at(2).outbox = box; });
            send(1, pose_datagram());
            send(1, player_state(standing({0, 0, 0})));
            send(1, pose_datagram());  // the newer pose replaces the older
            // Three payloads were forwarded but two remain: the state has a key of its own, and
            // the second pose took the place of the first.
            EXPECT_EQ(box->queued(), 2u);
            (void)client;
            // Makes the lambda a coroutine, as its return type demands.
            co_return;
        }));
}

TEST_F(Datagrams, AProbeComesBackByteForByteToItsSenderOnly) {
    join(1, 0);
    join(2, 1);
    Bytes probe = hex("02 0102030405060708 1112131415161718 ff");
    send(1, probe);
    // The answer goes straight to the connection, not through the outbox.
    EXPECT_EQ(sent_to(1), std::vector<Bytes>{probe});
    EXPECT_TRUE(sent_to(2).empty());
    EXPECT_EQ(pushed(2), 0u);
}

TEST_F(Datagrams, ANonFiniteNumberChangesNothing) {
    join(1, 0);
    join(2, 5);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    proto::StateFields bad = standing({1, 2, 3});
    bad.vector_a = {0, nan, 0};  // a speed
    send(1, player_state(bad));
    Bytes raw = player_state(standing({1, 2, 3}));
    // Patches the encoded bytes, so that a bad position is tried as well as the bad speed above.
    le::store<float>(raw.data() + 17, nan);  // y
    send(1, raw);
    locked([](ServerState& s) {
        const Player& p = s.players.at(1);
        // Still the position set by join(), not the 1, 2, 3 of the two datagrams. The other fields
        // show that neither was taken as a last state or forwarded.
        EXPECT_EQ(p.pos, (proto::Vec3{0, 0, 0}));
        EXPECT_FALSE(p.last_state.at);
        EXPECT_FALSE(p.seq);
        EXPECT_FALSE(p.forwarded);
    });
    EXPECT_EQ(pushed(2), 0u);
}

TEST_F(Datagrams, APlayerStateIsRecordedThenForwarded) {
    join(1, 0);
    join(2, 5, 16);
    join(3, 6);
    proto::StateFields st = standing({1, 2, 3});
    st.word_b = 44;
    st.seq = 9;
    st.heading = 90;
    send(1, player_state(st));
    locked([&](ServerState& s) {
        const Player& p = s.players.at(1);
        EXPECT_EQ(p.pos, (proto::Vec3{1, 2, 3}));
        EXPECT_EQ(p.last_state.at, clock.now());
        EXPECT_EQ(p.seq, 9);
        EXPECT_EQ(p.state_word, 44u);
        EXPECT_EQ(p.alive_since, clock.now());
        EXPECT_TRUE(p.alive);
        EXPECT_TRUE(p.on_foot);
        EXPECT_EQ(p.life, Life::Alive);
        EXPECT_EQ(p.car_seat, kNoSeat);
    });
    // The time is kept twice, in the player's record and in the session's own side.
    EXPECT_EQ(games.at(1)->side.last_state, clock.now());
    ASSERT_EQ(pushed(2), 1u);
    ASSERT_EQ(pushed(3), 1u);
    // Player 2 has bit 16 and gets the compact kind 0x82; player 3 has no bits and gets the plain
    // kind 1.
    EXPECT_EQ(std::to_integer<int>((*last(2))[0]), 0x82);
    EXPECT_EQ(std::to_integer<int>((*last(3))[0]), 1);

    // Dead: alive tracking ends, and life goes on to Dead.
    st.flags = 0x80;
    // The flag alone decides here: vital is still 200. The sequence is still 9 too, and the state
    // is recorded all the same, unlike a repeated object state.
    send(1, player_state(st));
    locked([](ServerState& s) {
        const Player& p = s.players.at(1);
        EXPECT_FALSE(p.alive_since);
        EXPECT_FALSE(p.alive);
        EXPECT_EQ(p.life, Life::Dead);
    });
}

TEST_F(Datagrams, APassengerRidesWithItsCarOnlyWhileTheCarsStreetEntryIsFresh) {
    join(1, 0);  // the passenger
    join(2, 10);  // the car's owner and publisher
    object(50, 2, proto::PedOrVehicle::Vehicle, {20, 0, 0});
    auto publish = [&](Instant at) {
        // The 2 and the 200 are the number and the connection id that join() gave the owner.
        // Writing the entry directly lets the test choose its age.
        locked([&](ServerState& s) { s.street_objects[50] = StreetEntry{2, 200, 1, at, 1, std::nullopt}; });
    };
    proto::StateFields st = standing({1, 0, 0});
    st.sp01 = 50;
    // Must equal the model of object 50, or the car is not taken as the player's.
    st.vehicle_key = 0x1234;
    // Bit 3 says that the player is in a vehicle. A driver sets bit 4 as well and has seat -1.
    st.flags = 1 << 3;
    st.seat = 0;
    struct Case {
        const char* name;
        Clock::duration entry_age;
        proto::Vec3 pos;
    };
    // The limit lies between the two ages. With a fresh entry the player is placed at the car, at
    // 20 m; with an old one the position it reported, 1 m, stands.
    const Case cases[] = {
        {"1.9 s old", 1900ms, {20, 0, 0}},
        {"3 s old", 3s, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish(clock.now() - c.entry_age);
        st.seq += 1;
        send(1, player_state(st));
        locked([&](ServerState& s) {
            const Player& p = s.players.at(1);
            EXPECT_EQ(p.pos, c.pos);
            // The reported position is kept here in both cases, even where pos follows the car.
            EXPECT_EQ(p.last_state.pos, (proto::Vec3{1, 0, 0}));
            EXPECT_EQ(p.car, 50u);
            EXPECT_EQ(p.car_seat, 0);
            EXPECT_EQ(p.seated_at, clock.now());
            EXPECT_FALSE(p.on_foot);
        });
    }
    // A car of another model is not the player's.
    st.vehicle_key = 0x9999;
    send(1, player_state(st));
    locked([](ServerState& s) { EXPECT_FALSE(s.players.at(1).car); });
}

TEST_F(Datagrams, ADriversSeatTakenByAnotherIsCounted) {
    join(1, 0);
    join(2, 1);
    object(50, 2, proto::PedOrVehicle::Vehicle, {2, 0, 0});
    proto::StateFields st = standing({1, 0, 0});
    st.sp01 = 50;
    st.vehicle_key = 0x1234;
    // Shifts bind tighter than the bitwise or, so this sets bits 3 and 4.
    st.flags = 1 << 3 | 1 << 4;
    st.seat = -1;
    // Player 2 takes the seat first, so the state of player 1 that follows is the one that
    // conflicts.
    send(2, player_state(st));
    send(1, player_state(st));
    locked([&](ServerState& s) {
        // The conflict is counted but not refused: player 1 is recorded as the driver too.
        EXPECT_EQ(s.window.driver_conflict_states, 1u);
        const Player& p = s.players.at(1);
        EXPECT_EQ(p.driving_at, clock.now());
        EXPECT_EQ(p.drove, 50u);
        EXPECT_TRUE(p.driver);
        EXPECT_EQ(p.vehicle, 0x1234u);
    });
}

TEST_F(Datagrams, ObjectStatesAreDedupedPerPublisher) {
    join(1, 0);
    join(2, 5);
    join(3, 8);
    object(50, 1, proto::PedOrVehicle::Ped, {1, 0, 0});
    proto::StateFields st = standing({2, 0, 0});
    st.id = 50;
    // The model in the state has to match that of the object.
    st.long_a = 0x1234;
    struct Case {
        const char* name;
        std::uint32_t from;
        std::uint32_t seq;
        bool taken;
    };
    // A state is taken if its sequence is ahead of the last one from the same publisher. From
    // 0x7FFFFFFF to 0x80000000 is a step of one, although as a signed number it would turn
    // negative. A new owner starts afresh, so it may repeat the last sequence.
    const Case cases[] = {
        {"the first", 1, 7, true},
        {"the same sequence again", 1, 7, false},
        {"an older one", 1, 6, false},
        {"the next", 1, 0x7FFFFFFF, true},
        {"over the wrap", 1, 0x80000000, true},
        {"the same sequence from the new owner", 2, 0x80000000, true},
    };
    std::uint64_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ownership moves before the state is sent, otherwise it would count as a foreign publish.
        locked([&](ServerState& s) { s.objects.at(50).owner = c.from; });
        st.seq = c.seq;
        // Moves the state by a metre each time, so that a taken one can be told by its position.
        st.pos[1] += 1;
        send(c.from, object_state(st));
        count += c.taken;
        locked([&](ServerState& s) {
            // After the six cases the count reads 1, 1, 1, 2, 3, 4: it stays put on a drop and
            // carries on under the new owner.
            EXPECT_EQ(s.street_objects.at(50).count, count);
            EXPECT_EQ(s.street_objects.at(50).publisher, c.from);
            if (c.taken) {
                EXPECT_EQ(s.objects.at(50).pos, st.pos);
            }
        });
    }
    locked([](ServerState& s) { EXPECT_EQ(s.window.pedestrian_updates, 4u); });
}

TEST_F(Datagrams, ObjectStatesFromOthersAreCountedAndDropped) {
    join(1, 0);
    join(2, 5);
    object(50, 2, proto::PedOrVehicle::Vehicle, {1, 0, 0});
    proto::StateFields st = standing({2, 0, 0});
    st.id = 50;
    send(1, object_state(st));
    // No object has this id, so it is counted as unknown, apart from the foreign one above.
    st.id = 51;
    send(1, object_state(st));
    locked([](ServerState& s) {
        EXPECT_EQ(s.window.foreign_publish, 1u);
        EXPECT_EQ(s.window.unknown_publish, 1u);
        EXPECT_TRUE(s.street_objects.empty());
        EXPECT_EQ(s.objects.at(50).pos, (proto::Vec3{1, 0, 0}));
    });
    EXPECT_EQ(pushed(2), 0u);
}

TEST_F(Datagrams, TheFirstStateOfAnAutoPlacedObjectIsAnnouncedToTheZone) {
    join(1, 0);
    join(2, 5);
    join(3, 6, 0, 4);  // another zone
    object(50, 1, proto::PedOrVehicle::Vehicle, {1, 0, 0}, true);
    // It was placed at 1 m, so this is 299 m away and within the 320 m allowed.
    proto::StateFields st = standing({300, 0, 0});
    st.id = 50;
    st.long_a = 0x1234;
    st.seq = 1;
    send(1, object_state(st));
    // The sender is told too, as it is in the zone. Reading the queue empties it, so a later check
    // sees only new messages.
    EXPECT_EQ(tags(queued(games.at(1)->fake)), std::vector<std::string>{"object"});
    auto msgs = queued(games.at(2)->fake);
    ASSERT_EQ(tags(msgs), std::vector<std::string>{"object"});
    const auto& o = std::get<proto::ServerMsg::Object>(msgs[0].value).object;
    // The flag is cleared before the announcement, which already carries the new position.
    EXPECT_FALSE(o.auto_place);
    EXPECT_EQ(o.pos, (proto::Vec3{300, 0, 0}));
    EXPECT_TRUE(queued(games.at(3)->fake).empty());
    ASSERT_EQ(pushed(2), 1u);  // and the state itself

    // The next state is no news.
    st.seq = 2;
    send(1, object_state(st));
    EXPECT_TRUE(queued(games.at(2)->fake).empty());

    // Farther than 320 m from where it was placed, or of another model: dropped.
    object(51, 1, proto::PedOrVehicle::Vehicle, {0, 0, 0}, true);
    st.id = 51;
    st.pos = {321, 0, 0};
    // One metre over the limit from the origin, where object 51 was placed.
    send(1, object_state(st));
    st.pos = {1, 0, 0};
    st.long_a = 0x99;
    send(1, object_state(st));
    // Neither state settled the object, so a good one could still do so.
    locked([](ServerState& s) { EXPECT_TRUE(s.objects.at(51).auto_place); });
}

TEST_F(Datagrams, AnOwnedPedsPayloadGoesOutUnchanged) {
    join(1, 0);
    join(2, 5);
    object(50, 1, proto::PedOrVehicle::Ped, {1, 0, 0});
    object(51, 1, proto::PedOrVehicle::Vehicle, {1, 0, 0});
    // The 32000000 is the object id 50 in little-endian order, and the 33000000 further down is
    // 51.
    Bytes payload = hex("06 32000000 01000000 aabbcc");
    send(1, payload);
    ASSERT_EQ(pushed(2), 1u);
    EXPECT_EQ(*last(2), payload);
    // Kind 1 stands for an object, so the key cannot meet that of player 50, which would have kind
    // 0.
    EXPECT_EQ(std::get<outbox::PairKey>(games.at(2)->outbox->pushed[0].first), (outbox::PairKey{1, 50}));
    send(1, hex("06 33000000 01000000 aabbcc"));  // a vehicle
    EXPECT_EQ(pushed(2), 1u);
}

class Voice : public Datagrams {
protected:
    void SetUp() override {
        locked([](ServerState& s) { s.voice = VoicePolicy{5, 20, 50}; });
    }
    // Claims to come from number 9. The server puts the real sender's number there, which the
    // tests check in what arrives; the 7 stays.
    static Bytes relay(std::string_view payload_hex) { return hex("05 09000000 07000000") + hex(payload_hex); }
};

TEST_F(Voice, TheSixtyFirstRelayInOneSecondReachesNobody) {
    join(1, 0);
    join(2, 10);
    // The sends fall at 0 to 600 ms, all within one second, so the last one is over the limit of
    // 60.
    for (int i = 0; i < 61; ++i) {
        send(1, relay("aabbccdd"));
        clock.advance(10ms);
    }
    auto got = sent_to(2);
    ASSERT_EQ(got.size(), 60u);
    EXPECT_EQ(got[0], hex("05 01000000 07000000 aabbccdd"));  // the sender's number in front
    // The clock stood at 610 ms and is now at 1010 ms, so the first relay is more than a second
    // old and there is room again.
    clock.advance(400ms);
    send(1, relay("aabbccdd"));
    EXPECT_EQ(sent_to(2).size(), 61u);
}

TEST_F(Voice, ANinthFartherSpeakerIsNotHeard) {
    join(1, 0);  // the listener
    for (std::uint32_t n = 2; n <= 10; ++n)
        join(n, float(n), 0);
    // Speaker n stands n metres away, so the listener's eight places go to those at 2 to 9 m
    // before the one at 10 m speaks.
    for (std::uint32_t n = 2; n <= 10; ++n)
        send(n, relay("aabbccdd"));
    EXPECT_EQ(sent_to(1).size(), 8u);  // the ninth, at 10 m, is farther than all eight
    locked([](ServerState& s) { EXPECT_EQ(s.players.at(1).voice_heard.size(), 8u); });
    // A nearer ninth pushes the farthest out.
    join(11, 0.5f);
    send(11, relay("aabbccdd"));
    // Eight from before and the new one. The list stays at eight, since speaker 9, the farthest in
    // it, gives up its place.
    EXPECT_EQ(sent_to(1).size(), 9u);
    locked([](ServerState& s) {
        for (const VoiceHeard& h : s.players.at(1).voice_heard)
            EXPECT_NE(h.speaker, 9u);
    });
}

TEST_F(Voice, ANarrowbandListenerGetsOnlyTheFirstPart) {
    join(1, 0);
    join(2, 1);
    join(3, 2);
    join(4, 100);  // out of range
    locked([](ServerState& s) { s.players.at(3).wideband = true; });
    Bytes pair(200, std::byte{0x11});
    pair[0] = std::byte{'a'};
    // The first part is 161 bytes long, at 0 to 160, so the second begins here.
    pair[161] = std::byte{'b'};
    Bytes datagram = hex("05 09000000 07000000") + pair;
    send(1, datagram);
    Bytes first(pair.begin(), pair.begin() + 161);
    ASSERT_EQ(sent_to(2).size(), 1u);
    // Player 2 did not set wideband and gets 161 of the 200 bytes after the header; player 3 gets
    // them all.
    EXPECT_EQ(sent_to(2)[0], hex("05 01000000 07000000") + first);
    ASSERT_EQ(sent_to(3).size(), 1u);
    EXPECT_EQ(sent_to(3)[0], hex("05 01000000 07000000") + pair);
    EXPECT_TRUE(sent_to(4).empty());
}

TEST_F(Voice, WithoutAPolicyNothingIsRelayed) {
    // SetUp gave the server a policy, so it has to be taken away. At 1 m apart the two would
    // otherwise hear each other.
    locked([](ServerState& s) { s.voice.reset(); });
    join(1, 0);
    join(2, 1);
    send(1, relay("aabbccdd"));
    EXPECT_TRUE(sent_to(2).empty());
}

TEST_F(Datagrams, MarksAreRebuiltWithTheSendersNumber) {
    join(1, 0);
    join(2, 10);
    object(50, 1, proto::PedOrVehicle::Vehicle, {1, 0, 0});
    locked([](ServerState& s) { s.objects.at(50).owner_epoch = 3; });
    std::array<std::byte, 16> data{};
    data[0] = std::byte{0x42};
    send(1, proto::build_mark(1, 50, 9, data, 0));
    ASSERT_EQ(sent_to(2).size(), 1u);
    // The 3 at the end is the owner epoch set on the object above; the game's own mark does not
    // carry it.
    EXPECT_EQ(sent_to(2)[0], proto::build_mark_with_item(1, 50, 9, data, 0, 1, 3));
    // A duration over an hour is dropped.
    le::store<std::uint32_t>(data.data() + 12, 3'600'001);
    // The duration sits in the last four of the 16 data bytes, in milliseconds. An hour is
    // 3,600,000, so this is one too many, and the count stays at 1.
    send(1, proto::build_mark(1, 50, 9, data, 2));
    EXPECT_EQ(sent_to(2).size(), 1u);
}

TEST_F(Datagrams, ThingMotionsUpTo192Bytes) {
    Game& me = join(1, 0);
    me.who.held_items = true;
    locked([&](ServerState& s) {
        Player& p = s.players.at(1);
        p.things_view.emplace();
        p.alive = true;
        p.life = Life::Alive;
        p.last_state = LastState{{0, 0, 0}, clock.now()};
        // The player's view knows thing 1 at revision 2, the same pair that the record and the
        // motion name.
        p.things_view->emplace(1, 2);
        ThingRecord r;
        r.thing = proto::SmallThing{1, 2, proto::Prop{7, 0, std::nullopt, std::nullopt},
                                    proto::ThingPlace{proto::ThingPlace::Loose{{0, 0, 0}, true, 0}}};
        // The sender is already the one moving the thing.
        r.mover = 1;
        r.loose_since = r.moved_at = clock.now() - 100ms;
        s.things.records[1] = r;
    });
    // A motion padded with spaces to the size it must have.
    auto motion = [](std::uint32_t seq, std::size_t size) {
        std::string json = "{\"id\":1,\"rev\":2,\"seq\":" + std::to_string(seq) + ",\"pos\":[1,0,0]}";
        std::string text = "TH1:" + json;
        // The spaces go in after "TH1:", where JSON ignores them. With a one-digit seq the text
        // has 42 characters, so 150 are added to reach 192. The size must not be below the text's
        // own, or the subtraction wraps round.
        text.insert(4, size - text.size(), ' ');
        return text_bytes(text);
    };
    send(1, motion(1, 193));
    send(1, motion(1, 193));
    send(1, motion(1, 193));  // no token spent by any of these
    EXPECT_TRUE(sent_to(1).empty());
    // The largest size allowed. It uses seq 1 again, which works because the dropped motions left
    // no trace in the record.
    send(1, motion(1, 192));
    ASSERT_EQ(sent_to(1).size(), 1u);
    // The motion is written anew without the padding, and its sender gets it as well.
    EXPECT_EQ(sent_to(1)[0], proto::thing_motion_datagram(proto::ThingMotion{1, 2, 1, {1, 0, 0}}));
    locked([](ServerState& s) {
        const auto& l = std::get<proto::ThingPlace::Loose>(s.things.records.at(1).thing.place.value);
        EXPECT_EQ(l.seq, 1u);
        EXPECT_EQ(l.pos, (proto::Vec3{1, 0, 0}));
    });
    // A game that did not agree to held items: a binary datagram of no known kind.
    me.who.held_items = false;
    clock.advance(100ms);
    // The size and the sequence would both do, so only the missing agreement keeps it out.
    send(1, motion(2, 100));
    EXPECT_EQ(sent_to(1).size(), 1u);
}

TEST_F(Datagrams, OverTheBudgetNothingIsTakenAndTheDropsAreCounted) {
    join(1, 0);
    Bytes probe = hex("02 0102030405060708 1112131415161718 ff");
    // The clock stands still, so no tokens come back: 3000 probes are answered and 5 dropped.
    for (int i = 0; i < 3005; ++i)
        send(1, probe);
    EXPECT_EQ(sent_to(1).size(), 3000u);
    clock.advance(1ms);  // three more tokens
    // Taken with one of the new tokens, which shows that running out does not shut the player out
    // for good.
    send(1, player_state(standing({0, 0, 0})));
    locked([](ServerState& s) {
        EXPECT_EQ(s.window.datagrams_over_budget, 5u);
        EXPECT_TRUE(s.players.at(1).last_state.at);
    });
    EXPECT_EQ(games.at(1)->side.last_datagram, clock.now());
}

}  // namespace
}  // namespace norv_net::server::session
