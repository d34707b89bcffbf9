/*
 * Runs a joined session as one coroutine that serves commands, server messages, datagrams and a
 * one-second tick, one input per round. Commands and messages wait in the locked inbox, filled by
 * the senders and by a reader coroutine; each arrival notifies the one wake the loop sleeps on.
 * What the server says goes into the shared world and the event queue, while frequent states and
 * poses leave through the outbox. A step that returns a value ends the session: a text tells why
 * it ended, an error is a failed read or write of the stream. Bundles arrive on streams of their
 * own, read by a separate coroutine.
 */
#include "client/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <map>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "base/little_endian.hpp"
#include "proto/limits.hpp"
#include "proto/read_server_msg.hpp"
#include "proto/reader.hpp"

namespace norv_net::client {

using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 1s;
constexpr auto kPingAge = 30s;
constexpr auto kSettle = 1s;
constexpr std::uint32_t kPingEvery = 3;  // ticks

const LogSink kQuiet = [](std::string) {};

}  // namespace

void Inbox::send(ClientCommand command) {
    {
        std::lock_guard guard(lock_);
        // Checked under the lock that end() takes, so no command can slip into the queue after
        // end() has emptied it.
        if (over_) return;
        commands_.push_back(std::move(command));
    }
    wake_->notify();
}

std::vector<ClientCommand> Inbox::take() {
    std::lock_guard guard(lock_);
    std::vector<ClientCommand> out(std::make_move_iterator(commands_.begin()), std::make_move_iterator(commands_.end()));
    commands_.clear();
    return out;
}

// Commands already queued are still served: the loop sees a stop only once the command queue is
// empty.
void Inbox::senders_gone() {
    {
        std::lock_guard guard(lock_);
        senders_gone_ = true;
    }
    wake_->notify();
}

void Inbox::end() {
    {
        std::lock_guard guard(lock_);
        over_ = true;
        commands_.clear();
        messages_.clear();
        message_bytes_ = 0;
    }
    // A reader waiting for room would otherwise sleep on; woken, it finds `over_` set and returns.
    room_.notify();
}

// The loop's and the readers' side of the inbox.
struct SessionInputs {
    using Item = proto::FrameItem<proto::ServerMsg>;

    // Reads the server's stream as the other readers of messages do, holding the server back once the loop has
    // that many bytes of messages waiting.
    static asio::awaitable<void> read_messages(std::shared_ptr<Inbox> inbox, std::unique_ptr<quic::RecvHalf> recv) {
        for (;;) {
            // Room is checked before a read, not after, so the queue can pass the limit by the one
            // message read last. The check repeats after each wait because a single taken message
            // may not free enough.
            for (;;) {
                {
                    std::lock_guard guard(inbox->lock_);
                    if (inbox->over_) co_return;
                    if (inbox->message_bytes_ < proto::reader_queue_bytes) break;
                }
                co_await inbox->room_.wait();
            }
            Item item = co_await proto::read_message<proto::ServerMsg>(*recv, proto::FrameLimit::message,
                                                                       proto::read_server_msg);
            // An error or the end of the stream is queued like a message, so the loop meets it
            // only after all that came before it, and then the reader is done.
            bool last = !item || !*item;
            std::size_t cost = item && *item ? proto::held_bytes(**item) + sizeof(Item) : sizeof(Item);
            {
                std::lock_guard guard(inbox->lock_);
                // The session may have ended while the read was waiting.
                if (inbox->over_) co_return;
                inbox->messages_.emplace_back(std::move(item), cost);
                inbox->message_bytes_ += cost;
            }
            inbox->wake_->notify();
            if (last) co_return;
        }
    }

    // take() fills exactly one of these when it returns true.
    struct Ready {
        std::optional<ClientCommand> command;
        bool stop = false;
        std::optional<Item> message;
    };

    // Takes one input of the kind `which` (0 commands, 1 messages) when one waits.
    static bool take(Inbox& inbox, int which, Ready& ready) {
        std::lock_guard guard(inbox.lock_);
        switch (which) {
        case 0:
            if (!inbox.commands_.empty()) {
                ready.command = std::move(inbox.commands_.front());
                inbox.commands_.pop_front();
                return true;
            }
            if (inbox.senders_gone_) return ready.stop = true;
            return false;
        default:
            if (inbox.messages_.empty()) return false;
            ready.message = std::move(inbox.messages_.front().first);
            // The cost stored with the item is subtracted, since the item itself has been moved
            // out and can't be measured again.
            inbox.message_bytes_ -= inbox.messages_.front().second;
            inbox.messages_.pop_front();
            inbox.room_.notify();
            return true;
        }
    }

    static const std::shared_ptr<sync::Wake>& wake(Inbox& inbox) { return inbox.wake_; }
};

namespace {

struct PendingPing {
    std::uint32_t target = 0;
    Instant sent{};
};

// Byte 0 is the kind, bytes 1 to 4 the object, bytes 5 to 8 the sequence number, and the pose
// follows from byte 9: a pose of 100 bytes gives a datagram of 109.
Bytes object_pose_datagram(std::uint32_t object, std::uint32_t seq, ByteView pose) {
    Bytes out(9 + pose.size());
    out[0] = std::byte{6};
    le::store(out.data() + 1, object);
    le::store(out.data() + 5, seq);
    std::copy(pose.begin(), pose.end(), out.begin() + 9);
    return out;
}

// The outbox keeps the newest state of each source: the player's own (kind 0) and each object's (kind 1, by id).
outbox::StateKey state_slot(std::uint32_t kind, std::uint32_t id) {
    outbox::StateKey key;
    key.kind = kind;
    key.player = id;
    return key;
}

// Brings `vl01` into range before encoding: the value keeps its low 7 bits and `small` is capped
// at 5, so 0x85 and 9 go out as 0x05 and 5.
outbox::Payload state_datagram(bool player, proto::StateFields state) {
    if (state.vl01)
        state.vl01 = proto::Vl01{std::uint8_t(state.vl01->value & 0x7f), std::min<std::uint8_t>(state.vl01->small, 5)};
    proto::StateSample sample{proto::StateSample::Player{}};
    if (player)
        sample.value = proto::StateSample::Player{state};
    else
        sample.value = proto::StateSample::Object{state};
    return std::make_shared<const Bytes>(sample.encode());
}

class Loop {
public:
    // The members are initialised in the order they are declared, so the clock is read from `s_`
    // after the move. The first tick is due at once, as `next_tick_` equals `start_`.
    explicit Loop(Session s) : s_(std::move(s)), start_(s_.clock->now()), next_tick_(start_) {}

    asio::awaitable<NetResult<std::string>> run() {
        auto ex = s_.connection.executor();
        asio::co_spawn(ex, SessionInputs::read_messages(s_.inbox, std::move(s_.recv)), asio::detached);
        // Datagrams notify the same wake as the inbox and the timer, so one wait covers all four
        // sources.
        s_.connection.wake_on_datagram(SessionInputs::wake(*s_.inbox));
        tick_timer_ = s_.clock->timer(ex);
        set_tick_timer();
        for (;;) {
            if (auto ended = co_await round()) co_return std::move(*ended);
        }
    }

private:
    using Ending = std::optional<NetResult<std::string>>;

    // Serves one ready source, the first one polled chosen at random so that none starves another; waits while
    // none is ready.
    asio::awaitable<Ending> round() {
        // 0 is commands, 1 messages, 2 datagrams and 3 the tick; starting at 2 polls 2, 3, 0, 1.
        int first = std::uniform_int_distribution<int>(0, 3)(random_);
        for (int i = 0; i < 4; ++i) {
            int which = (first + i) % 4;
            if (which == 3) {
                if (s_.clock->now() < next_tick_) continue;
                next_tick_ += kTick;
                // Ticks keep to their schedule, but missed ones are skipped, not made up. A tick
                // due at 5.0 s and served at 5.2 s puts the next at 6.0 s; served at 7.5 s, it
                // puts the next at 8.5 s.
                if (next_tick_ <= s_.clock->now()) next_tick_ = s_.clock->now() + kTick;
                set_tick_timer();
                co_return co_await tick();
            }
            if (which == 2) {
                // A loop that falls behind loses the oldest: the connection's buffer drops them.
                auto got = s_.connection.try_read_datagram();
                if (!got) continue;
                if (!*got) co_return NetResult<std::string>(got->error().to_string());
                datagram(**got);
                co_return std::nullopt;
            }
            SessionInputs::Ready ready;
            if (!SessionInputs::take(*s_.inbox, which, ready)) continue;
            if (ready.stop) co_return co_await stop();
            if (ready.command) co_return co_await command(std::move(*ready.command));
            co_return co_await message(std::move(*ready.message));
        }
        co_await SessionInputs::wake(*s_.inbox)->wait();
        co_return std::nullopt;
    }

    // One timer for the ticks rather than one per wait. Its call holds the wake, not the loop: a call that came
    // due as the loop ended still finds it.
    void set_tick_timer() {
        tick_timer_->set(next_tick_, [wake = SessionInputs::wake(*s_.inbox)] { wake->notify(); });
    }

    template <class Msg>
    asio::awaitable<Ending> write(Msg variant) {
        proto::ClientMsg msg{std::move(variant)};
        auto wrote = co_await proto::write_message(*s_.send, msg, kQuiet);
        if (!wrote) co_return NetResult<std::string>(Err{std::move(wrote).error()});
        co_return std::nullopt;
    }

    // Pings are remembered by nonce, not by player, so several to the same player can be under way
    // and each pong is timed against its own.
    asio::awaitable<Ending> ping(std::uint32_t target) {
        std::uint64_t nonce = next_nonce_++;
        pending_[nonce] = {target, s_.clock->now()};
        proto::ClientMsg::Ping ping{target, nonce};
        co_return co_await write(ping);
    }

    // Only pings, messages and the stop wait on the stream. States and poses are left with the
    // outbox, where a newer one replaces the one of the same key.
    asio::awaitable<Ending> command(ClientCommand command) {
        using C = ClientCommand;
        if (auto* c = std::get_if<C::Ping>(&command.value)) co_return co_await ping(c->target);
        if (auto* c = std::get_if<C::Message>(&command.value)) {
            auto wrote = co_await proto::write_message(*s_.send, c->msg, kQuiet);
            if (!wrote) co_return NetResult<std::string>(Err{std::move(wrote).error()});
            co_return std::nullopt;
        }
        if (std::holds_alternative<C::Stop>(command.value)) co_return co_await stop();
        if (auto* c = std::get_if<C::OwnState>(&command.value)) {
            s_.outbox->push(state_slot(0, 0), state_datagram(true, c->state));
        } else if (auto* c = std::get_if<C::ObjectState>(&command.value)) {
            s_.outbox->push(state_slot(1, c->object), state_datagram(false, c->state));
        } else if (auto* c = std::get_if<C::OwnPose>(&command.value)) {
            s_.outbox->push(outbox::PairKey{0, 0},
                            std::make_shared<const Bytes>(proto::build_pose(0, c->seq, c->pose)));
        } else if (auto* c = std::get_if<C::ObjectPose>(&command.value)) {
            // A pose over the limit is dropped without ending the session, and the pose already in
            // the outbox stays.
            if (c->pose.size() <= kMaxPose) {
                s_.outbox->push(outbox::PairKey{1, c->object},
                                std::make_shared<const Bytes>(object_pose_datagram(c->object, c->seq, c->pose)));
            }
        } else if (auto* c = std::get_if<C::ThingMotion>(&command.value)) {
            (void)s_.connection.send_datagram(proto::thing_motion_datagram(c->motion));
        }
        co_return std::nullopt;
    }

    // A bye, then the end of the stream, given a second to reach the server.
    asio::awaitable<Ending> stop() {
        proto::ClientMsg bye{proto::ClientMsg::Bye{}};
        (void)co_await proto::write_message(*s_.send, bye, kQuiet);
        auto settled = std::make_shared<sync::Wake>();
        // Shared with the coroutine below, which may still be waiting for the server when the
        // second is over and the loop is gone. `s_.send` is empty from here on, so nothing may be
        // written after a stop.
        std::shared_ptr<quic::SendHalf> send = std::move(s_.send);
        asio::co_spawn(
            s_.connection.executor(),
            [send, settled]() -> asio::awaitable<void> {
                (void)co_await send->finish_and_wait();
                settled->notify();
            },
            asio::detached);
        co_await sync::wait_until(*settled, *s_.clock, s_.clock->now() + kSettle);
        co_return NetResult<std::string>(std::string("closed"));
    }

    asio::awaitable<Ending> message(SessionInputs::Item item) {
        using M = proto::ServerMsg;
        if (!item) co_return NetResult<std::string>(Err{std::move(item).error()});
        if (!*item) co_return NetResult<std::string>(std::string("the server closed the stream"));
        const M& msg = **item;
        if (const auto* m = std::get_if<M::Ping>(&msg.value)) {
            proto::ClientMsg::Pong pong{m->from, m->nonce};
            if (auto failed = co_await write(pong)) co_return failed;
            s_.events->push(ClientEvent{ClientEvent::Pinged{m->from}});
            co_return std::nullopt;
        }
        if (const auto* m = std::get_if<M::Pong>(&msg.value)) {
            auto it = pending_.find(m->nonce);
            // The nonce was never sent, was answered before or has expired; such a pong changes
            // nothing.
            if (it == pending_.end()) co_return std::nullopt;
            PendingPing sent = it->second;
            pending_.erase(it);
            // The entry is already erased, so a nonce counts once: if a ping to player 7 is
            // answered in the name of player 9, no time is recorded for either.
            if (sent.target != m->from) co_return std::nullopt;
            auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(s_.clock->now() - sent.sent);
            // The world is updated before the event is queued, so a caller that drains the event
            // finds the new time there.
            s_.world->with([&](ClientWorld& w) { w.record_ping(m->from, rtt); });
            s_.events->push(ClientEvent{ClientEvent::Pong{m->from, rtt}});
            co_return std::nullopt;
        }
        // These belong to the handshake, before this loop runs, so one arriving now ends the
        // session.
        if (std::holds_alternative<M::Challenge>(msg.value) || std::holds_alternative<M::Welcome>(msg.value) ||
            std::holds_alternative<M::Refused>(msg.value)) {
            co_return NetResult<std::string>("out of turn: " + proto::debug_server_msg(msg));
        }
        Instant now = s_.clock->now();
        // The event is pushed after the world's lock is released, so the two locks are not held
        // together.
        auto event = s_.world->with([&](ClientWorld& w) { return apply_message(w, msg, now); });
        if (event) s_.events->push(std::move(*event));
        co_return std::nullopt;
    }

    void datagram(const Bytes& datagram) {
        Instant now = s_.clock->now();
        s_.world->with([&](ClientWorld& w) { apply_datagram(w, datagram, s_.forms, micros(now), now); });
    }

    // Microseconds since the loop was made. The clock sample sent on each tick and the arrival
    // time given to apply_datagram both count from there, so they can be compared.
    std::uint64_t micros(Instant now) const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count());
    }

    asio::awaitable<Ending> tick() {
        Instant now = s_.clock->now();
        proto::StateSample clock{proto::EchoSample{{}, micros(now)}};
        (void)s_.connection.send_datagram(clock.encode());
        // Keeps the map from growing when players don't answer; a pong after 30 seconds finds no
        // entry.
        std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.sent >= kPingAge; });
        // With the first tick at the start, the third falls about 2 seconds in, and pings go out
        // every 3 seconds from then on.
        if (++ticks_ % kPingEvery != 0) co_return std::nullopt;
        // The numbers are copied out because each ping waits on the stream, and the world's lock
        // must not be held across that wait.
        auto numbers = s_.world->with([](ClientWorld& w) {
            std::vector<std::uint32_t> out;
            for (const auto& [number, info] : w.players)
                out.push_back(number);
            return out;
        });
        for (std::uint32_t number : numbers)
            if (auto failed = co_await ping(number)) co_return failed;
        co_return std::nullopt;
    }

    Session s_;
    Instant start_;
    Instant next_tick_;
    std::unique_ptr<Clock::Timer> tick_timer_;
    std::uint32_t ticks_ = 0;
    std::map<std::uint64_t, PendingPing> pending_;
    std::uint64_t next_nonce_ = 0;
    std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

asio::awaitable<NetResult<std::string>> session_loop(Session session) {
    Loop loop(std::move(session));
    co_return co_await loop.run();
}

// Takes one bundle per stream, one stream after another, until the connection gives no more. A
// stream that is cut short, too long or unreadable is skipped without an event and does not end
// the session.
asio::awaitable<void> bundle_streams(quic::Connection connection, std::shared_ptr<EventQueue> events) {
    for (;;) {
        auto stream = co_await connection.accept_stream();
        if (!stream) co_return;
        std::array<std::byte, 4> head{};
        auto got = co_await stream->read_exact(head);
        if (!got || *got != head.size()) continue;
        std::uint32_t length = le::load<std::uint32_t>(head.data());
        // Checked before the body is allocated, since the length is whatever the sender wrote: the
        // bytes 00 01 00 00 ask for 256.
        if (length > proto::FrameLimit::bundle) continue;
        Bytes body(length);
        got = co_await stream->read_exact(body);
        if (!got || *got != body.size()) continue;
        auto bundle = proto::read_bundle(text_of(body));
        if (bundle) events->push(ClientEvent{ClientEvent::BundleCame{std::move(*bundle)}});
    }
}

}  // namespace norv_net::client
