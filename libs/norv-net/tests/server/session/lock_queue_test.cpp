// A worker's datagrams that find the state lock held: they wait, in order,
// and are decided once it is let go, with no wait for it on the worker.

#include "server/session/lock_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/lock_holder.hpp"
#include "server/outbox.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server::session {
namespace {

using test_support::LockHolder;

// Checks what becomes of a session's state datagrams while something else holds the lock of the
// server's state, with outboxes that only count what is pushed to them. A test joins players,
// hands encoded states to the queue's take while the lock is held, and then polls the io_context,
// on which the waiting ones are decided. The outcome is read from the player's record, the queue's
// size and each session's waiting count. Reading the record takes the lock too, so a test's own
// thread does it only after the lock is let go.
struct RecordingOutbox : outbox::Sink {
    std::size_t pushed = 0;
    void push(const outbox::OutKey&, outbox::Payload) override { ++pushed; }
};

// Sequence number and x change together in the tests of order, so the record tells which datagram
// was decided last.
Bytes state_at(std::uint32_t seq, float x) {
    proto::StateFields f;
    f.seq = seq;
    f.pos = {x, 0, 0};
    f.vital = 200;
    f.seat = -128;
    proto::StateSample sample;
    sample.value = proto::StateSample::Player{f};
    return sample.encode();
}

class WaitingDatagrams : public test_support::ServerFixture {
protected:
    std::map<std::uint32_t, test_support::FakeGame> games;
    std::map<std::uint32_t, std::shared_ptr<RecordingOutbox>> outboxes;
    // Bound to the fixture's io_context: datagrams that had to wait are decided only when a test
    // polls it.
    std::shared_ptr<LockQueue> queue = LockQueue::of(handle, io.get_executor());

    // A joined player at x metres from the origin, and its session.
    std::shared_ptr<LockQueue::Session> join(std::uint32_t number, float x) {
        games[number] = add_player(number, 0);
        outboxes[number] = std::make_shared<RecordingOutbox>();
        locked([&](ServerState& s) {
            Player& p = s.players.at(number);
            p.pos = proto::Vec3{x, 0, 0};
            // The record and the session below carry the same connection id, 100 for player 1.
            p.connection_id = number * 100;
            p.outbox = outboxes[number];
        });
        JoinedPlayer who{proto::PlayerInfo{number, "p", key_of(number), std::nullopt}, games[number].connection,
                         number * 100, false};
        return std::make_shared<LockQueue::Session>(LockQueue::Session{who, DatagramSide(clock.now())});
    }

    // The sequence number and x of the player's last recorded state; 0 and where it joined without one.
    std::pair<std::int32_t, float> recorded(std::uint32_t number) {
        // A record without a state reads as 0, so the tests number their states from 1.
        return locked([&](ServerState& s) {
            const Player& p = s.players.at(number);
            return std::pair(p.seq.value_or(0), (*p.pos)[0]);
        });
    }
};

TEST_F(WaitingDatagrams, TheSameLockQueueServesEachSessionOfAnExecutorAndNoOther) {
    EXPECT_EQ(LockQueue::of(handle, io.get_executor()), queue);
    asio::io_context other;
    EXPECT_NE(LockQueue::of(handle, other.get_executor()), queue);
}

TEST_F(WaitingDatagrams, DatagramsTakenWhileTheLockIsHeldAreDecidedInOrderOnceItIsLetGo) {
    auto sender = join(1, 0);
    join(2, 5);
    queue->take(sender, state_at(1, 1));
    EXPECT_EQ(queue->size(), 0u) << "the lock was free: decided at once";
    EXPECT_EQ(recorded(1), std::pair(1, 1.0f));
    // How many pushes the first state makes is left open, so the later counts are measured from
    // here.
    const std::size_t before = outboxes[2]->pushed;
    EXPECT_GT(before, 0u);

    {
        LockHolder other_worker(handle);
        queue->take(sender, state_at(2, 2));
        queue->take(sender, state_at(3, 3));
        EXPECT_EQ(queue->size(), 2u);
        EXPECT_EQ(sender->waiting, 2u);
        EXPECT_EQ(outboxes[2]->pushed, before);
        other_worker.let_go();
        EXPECT_EQ(queue->size(), 2u) << "decided on the worker, not on the thread that let the lock go";
    }
    poll();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(sender->waiting, 0u);
    EXPECT_EQ(recorded(1), std::pair(3, 3.0f)) << "the later datagram was decided last";
    EXPECT_EQ(outboxes[2]->pushed, before + 2);

    // Lock free and queue empty again: the state is recorded inside take, with no poll in between.
    queue->take(sender, state_at(4, 4));
    EXPECT_EQ(recorded(1), std::pair(4, 4.0f));
    EXPECT_EQ(lock_held(handle).contended, 0u) << "no take waited for the lock";
}

TEST_F(WaitingDatagrams, ATakerAsleepForTheLockHasItBeforeTheWaitingDatagrams) {
    auto sender = join(1, 0);
    join(2, 5);
    // The first promise says that the worker has the lock; the second keeps it there until the
    // console is asleep.
    std::promise<void> taken, go;
    // Another worker: it lets the lock go and runs the drain that wakes at once, while the console still wakes.
    std::thread other_worker([&] {
        Locked held = lock(handle);
        taken.set_value();
        go.get_future().wait();
        held.unlock();
        poll();
    });
    taken.get_future().wait();
    queue->take(sender, state_at(1, 1));
    // Not a value that recorded gives here, so the 0 expected below proves that the console did
    // read the record.
    std::int32_t seen = -1;
    std::thread console([&] { seen = recorded(1).first; });
    // Without this wait the lock could be let go before the console asks for it, and the console
    // could then rightly see state 1.
    while (HandleAccess::state(handle).asleep() == 0)
        std::this_thread::yield();
    go.set_value();
    other_worker.join();
    console.join();
    EXPECT_EQ(seen, 0) << "the console saw the state before the waiting datagram";
    // No taker is asleep any more, so this poll decides the datagram if the worker's poll left it
    // queued.
    poll();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(recorded(1).first, 1);
}

TEST_F(WaitingDatagrams, TheDatagramsOfASessionThatEndedAreDropped) {
    // Joined at 0.5 because its states would move it to 1 or 2: an unchanged x shows that neither
    // was recorded.
    auto ended = join(1, 0.5f);
    auto going_on = join(3, 2);
    join(2, 5);
    {
        LockHolder other_worker(handle);
        queue->take(ended, state_at(1, 1));
        queue->take(going_on, state_at(1, 1));
        queue->take(ended, state_at(2, 2));
        // Called with the lock still held, so dropping must not need it. Of three waiting
        // datagrams the two of this session go and one stays.
        queue->drop(*ended);
        EXPECT_EQ(queue->size(), 1u);
        EXPECT_EQ(ended->waiting, 0u);
        ended.reset();
        queue->take(going_on, state_at(2, 2));
    }
    poll();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(recorded(1), std::pair(0, 0.5f)) << "none of its states was recorded";
    EXPECT_EQ(recorded(3), std::pair(2, 2.0f));
    EXPECT_EQ(going_on->waiting, 0u);
}

TEST_F(WaitingDatagrams, PastItsBoundTheOldestAreDroppedAndCounted) {
    auto a = join(1, 0);
    auto b = join(3, 2);
    // Two sessions with half the bound and five more each take ten datagrams too many, which is
    // the dropped count expected below.
    const std::uint32_t each = LockQueue::kMost / 2 + 5;
    {
        LockHolder other_worker(handle);
        for (std::uint32_t seq = 1; seq <= each; ++seq) {
            queue->take(a, state_at(seq, 1));
            queue->take(b, state_at(seq, 1));
        }
        EXPECT_EQ(queue->size(), LockQueue::kMost);
        EXPECT_EQ(a->waiting + b->waiting, LockQueue::kMost);
    }
    poll();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(lock_held(handle).dropped, 10u);
    // The ten dropped were the oldest, so the last state of both sessions survives.
    EXPECT_EQ(recorded(1).first, static_cast<std::int32_t>(each));
    EXPECT_EQ(recorded(3).first, static_cast<std::int32_t>(each));
}

TEST_F(WaitingDatagrams, ADatagramThatAsksNothingOfTheStateNeverWaits) {
    auto sender = join(1, 0);
    LockHolder other_worker(handle);
    proto::StateSample echo{proto::EchoSample{}};
    queue->take(sender, echo.encode());
    // This byte is neither queued nor answered: the one datagram sent is the echo's.
    queue->take(sender, Bytes{std::byte{0x42}});
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(games[1].connection->sent_datagrams().size(), 1u) << "the probe is answered at once";
}

}  // namespace
}  // namespace norv_net::server::session
