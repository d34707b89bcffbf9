// A joined game's message loop on a fake connection, with time on the test clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cmath>
#include <thread>

#include "proto/datagram.hpp"
#include "proto/frame.hpp"
#include "proto/pipe.hpp"
#include "proto/read_client_msg.hpp"
#include "server/access.hpp"
#include "server/lock_holder.hpp"
#include "server/players.hpp"
#include "server/server_fixture.hpp"
#include "server/session/loop.hpp"
#include "server/session/pump.hpp"

namespace norv_net::server::session {
namespace {

using namespace std::chrono_literals;
using M = proto::ClientMsg;
using S = proto::ServerMsg;
using test_support::FakeGame;

// Feeds client messages to a joined player's message loop and checks what the games are sent, what
// is logged, what the resources hook hears and why the session ends. The simpler tests hand one
// message at a time to the loop's take; the LoopRun tests write to an in-memory pipe, so that the
// reader, the connection's datagrams and the end of the session take part. Both spawn their work
// on the io_context and poll it before they check. The limits and waits follow the test clock,
// which a test advances itself. Reading a player's queue empties it, so each check sees only what
// came since the last.
const LogSink quiet = [](std::string) {};

class Loop : public test_support::ServerFixture {
protected:
    // Player 1 is the one whose loop is tested and player 2 the one who hears it. The second
    // argument is the zone, the same for both.
    test_support::FakeGame me = add_player(1, 0);
    test_support::FakeGame other = add_player(2, 0);
    std::optional<MessageLoop> loop;

    void SetUp() override { start_loop(); }

    // Puts a new loop in place of the old one, for player 1's present connection. The session's
    // connection id is 0; where the player's record holds another, the loop leaves deaths and
    // respawns alone.
    void start_loop() {
        JoinedPlayer who{proto::PlayerInfo{1, "p1", key_of(1), std::nullopt}, me.connection, 0, false};
        loop.emplace(handle, std::move(who));
    }

    // One message straight into the loop; the end reason when it gives one.
    std::optional<std::string> say(const M& msg) {
        // The outer optional tells whether take has returned, the inner one holds the end reason
        // if there is one.
        std::optional<std::optional<std::string>> got;
        // The coroutine refers to locals of this call, so take must finish within the poll below.
        // A message that has to wait for the clock, such as a hit without a verdict, is spawned by
        // its test instead.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await loop->take(msg); }, asio::detached);
        poll();
        EXPECT_TRUE(got) << "the message is still being taken";
        return got ? *got : std::nullopt;
    }
};

TEST_F(Loop, SixHundredPingsAtOnceThenOneEveryFiveMilliseconds) {
    // The bucket holds 600, so the ping numbered 600, the 601st, is dropped and 599 is the last to
    // arrive.
    for (std::uint64_t i = 0; i < 601; ++i)
        say(M::Ping{2, i});
    clock.advance(4ms);
    // A pong draws on the same bucket as the pings. At 4 ms nothing has come back yet and this one
    // is lost; at 5 ms there is room for exactly one.
    say(M::Pong{2, 1000});
    auto got = queued(other);
    ASSERT_EQ(got.size(), 600u);
    EXPECT_EQ(got.front(), (S{S::Ping{1, 0}}));
    EXPECT_EQ(got.back(), (S{S::Ping{1, 599}}));
    clock.advance(1ms);
    say(M::Pong{2, 1001});
    EXPECT_EQ(queued(other), (std::vector<S>{S{S::Pong{1, 1001}}}));
}

TEST_F(Loop, APingToAPlayerWhoIsNotInIsDropped) {
    EXPECT_EQ(say(M::Ping{9, 1}), std::nullopt);
    EXPECT_TRUE(queued(me).empty());
    EXPECT_TRUE(queued(other).empty());
}

TEST_F(Loop, MessagesThatEndTheSession) {
    struct Case {
        M msg;
        std::string reason;
    };
    M::Hello hello;
    hello.name = "a \"b\"";
    hello.key = "k";
    hello.version = 11;
    // A Bye without a code, with 0 and with another code gives three different reasons, the last
    // with the code in hex. A Hello or Proof after joining ends the session too, and its text is
    // quoted with escapes.
    const Case cases[] = {
        {M::Bye{}, "said bye"},
        {M::Bye{0}, "closed the game"},
        {M::Bye{0xC0000005}, "the game crashed (c0000005)"},
        {M::Away{}, "away for a moment"},
        {hello,
         "out of turn: Hello { name: \"a \\\"b\\\"\", key: \"k\", version: 11, build: None, outfits: None, street: None, "
         "mod_v1: None, things: None, fluxer: None }"},
        {M::Proof{"s", std::nullopt, std::nullopt},
         "out of turn: Proof { signature: \"s\", connection_signature: None, fluxer: None }"},
    };
    // take only returns the reason and leaves the ending to its caller, so one loop can go through
    // all the cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(say(c.msg), c.reason);
    }
}

TEST_F(Loop, SpawnsShareOneBucket) {
    // Even turns spawn and odd turns remove an object that is not there. The 61st message, a
    // spawn, finds the bucket empty and leaves no line.
    for (int i = 0; i < 61; ++i) {
        M::Spawn spawn{proto::PedOrVehicle::Ped, 0x10, {1, 2, 3}, 0, false};
        if (i % 2) say(spawn); else say(M::Remove{999});
    }
    // 60 went through: 30 spawns (each logged) and 30 refused removes (each logged).
    EXPECT_EQ(lines.all().size(), 60u);
}

TEST_F(Loop, ASpawnRefusedAtTheCapIsLoggedOnceInFiveSeconds) {
    with_lock(handle, [](ServerState& s) {
        // Ids 100 to 115 are sixteen objects, which is the cap, so the first spawn is already
        // refused.
        for (std::uint32_t id = 100; id < 116; ++id)
            s.objects[id] = proto::NetObject{.id = id, .owner = 1, .kind = proto::PedOrVehicle::Vehicle};
    });
    // 50 ms apart, as fast as the objects' bucket lets them through: every one reaches the cap.
    for (int i = 0; i < 1000; ++i) {
        say(M::Spawn{proto::PedOrVehicle::Vehicle, 0x10, {1, 2, 3}, 0, false});
        clock.advance(50ms);
    }
    // The spawns run from 0 to 49.95 s, and one line in each five seconds makes ten.
    EXPECT_EQ(lines.all(), std::vector<std::string>(10, "#1 has 16 objects already"));
    say(M::Remove{999});
    EXPECT_EQ(lines.all().back(), "#1 may not remove object 999") << "other refusals are not held back";
}

TEST_F(Loop, RepeatedStreetEnrolmentsAreHeldToARate) {
    with_lock(handle, [](ServerState& s) {
        // The enrolment below names the same street session, 5, as the record.
        s.players.at(1).street = true;
        s.players.at(1).street_session = 5;
    });
    for (int i = 0; i < 1000; ++i)
        say(M::EnrollStreet{5, 1, 0x10, {1, 2, 3}, 0});
    auto answers = tags(queued(me));
    // The clock stands still, so the bucket's first 20 are all that is answered out of 1,000; 50
    // ms later one more gets through.
    EXPECT_EQ(answers, std::vector<std::string>(20, "object"));
    clock.advance(50ms);
    say(M::EnrollStreet{5, 1, 0x10, {1, 2, 3}, 0});
    EXPECT_EQ(tags(queued(me)), std::vector<std::string>{"object"});
}

// The whole loop: its reader, its datagrams and its ends.
class LoopRun : public Loop {
protected:
    proto::Pipe pipe = proto::make_pipe();
    // Declared after the pipe because it takes the pipe's reading end; the tests keep the writing
    // end as the game's side.
    std::unique_ptr<proto::MessageQueue<M>> reader =
        proto::spawn_reader<M>(io.get_executor(), std::move(pipe.reader), proto::read_client_msg);
    // Empty for as long as the loop runs, so a test can tell a session that is waiting from one
    // that has ended.
    std::optional<std::string> reason;

    void run() {
        asio::co_spawn(io, [this]() -> asio::awaitable<void> { reason = co_await loop->run(*reader); }, asio::detached);
        poll();
    }
    void send(const M& msg) {
        // The message is copied into the coroutine, as the write may outlast this call.
        asio::co_spawn(io, [this, msg]() -> asio::awaitable<void> { (void)co_await proto::write_message(*pipe.writer, msg, quiet); },
                       asio::detached);
        poll();
    }
    static Bytes state_datagram() {
        proto::StateSample sample{proto::StateSample::Player{}};
        return sample.encode();
    }
};

TEST_F(LoopRun, TheEndOfTheStream) {
    run();
    send(M::Ping{2, 7});
    EXPECT_EQ(queued(other), (std::vector<S>{S{S::Ping{1, 7}}}));
    // The stream ends without a Bye, so the loop has to supply a reason of its own.
    pipe.writer->finish();
    poll();
    EXPECT_EQ(reason, "closed its stream");
}

// A game answers the pings of a whole crowd: those that come together go in one hold of the lock for each turn
// of the loop's thread (16 inputs), in their order, and those still held when the game leaves go too.
TEST_F(LoopRun, PingsThatComeTogetherArePassedOnTogether) {
    run();
    const std::uint64_t holds_before = lock_held(handle).times;
    constexpr std::uint64_t kPings = 100;
    // One coroutine writes all the pings and the Bye with no poll between them; sending them one
    // by one would let the loop pass each on alone.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
            for (std::uint64_t i = 0; i < kPings; ++i) {
                const M ping{M::Ping{2, i}};
                (void)co_await proto::write_message(*pipe.writer, ping, quiet);
            }
            const M bye{M::Bye{0}};
            (void)co_await proto::write_message(*pipe.writer, bye, quiet);
        },
        asio::detached);
    poll();
    const auto got = queued(other);
    ASSERT_EQ(got.size(), kPings);
    for (std::uint64_t i = 0; i < kPings; ++i)
        EXPECT_EQ(got[i], (S{S::Ping{1, i}}));
    // 100 / 16 is 6 in whole numbers, so at most 7 holds of the lock are allowed for 100 pings.
    EXPECT_LE(lock_held(handle).times - holds_before, kPings / 16 + 1);
    EXPECT_TRUE(reason);
}

TEST_F(LoopRun, AReadError) {
    run();
    pipe.writer->reset("the peer reset the stream (code 5)");
    poll();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "the peer reset the stream (code 5)");
}

TEST_F(LoopRun, AFailedConnectionWaitsHalfASecondForAParting) {
    run();
    me.connection->close(0, "gone");
    poll();
    // The clock has not moved, so the loop is still waiting for the game to say why it went.
    EXPECT_FALSE(reason);
    // A message that is no parting does not end the wait. The Bye after it does, and its reason
    // takes the place of the connection's error.
    send(M::Look{});
    send(M::Bye{0x887A0005});
    EXPECT_EQ(reason, "the graphics card stopped (887a0005)");
}

TEST_F(LoopRun, AFailedConnectionWithoutAPartingGivesItsErrorWithTheHangNote) {
    struct Case {
        const char* name;
        bool state;
        std::chrono::milliseconds after;
        std::string reason;
    };
    // The hang is the time from the last state to the last datagram, told from 3 s on and in whole
    // seconds, so 7.5 s reads as 7 s. Without a state there is nothing to count from, even after 9
    // s.
    const Case cases[] = {
        {"no state ever", false, 9000ms, "closed"},
        {"datagrams 2.9 s after the last state", true, 2900ms, "closed"},
        {"datagrams 3 s after", true, 3000ms, "closed, its game had hung 3 s before"},
        {"datagrams 7.5 s after", true, 7500ms, "closed, its game had hung 7 s before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case closes the connection, so the next needs a new one and a loop bound to it. The
        // pipe is never closed and serves them all.
        me = add_player(1, 0);
        start_loop();
        reason.reset();
        run();
        if (c.state) me.connection->receive(state_datagram());
        poll();
        clock.advance(c.after);
        // A datagram that is no state shows that the connection outlived the game's last state.
        me.connection->receive(Bytes{std::byte{2}});
        poll();
        me.connection->close(0, "gone");
        poll();
        // The reason comes only after the wait for a parting. That wait must not count as hanging:
        // half a second on top of 2.9 s would pass the 3 s mark and add the note.
        clock.advance(kFinalWait);
        poll();
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(LoopRun, ADatagramWaitingForTheLockIsDecidedBeforeTheSessionsNextMessage) {
    // Without a hook the mode event is dropped and would not touch the player.
    handle.set_hook(std::make_shared<test_support::RecordingHook>());
    run();
    test_support::LockHolder other_worker(handle);
    me.connection->receive(state_datagram());  // the state notes since when the player is alive
    poll();
    // send polls the loop on this thread, which may have to wait for the lock there, so another
    // thread must let it go.
    std::thread letting_go([&] {
        std::this_thread::sleep_for(20ms);
        other_worker.let_go();
    });
    send(M::Event{"tavo:mode", {proto::JsonValue(false)}});  // the mode forgets it
    letting_go.join();
    poll();
    with_lock(handle, [](ServerState& s) {
        const Player& p = s.players.at(1);
        EXPECT_TRUE(p.pos) << "the state was recorded";
        EXPECT_TRUE(p.free_roam);
        EXPECT_FALSE(p.alive_since) << "the state was decided after the message that came after it";
    });
}

// With a resources hook that records what it hears.
class LoopHook : public Loop {
protected:
    std::shared_ptr<test_support::RecordingHook> hook = std::make_shared<test_support::RecordingHook>();
    void SetUp() override {
        // Set before the loop is made, so the hook is there from its first message.
        handle.set_hook(hook);
        Loop::SetUp();
    }
    std::size_t logged(std::string_view line) const {
        std::size_t n = 0;
        for (const auto& l : lines.all())
            n += l == line;
        return n;
    }
    static std::vector<std::string> notices(const std::vector<S>& got) {
        std::vector<std::string> out;
        for (const auto& m : got)
            if (const auto* n = std::get_if<S::Notice>(&m.value)) out.push_back(n->text);
        return out;
    }
};

TEST_F(LoopHook, EventsOverTheRateGetOneNoticeAndOneLineInFiveSeconds) {
    const std::string line = "#1 is sending too much: dropping";
    const std::string notice = "you are sending too much: wait a moment";
    // Commands and events alternate and share one bucket of 60; the ten over it give a single line
    // and a single notice.
    for (int i = 0; i < 70; ++i)
        say(i % 2 ? M{M::Event{"e", {}}} : M{M::Command{"c"}});
    EXPECT_EQ(hook->events.size() + hook->commands.size(), 60u);
    EXPECT_EQ(logged(line), 1u);
    EXPECT_EQ(notices(queued(me)), std::vector<std::string>{notice});

    // Five seconds fill the bucket again, so of these 61 commands only the last is refused. It
    // comes exactly 5 s after the notice, and the quiet ends only after more than that.
    clock.advance(5s);
    for (int i = 0; i < 61; ++i)
        say(M::Command{"c"});
    EXPECT_EQ(logged(line), 1u);  // 5 s since the notice: still quiet
    // One more millisecond is too short to earn another command but long enough to end the quiet,
    // so this refusal is told.
    clock.advance(1ms);
    say(M::Command{"c"});
    EXPECT_EQ(logged(line), 2u);
    EXPECT_EQ(notices(queued(me)), std::vector<std::string>{notice});
}

TEST_F(LoopHook, TheWidebandEventIsNeverLimitedAndStaysHere) {
    for (int i = 0; i < 200; ++i)
        say(M::Event{"tavo:voice:wideband", {}});
    EXPECT_TRUE(hook->events.empty());
    with_lock(handle, [](ServerState& s) { EXPECT_TRUE(s.players.at(1).wideband); });
    // The 200 before took nothing from the bucket: a full 60 ordinary events still pass.
    for (int i = 0; i < 60; ++i)
        say(M::Event{"e", {}});
    EXPECT_EQ(hook->events.size(), 60u);
}

TEST_F(LoopHook, TheModeEventSetsFreeRoamAndStoryModeFromItsArguments) {
    using proto::JsonValue;
    struct Case {
        const char* name;
        std::vector<JsonValue> args;
        bool free_roam;
        std::uint32_t mode;
    };
    // Only a single argument counts: false means free roam and true means mode 1. With none or
    // two, both are off.
    const Case cases[] = {
        {"[false]", {JsonValue(false)}, true, 0},
        {"[true]", {JsonValue(true)}, false, 1},
        {"[]", {}, false, 0},
        {"[false, false]", {JsonValue(false), JsonValue(false)}, false, 0},
        {"[true, true]", {JsonValue(true), JsonValue(true)}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_lock(handle, [&](ServerState& s) {
            Player& p = s.players.at(1);
            // Starts from the opposite of what is expected, so the event has to write the field
            // and not just leave it.
            p.free_roam = !c.free_roam;
            p.alive_since = clock.now();
            p.step_pair_1 = std::pair<std::uint32_t, std::uint32_t>{1, 2};
        });
        say(M::Event{"tavo:mode", c.args});
        with_lock(handle, [&](ServerState& s) {
            const Player& p = s.players.at(1);
            EXPECT_EQ(p.free_roam, c.free_roam);
            EXPECT_FALSE(p.alive_since);
            EXPECT_FALSE(p.step_pair_1);
        });
        EXPECT_EQ(player_mode(handle, 1), c.mode);
    }
    // A player who is not in has no mode at all, which is not the same as mode 0.
    EXPECT_EQ(player_mode(handle, 99), std::nullopt);
    EXPECT_EQ(hook->events.size(), 5u);  // it goes on to the resources as well

    // The last case left free roam off and this event would turn it on. It stays off, since
    // without a hook the event is dropped before it is read.
    handle.set_hook(nullptr);
    say(M::Event{"tavo:mode", {JsonValue(false)}});
    with_lock(handle, [](ServerState& s) { EXPECT_FALSE(s.players.at(1).free_roam); });
}

TEST_F(Loop, WithoutResourcesACommandIsAnsweredAndAnEventDropped) {
    say(M::Event{"e", {}});
    say(M::Command{"help"});
    EXPECT_EQ(queued(me), (std::vector<S>{S{S::Notice{"this server runs no resources"}}}));
}

class Fetches : public Loop {
protected:
    // A bundle whose one file makes it `bytes` in all.
    void bundle(std::uint64_t bytes, char fill = 'x') {
        // The file's name counts towards the size: "a.lua" takes 5 bytes and the filling makes up
        // the rest. `bytes` must be at least 5, or the unsigned subtraction wraps round.
        auto made = std::make_shared<proto::Bundle>(
            proto::Bundle::make("chat", {}, {{"a.lua", std::string(bytes - 5, fill)}}));
        // Takes the place of an earlier bundle of the same name, as a resource that was changed
        // would.
        with_lock(handle, [&](ServerState& s) { s.bundles["chat"] = made; });
    }
    // Counts whatever was queued for the player, so nothing else may be waiting there before the
    // call.
    std::size_t fetch(int times) {
        for (int i = 0; i < times; ++i)
            say(M::Fetch{"chat"});
        return tags(queued(me)).size();
    }
};

TEST_F(Fetches, FourFetchesForOneHash) {
    bundle(1000);
    EXPECT_EQ(fetch(5), 4u);
    // Same name and size but other content, hence another hash, and the count of four starts
    // again.
    bundle(1000, 'y');
    EXPECT_EQ(fetch(5), 4u);
}

TEST_F(Fetches, ALargeBundleGoesOnItsOwnStream) {
    // The largest size that still goes through the player's queue; one byte more and it gets a
    // stream of its own.
    bundle(786'432);
    EXPECT_EQ(tags(queued(me)).size(), 0u);
    say(M::Fetch{"chat"});
    EXPECT_EQ(tags(queued(me)), std::vector<std::string>{"bundle"});
    EXPECT_TRUE(me.connection->uni_streams().empty());
    bundle(786'433);
    say(M::Fetch{"chat"});
    EXPECT_TRUE(queued(me).empty());
    EXPECT_EQ(me.connection->uni_streams().size(), 1u);
}

TEST_F(Fetches, AMissingResourceIsAnsweredWithItsNameCut) {
    // The blanks and the line break are taken off before the cut; otherwise two of the 64 places
    // would go to the leading blanks.
    say(M::Fetch{"  " + std::string(70, 'n') + "\n"});
    EXPECT_EQ(queued(me), (std::vector<S>{S{S::Notice{"no resource `" + std::string(64, 'n') + "` here"}}}));
}

TEST_F(Fetches, FetchesOfAMissingResourceGetABoundedNumberOfNotices) {
    // 5,000 in 5 s: eight at once, then one for each half second that has passed.
    for (int i = 0; i < 5000; ++i) {
        say(M::Fetch{"gone"});
        clock.advance(1ms);
    }
    // The last fetch comes at 4.999 s, by which time nine half seconds have passed, the ninth at
    // 4.5 s.
    EXPECT_EQ(tags(queued(me)), std::vector<std::string>(8 + 9, "notice"));
    bundle(1000);
    EXPECT_EQ(fetch(1), 1u) << "a resource that is there is served";
}

class Impacts : public LoopHook {
protected:
    void SetUp() override {
        LoopHook::SetUp();
        // The resources allow each hit at once, so say can finish without the clock moving.
        hook->answer = true;
        // Both stand at the same spot, so the distance check passes until a test moves one of
        // them.
        place(1, {0, 0, 0});
        place(2, {0, 0, 0});
    }
    void place(std::uint32_t player, proto::Vec3 pos) {
        with_lock(handle, [&](ServerState& s) { s.players.at(player).pos = pos; });
    }
    static proto::Impact hit(proto::ImpactKind kind, std::int32_t damage = 10) {
        proto::Impact i;
        i.target.value = proto::ImpactTarget::Player{2};
        i.kind = kind;
        i.damage = damage;
        return i;
    }
    // The hit as the victim got it.
    std::optional<proto::Impact> landed() {
        // Empties the victim's queue, so a second call sees only a later hit. More than one
        // message at a time fails the test.
        auto got = queued(other);
        if (got.empty()) return std::nullopt;
        EXPECT_EQ(got.size(), 1u);
        const auto* i = std::get_if<S::Impact>(&got[0].value);
        if (!i) return std::nullopt;
        EXPECT_EQ(i->from, 1u);
        return i->impact;
    }
};

TEST_F(Impacts, EachKindReachesItsLimitAndNotFourTenthsFurther) {
    using K = proto::ImpactKind;
    struct Case {
        K kind;
        float limit;
        const char* line;
    };
    const Case cases[] = {
        {K::Melee, 12, "#1's impact dropped: player #2 is 12 m away for a Melee"},
        {K::Bullet, 300, "#1's impact dropped: player #2 is 300 m away for a Bullet"},
        {K::Vehicle, 40, "#1's impact dropped: player #2 is 40 m away for a Vehicle"},
        {K::Push, 12, "#1's impact dropped: player #2 is 12 m away for a Push"},
        {K::Explosion, 60, "#1's impact dropped: player #2 is 60 m away for a Explosion"},
        {K::Other, 300, "#1's impact dropped: player #2 is 300 m away for a Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        clock.advance(1s);
        // Exactly at the limit still counts as within reach.
        place(2, {c.limit, 0, 0});
        say(M::Impact{hit(c.kind)});
        EXPECT_TRUE(landed());
        // Measured along the other axis this time. The line gives whole metres, so 12.4 m reads as
        // 12 m, the limit itself.
        place(2, {0, c.limit + 0.4f, 0});
        say(M::Impact{hit(c.kind)});
        EXPECT_FALSE(landed());
        EXPECT_EQ(lines.all().back(), c.line);
    }
}

TEST_F(Impacts, ThePushStaysOnlyForAShortFlatMeleeShove) {
    using K = proto::ImpactKind;
    struct Case {
        const char* name;
        K kind;
        std::int32_t damage;
        proto::Vec3 impulse;
        bool ragdoll;
        bool kept;
    };
    // The first two differ only in strength: (1, 1, 0) is about 1.41 long and stays, (1.5, 1.4, 0)
    // is about 2.05 and goes. Without ragdoll the rule does not apply, so even a bullet's (5, 5,
    // 5) is passed on.
    const Case cases[] = {
        {"melee (1, 1, 0)", K::Melee, 10, {1, 1, 0}, true, true},
        {"melee (1.5, 1.4, 0)", K::Melee, 10, {1.5f, 1.4f, 0}, true, false},
        {"melee upwards", K::Melee, 10, {1, 1, 0.1f}, true, false},
        {"melee without damage", K::Melee, 0, {1, 1, 0}, true, false},
        {"a bullet", K::Bullet, 10, {1, 1, 0}, true, false},
        {"no ragdoll keeps its impulse", K::Bullet, 10, {5, 5, 5}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(1s);
        proto::Impact i = hit(c.kind, c.damage);
        i.impulse = c.impulse;
        i.ragdoll = c.ragdoll;
        say(M::Impact{i});
        auto got = landed();
        ASSERT_TRUE(got);
        // A push that is refused costs the hit only its impulse and ragdoll; the hit itself still
        // lands.
        EXPECT_EQ(got->impulse, (c.kept ? c.impulse : proto::Vec3{0, 0, 0}));
        EXPECT_EQ(got->ragdoll, c.kept && c.ragdoll);
    }
}

TEST_F(Impacts, AHitThatFailsItsCheck) {
    with_lock(handle, [](ServerState& s) {
        // Object 5 belongs to the shooter. Object 6 belongs to player 2 and lies 1 m away, near
        // enough for the bullet at the end.
        s.objects[5] = proto::NetObject{.id = 5, .owner = 1};
        s.objects[6] = proto::NetObject{.id = 6, .owner = 2, .pos = {1, 0, 0}};
    });
    FakeGame far = add_player(3, 4);
    FakeGame coming = add_player(4, 0, false);
    struct Case {
        const char* name;
        proto::ImpactTarget target;
        proto::Vec3 at;
        std::string line;  // empty: dropped without a word
    };
    const Case cases[] = {
        {"a player who is not in", {proto::ImpactTarget::Player{9}}, {}, "#1's impact dropped: no player #9"},
        {"a player admitted and not yet in", {proto::ImpactTarget::Player{4}}, {}, "#1's impact dropped: no player #4"},
        {"a missing object", {proto::ImpactTarget::Object{8}}, {}, "#1's impact dropped: no object 8"},
        {"himself", {proto::ImpactTarget::Player{1}}, {}, ""},
        {"his own object", {proto::ImpactTarget::Object{5}}, {}, ""},
        {"another zone", {proto::ImpactTarget::Player{3}}, {}, ""},
        {"not a number", {proto::ImpactTarget::Player{2}}, {NAN, 0, 0}, "#1's impact dropped: not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = lines.all().size();
        proto::Impact i = hit(proto::ImpactKind::Bullet);
        i.target = c.target;
        i.at = c.at;
        say(M::Impact{i});
        EXPECT_FALSE(landed());
        EXPECT_TRUE(queued(far).empty());
        EXPECT_TRUE(queued(coming).empty());
        // The comparison adds 1 for a case with a line and 0 for a silent one, so an unexpected
        // line fails the test as well.
        EXPECT_EQ(lines.all().size(), before + !c.line.empty());
        if (!c.line.empty()) {
            EXPECT_EQ(lines.all().back(), c.line);
        }
    }
    // An object's hit goes to its owner.
    proto::Impact i = hit(proto::ImpactKind::Bullet);
    i.target.value = proto::ImpactTarget::Object{6};
    say(M::Impact{i});
    EXPECT_TRUE(landed());
    EXPECT_EQ(lines.all().back(), "#1 hit object 6 for 10 (Bullet)");
}

TEST_F(Impacts, TheVerdictOfTheResources) {
    // A shove that would keep its push if the resources allowed it, so a missing push below comes
    // from the missing verdict alone.
    proto::Impact shove = hit(proto::ImpactKind::Melee);
    shove.impulse = {1, 1, 0};
    shove.ragdoll = true;

    hook->answer = false;
    say(M::Impact{shove});
    EXPECT_FALSE(landed());

    // A hook that never answers: after 25 ms the hit goes on, without its push.
    hook->answer.reset();
    std::optional<std::optional<std::string>> done;
    // A named message, because the coroutine holds on to it while the clock is moved in several
    // steps.
    const M shoved{M::Impact{shove}};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { done = co_await loop->take(shoved); }, asio::detached);
    poll();
    EXPECT_FALSE(done);
    // One millisecond short of the wait: the hit must still be held back.
    clock.advance(24ms);
    poll();
    EXPECT_FALSE(done);
    clock.advance(1ms);
    poll();
    EXPECT_TRUE(done);
    auto got = landed();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->impulse, (proto::Vec3{0, 0, 0}));
    EXPECT_FALSE(got->ragdoll);
    // The resources were asked about both shoves, the one they refused and the one they left open.
    EXPECT_EQ(hook->impacts.size(), 2u);
}

TEST_F(Impacts, DamageIsClampedAndOnlyARealHitIsLogged) {
    // Negative damage becomes 0. The hit is still passed on, but leaves no line.
    say(M::Impact{hit(proto::ImpactKind::Bullet, -5)});
    EXPECT_EQ(landed()->damage, 0);
    EXPECT_TRUE(lines.all().empty());
    say(M::Impact{hit(proto::ImpactKind::Bullet, 20000)});
    EXPECT_EQ(landed()->damage, 10000);
    EXPECT_EQ(lines.all(), std::vector<std::string>{"#1 hit player #2 for 10000 (Bullet)"});
}

TEST_F(Loop, AMeleeNamesOnlyAnotherPlayerWhoIsIn) {
    FakeGame far = add_player(3, 4);
    FakeGame coming = add_player(4, 0, false);
    struct Case {
        std::optional<std::uint32_t> target;
        std::optional<std::uint32_t> told;
    };
    // 4 was admitted and has not confirmed yet.
    const Case cases[] = {{2, 2}, {1, std::nullopt}, {9, std::nullopt}, {4, std::nullopt}, {std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        say(M::Melee{c.target});
        EXPECT_EQ(queued(other), (std::vector<S>{S{S::Melee{1, c.told}}}));
    }
    EXPECT_TRUE(queued(me).empty());
    // Player 3 is in another zone and hears none of the swings.
    EXPECT_TRUE(queued(far).empty());
}

class Deaths : public LoopHook {};

TEST_F(Deaths, TheResourcesHearOneDeathPerRespawn) {
    say(M::Died{std::nullopt, 7});
    // The second death without a respawn still goes to the other game and the log; only the
    // resources are spared it. The second respawn is treated the same way.
    say(M::Died{std::nullopt, 7});
    EXPECT_EQ(hook->deaths.size(), 1u);
    say(M::Respawned{});
    say(M::Respawned{});
    say(M::Died{std::nullopt, 7});
    EXPECT_EQ(hook->deaths.size(), 2u);
    EXPECT_EQ(hook->respawns, 1);
    EXPECT_EQ(tags(queued(other)),
              (std::vector<std::string>{"died", "died", "respawned", "respawned", "died"}));
    EXPECT_TRUE(queued(me).empty());
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"#1 died", "#1 died", "#1 respawned", "#1 respawned", "#1 died"}));
}

TEST_F(Deaths, OverTheBucketNothingIsSentOrLoggedAndTheRespawnStillGoes) {
    // Four of the six deaths fit the bucket. The respawn does not depend on it, or the others
    // would go on seeing a dead player.
    for (int i = 0; i < 6; ++i)
        say(M::Died{std::nullopt, 7});
    say(M::Respawned{});
    EXPECT_EQ(tags(queued(other)), (std::vector<std::string>{"died", "died", "died", "died", "respawned"}));
    EXPECT_EQ(lines.all().size(), 5u);
}

TEST_F(Deaths, AKillerIsNamedOnlyWhenItIsAJoinedPlayerOfTheVictimsZone) {
    FakeGame far = add_player(3, 4);
    FakeGame joining = add_player(4, 0, false);
    struct Case {
        std::uint32_t killer;
        std::optional<std::uint32_t> named;
        const char* line;
    };
    // After the real killer come the victim himself, a number nobody has, a player of another zone
    // and one who has not confirmed yet.
    const Case cases[] = {
        {2, 2, "#1 was killed by #2"},
        {1, std::nullopt, "#1 died"},
        {9, std::nullopt, "#1 died"},
        {3, std::nullopt, "#1 died"},
        {4, std::nullopt, "#1 died"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Gives the bucket time to fill: it lets only four deaths through at once and there are
        // five cases.
        clock.advance(1s);
        say(M::Died{c.killer, 7});
        EXPECT_EQ(lines.all().back(), c.line);
        EXPECT_EQ(queued(other), (std::vector<S>{S{S::Died{1, c.named, 7}}}));
        EXPECT_EQ(hook->deaths.back(), c.named);
        // Without a respawn the resources would not hear of the next death, and the check of the
        // hook's last entry would look at an old one.
        say(M::Respawned{});
        // Throws the respawn message away so that the next case finds only its own death.
        queued(other);
    }
}

TEST_F(Deaths, ADeathOfARecordThatIsNoLongerThisConnectionsDoesNothingElse) {
    // The loop was made with connection id 0, so the record now belongs to another connection, as
    // after a rejoin.
    with_lock(handle, [](ServerState& s) { s.players.at(1).connection_id = 5; });
    say(M::Died{2, 7});
    say(M::Respawned{});
    EXPECT_TRUE(queued(other).empty());
    EXPECT_TRUE(hook->deaths.empty());
    EXPECT_EQ(hook->respawns, 0);
}

}  // namespace
}  // namespace norv_net::server::session
