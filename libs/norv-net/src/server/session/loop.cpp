/*
 * Serves one joined player until the session ends, and gives back the text that says why it ended.
 * run takes stream messages and datagrams in turn; datagrams go to the shared LockQueue, while a
 * message is sent by its type to a handler that checks a rate limit where it has one, changes the
 * server state under the lock and tells other players or the resources hook. A handler that
 * returns text ends the session, and an empty result lets it go on. Pings are gathered and passed
 * on in batches, which must go out before the loop waits or handles another kind of message.
 */
#include "server/session/loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>

#include "base/text.hpp"
#include "server/access.hpp"
#include "server/hook.hpp"
#include "server/objects.hpp"
#include "server/session/end_reason.hpp"
#include "server/session/inputs.hpp"

namespace norv_net::server::session {

namespace {

using M = proto::ClientMsg;
using S = proto::ServerMsg;

// The shortest gap between the last state and the last datagram that is reported as a hang.
constexpr auto kHung = std::chrono::seconds(3);
// Inputs taken in a row before the loop lets the other tasks of its thread
// run: a game whose queue is full would otherwise hold the thread until it
// had emptied it.
constexpr int kInputsPerTurn = 16;
// An event under this name sets a flag on the player and is not passed to the resources.
constexpr std::string_view kWideband = "tavo:voice:wideband";
// An event under this name updates the player's record and then still goes to the resources.
constexpr std::string_view kMode = "tavo:mode";
constexpr std::size_t kShownName = 64;
// A push that can ragdoll its victim: a melee shove, flat and short.
constexpr float kLongestPush = 2.001f;
constexpr std::int32_t kMostDamage = 10'000;

std::uint32_t seed() {
    std::random_device device;
    return device();
}

std::string number(std::uint32_t n) { return "#" + std::to_string(n); }

// Keeps the push only where a game may ragdoll its victim.
void check_push(proto::Impact& hit) {
    // An impact that asks for no ragdoll passes with its impulse as it is.
    if (!hit.ragdoll) return;
    const auto& i = hit.impulse;
    // The push must be level and its length is measured over both axes together: (2, 0, 0) passes,
    // while (1.5, 1.5, 0) is about 2.12 long and loses both push and ragdoll. The damage stays in
    // either case. A length that is not a number fails the comparison too.
    bool shove = hit.kind == proto::ImpactKind::Melee && hit.damage > 0 &&
                 std::holds_alternative<proto::ImpactTarget::Player>(hit.target.value) && i[2] == 0.0f &&
                 std::sqrt(i[0] * i[0] + i[1] * i[1]) <= kLongestPush;
    if (shove) return;
    hit.impulse = {0, 0, 0};
    hit.ragdoll = false;
}

}  // namespace

BucketSpec events_bucket(const std::optional<EventRate>& rate) {
    if (!rate) return BucketSpec{};
    return BucketSpec{rate->period, rate->burst};
}

// Members are set in the order the class declares them, not the order written here, so handle_
// must come before events_, which reads the rate through it, and who_ before datagrams_, which
// copies it.
MessageLoop::MessageLoop(ServerHandle handle, JoinedPlayer who)
    : handle_(std::move(handle)),
      who_(std::move(who)),
      events_(events_bucket(with_lock(handle_, [](ServerState& s) { return s.event_rate; })), now()),
      impacts_(buckets::impacts, now()),
      pings_(buckets::pings, now()),
      street_(buckets::street, now()),
      paint_(buckets::paint, now()),
      vehicle_looks_(buckets::vehicle_looks, now()),
      things_(buckets::things, now()),
      looks_(buckets::looks, now()),
      objects_(buckets::objects, now()),
      missing_fetches_(buckets::missing_fetches, now()),
      street_asks_(buckets::street_asks, now()),
      deaths_(now()),
      datagrams_(std::make_shared<LockQueue::Session>(LockQueue::Session{who_, DatagramSide(now())})),
      random_(seed()) {}

// Large bundles are sent by detached coroutines that may still be running now; they were given
// this same gate.
MessageLoop::~MessageLoop() { gate_->close(); }

// Datagrams that went on arriving after the last state show that the connection lived while the
// game stood still. With the last state at 10 s and the last datagram at 14.5 s the note says 4 s,
// as fractions are cut off; a gap of 2.9 s counts as 2 and adds nothing.
std::string MessageLoop::with_hang_note(std::string text) const {
    const DatagramSide& side = datagrams_->side;
    if (!side.last_state || !side.last_datagram) return text;
    auto hung = std::chrono::duration_cast<std::chrono::seconds>(*side.last_datagram - *side.last_state);
    if (hung < kHung) return text;
    return text + ", its game had hung " + std::to_string(hung.count()) + " s before";
}

// The two guards below work on every way out, in reverse order: first the gathered pings are
// passed on, then the waiting datagrams are dropped.
asio::awaitable<std::string> MessageLoop::run(proto::MessageQueue<proto::ClientMsg>& reader) {
    DatagramQueue datagrams(who_.connection);
    const auto executor = co_await asio::this_coro::executor;
    queue_ = LockQueue::of(handle_, executor);
    // Datagrams still waiting for the lock when the session ends are dropped,
    // before the end is recorded.
    struct DropAtEnd {
        std::shared_ptr<LockQueue> queue;
        std::shared_ptr<LockQueue::Session> session;
        ~DropAtEnd() { queue->drop(*session); }
    } drop_at_end{queue_, datagrams_};
    struct PassTogether {
        MessageLoop& loop;
        // While this flag is set, ping only gathers; the loop has to see to it that the batch goes
        // out.
        explicit PassTogether(MessageLoop& l) : loop(l) { loop.passing_together_ = true; }
        ~PassTogether() {
            loop.pass_on_pings();
            loop.passing_together_ = false;
        }
    } pass_together{*this};
    // Named: a function made from a lambda inside a co_await would be destroyed twice by g++ 12.
    const std::function<void()> before_wait = [this] { pass_on_pings(); };
    for (int taken = 0;;) {
        // Yields before the 16th input, the 32nd and so on, even if more are ready.
        if (++taken == kInputsPerTurn) {
            taken = 0;
            // The post may let other tasks run for a while, so the pings go out first.
            pass_on_pings();
            co_await asio::post(executor, asio::use_awaitable);
        }
        Input input = co_await next_input(reader, datagrams, random_, before_wait);
        if (auto* item = std::get_if<0>(&input)) {
            // The outer result is a failed read. The connection's own close reason, if it has one,
            // says more than the read error and is preferred.
            if (!*item) {
                if (auto closed = who_.connection->close_info()) co_return with_hang_note(closed->to_string());
                co_return item->error().to_string();
            }
            if (!**item) co_return "closed its stream";
            // Its datagrams that wait came first, and so did the pings before it.
            if (datagrams_->waiting) queue_->decide_waiting();
            const auto& msg = ***item;
            // Pings and pongs may stay gathered across each other, but any other message must not
            // overtake them.
            if (!std::holds_alternative<M::Ping>(msg.value) && !std::holds_alternative<M::Pong>(msg.value))
                pass_on_pings();
            if (auto reason = co_await take(msg)) co_return std::move(*reason);
            continue;
        }
        auto& datagram = std::get<1>(input);
        // The datagram side has failed, yet the stream may still hold the player's last word. That
        // is given up to kFinalWait to turn up and wins over the bare datagram error.
        if (!datagram) {
            const Clock& clock = handle_.clock();
            const Instant deadline = clock.now() + kFinalWait;
            if (auto said = co_await final_status(reader, clock, deadline)) co_return std::move(*said);
            co_return with_hang_note(datagram.error().to_string());
        }
        queue_->take(datagrams_, *datagram);
    }
}

// Impacts are handled apart because they may wait for a verdict. The loop reads nothing more until
// that wait is over, so later messages cannot pass an impact.
asio::awaitable<std::optional<std::string>> MessageLoop::take(const proto::ClientMsg& msg) {
    if (const auto* hit = std::get_if<M::Impact>(&msg.value)) {
        co_await impact(hit->impact);
        co_return std::nullopt;
    }
    co_return std::visit(
        [&](const auto& said) -> Ends {
            // The visitor must compile for every kind of message, though an impact has already
            // been answered above.
            if constexpr (std::is_same_v<std::decay_t<decltype(said)>, M::Impact>)
                return std::nullopt;
            else
                return on(said);
        },
        msg.value);
}

MessageLoop::Ends MessageLoop::on(const M::Things& said) {
    // One reading of the clock serves both the rate limit and the action, so the two agree on the
    // time.
    const Instant at = now();
    if (!things_.take(at)) return std::nullopt;
    with_lock(handle_, [&](ServerState& s) { s.apply_thing_action(me(), who_.connection_id, said.action, at); });
    return std::nullopt;
}

// Both belong to the join, which is over; out_of_turn answers for them.
MessageLoop::Ends MessageLoop::on(const M::Hello& said) { return out_of_turn(M{said}); }
MessageLoop::Ends MessageLoop::on(const M::Proof& said) { return out_of_turn(M{said}); }

MessageLoop::Ends MessageLoop::on(const M::Ping& said) {
    // Pings and pongs draw on the same allowance, and one past it is dropped without a word.
    if (pings_.take(now())) ping(said.to, said.nonce, false);
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::Pong& said) {
    if (pings_.take(now())) ping(said.to, said.nonce, true);
    return std::nullopt;
}

void MessageLoop::ping(std::uint32_t to, std::uint64_t nonce, bool pong) {
    // The receiver gets the sender's number in place of its own, with the nonce unchanged, so that
    // an answer can be matched to its ping.
    pings_to_pass_.push_back({to, pong ? S{S::Pong{me(), nonce}} : S{S::Ping{me(), nonce}}});
    if (!passing_together_) pass_on_pings();
}

void MessageLoop::pass_on_pings() {
    if (pings_to_pass_.empty()) return;
    handle_.send_each(pings_to_pass_);
    pings_to_pass_.clear();
}

// There are two kinds of nothing here: an empty optional means that the message is over the limit
// and must be dropped, a null hook inside it that no resources run. Events and commands share this
// allowance.
std::optional<std::shared_ptr<ResourcesHook>> MessageLoop::pass_events() {
    const Instant at = now();
    if (events_.take(at)) return handle_.hook();
    // The log line and the notice have a limit of their own, so a flood of events does not become
    // a flood of warnings.
    if (events_.notice_due(at)) {
        handle_.log()(number(me()) + " is sending too much: dropping");
        handle_.notice(me(), "you are sending too much: wait a moment");
    }
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::Event& said) {
    // Handled before pass_events, so it takes nothing from the event allowance.
    if (said.name == kWideband) {
        with_lock(handle_, [&](ServerState& s) {
            if (auto p = s.players.find(me()); p != s.players.end()) p->second.wideband = true;
        });
        return std::nullopt;
    }
    auto hook = pass_events();
    // An event is dropped silently in both cases, while a command without resources gets a notice.
    if (!hook || !*hook) return std::nullopt;
    if (said.name == kMode) {
        // Exactly one argument counts: false sets free_roam, true sets story_mode, and anything
        // else, such as an empty list or a string, clears both.
        const bool free_roam = said.args.size() == 1 && said.args[0] == proto::JsonValue(false);
        const bool story_mode = said.args.size() == 1 && said.args[0] == proto::JsonValue(true);
        with_lock(handle_, [&](ServerState& s) {
            // Looked up with the connection's id as well, so that a message from an old connection
            // does not change the record of a later one.
            Player* p = s.own_record(me(), who_.connection_id);
            if (!p) return;
            p->free_roam = free_roam;
            p->story_mode = story_mode;
            // What was measured under the former mode is forgotten and starts afresh.
            p->alive_since.reset();
            p->step_pair_1.reset();
            p->step_pair_2.reset();
        });
    }
    (*hook)->event(me(), said.name, said.args);
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::Command& said) {
    auto hook = pass_events();
    if (!hook) return std::nullopt;
    if (!*hook)
        handle_.notice(me(), "this server runs no resources");
    else
        (*hook)->command(me(), who_.connection_id, said.line);
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::Fetch& said) {
    // The reference is copied out under the lock, so the bundle stays usable after the lock is let
    // go, even if the map changes.
    BundleRef bundle = with_lock(handle_, [&](ServerState& s) -> BundleRef {
        auto it = s.bundles.find(said.name);
        return it == s.bundles.end() ? nullptr : it->second;
    });
    if (!bundle) {
        // This limits the notices alone; a fetch of a name that exists does not draw on it.
        if (!missing_fetches_.take(now())) return std::nullopt;
        handle_.notice(me(), "no resource `" + text::sanitize_limited(said.name, kShownName) + "` here");
        return std::nullopt;
    }
    // Reached only for a bundle that exists, so invented names do not make this map grow.
    Fetched& fetched = fetches_[said.name];
    // A bundle is sent at most kFetchesPerHash times while its hash stays the same. A new hash
    // starts the count again at 1, so a changed resource can be fetched anew.
    if (fetched.hash == bundle->hash && fetched.count >= kFetchesPerHash) return std::nullopt;
    fetched.count = fetched.hash == bundle->hash ? fetched.count + 1 : 1;
    fetched.hash = bundle->hash;
    // Small bundles join the player's ordinary outgoing queue; the message is built before the
    // lock is taken to keep the hold short.
    if (bundle->total_bytes() <= kLargeBundle) {
        const Outgoing sent(bundle);
        with_lock(handle_, [&](ServerState& s) {
            if (Player* p = s.own_record(me(), who_.connection_id)) p->outbound.send(sent);
        });
        return std::nullopt;
    }
    // With this many large sends still running, a further request is dropped without an answer.
    if (large_sends_->alive() >= kMostLargeSends) return std::nullopt;
    // Runs beside the loop, which goes on reading messages while the bundle is sent.
    asio::co_spawn(who_.connection->executor(),
                   send_bundle(said.name, gate_, InFlight::Ticket(large_sends_), handle_, who_.connection),
                   asio::detached);
    return std::nullopt;
}

asio::awaitable<void> MessageLoop::impact(proto::Impact hit) {
    if (!impacts_.take(now())) co_return;
    // Done before the state check and the hook, so both see the push as it has been limited.
    check_push(hit);
    ImpactCheck checked = with_lock(handle_, [&](ServerState& s) { return s.check_impact(me(), hit); });
    if (!checked.text.empty()) handle_.log()(number(me()) + "'s impact dropped: " + checked.text);
    // Without a victim there is nobody to tell, and the hook is not asked.
    if (!checked.victim) co_return;
    if (auto hook = handle_.hook()) {
        VerdictPair verdict = make_verdict();
        hook->impact(me(), hit, std::move(verdict.sender));
        const Clock& clock = handle_.clock();
        const Instant deadline = clock.now() + kVerdictWait;
        // The lock is not held during this wait, so a slow resource delays only this player's
        // messages, and for no longer than kVerdictWait.
        switch (co_await verdict.receiver.wait(clock, deadline)) {
        case Verdict::Keep:
            break;
        case Verdict::Cancel:
            co_return;
        case Verdict::Unanswered:
        case Verdict::TimedOut:
            // Without an answer the hit still lands with its damage, but it does not move or
            // topple the victim.
            hit.impulse = {0, 0, 0};
            hit.ragdoll = false;
            break;
        }
    }
    // A damage of -5 becomes 0 and 25000 becomes 10000. A hit of 0 is still sent, but the log
    // shows only those of 1 or more that were sent.
    hit.damage = std::clamp(hit.damage, 0, kMostDamage);
    S landed{S::Impact{me(), hit}};
    if (handle_.send_to(*checked.victim, landed) && hit.damage >= 1) {
        handle_.log()(number(me()) + " hit " + target_text(hit.target) + " for " + std::to_string(hit.damage) + " (" +
                      std::string(kind_name(hit.kind)) + ")");
    }
}

MessageLoop::Ends MessageLoop::on(const M::Melee& said) {
    // Shares the allowance of impacts, so swings and hits together stay within one limit.
    if (!impacts_.take(now())) return std::nullopt;
    with_lock(handle_, [&](ServerState& s) {
        // Another player who is in: one admitted and not yet confirmed is nobody to hit.
        std::optional<std::uint32_t> target = said.target;
        auto victim = target ? s.players.find(*target) : s.players.end();
        // A target that does not hold up is only removed: the zone still sees the swing, aimed at
        // nobody.
        if (target && (*target == me() || victim == s.players.end() || !victim->second.joined)) target.reset();
        s.send_to_zone(s.zone_of(me()), me(), S{S::Melee{me(), target}});
    });
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::Look& said) {
    if (!looks_.take(now())) return std::nullopt;
    with_lock(handle_, [&](ServerState& s) { s.set_look(me(), who_.connection_id, said.items, said.variants); });
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::Died& said) {
    const Instant at = now();
    // Asked before the lock is taken, so repeated reports of a death cost the other players
    // nothing.
    if (!deaths_.admit_death(at)) return std::nullopt;
    struct Told {
        bool dead = false;
        std::optional<std::uint32_t> killer;
        std::shared_ptr<ResourcesHook> hook;
    };
    Told told = with_lock(handle_, [&](ServerState& s) {
        Told t;
        // Only a player in the victim's zone can have killed it.
        if (said.killer && *said.killer != me()) {
            // A killer that is unknown, not yet joined or in another zone is left out, and the
            // death counts without one.
            auto killer = s.players.find(*said.killer);
            if (killer != s.players.end() && killer->second.joined && killer->second.zone == s.zone_of(me()))
                t.killer = said.killer;
        }
        // If the life was not changed, the zone is not told and the hook stays empty, so the
        // resources hear nothing either.
        if (!s.set_life(me(), who_.connection_id, false, at)) return t;
        t.dead = true;
        s.send_to_zone(s.zone_of(me()), me(), S{S::Died{me(), t.killer, said.weapon}});
        // Copied out so that the resources are called after the lock is let go.
        t.hook = s.hook;
        return t;
    });
    handle_.log()(told.killer ? number(me()) + " was killed by " + number(*told.killer) : number(me()) + " died");
    if (told.hook && deaths_.died()) told.hook->player_died(who_.info, told.killer, said.weapon);
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::Respawned&) {
    const Instant at = now();
    if (!deaths_.admit_respawn(at)) return std::nullopt;
    handle_.log()(number(me()) + " respawned");
    // An empty optional means that the life was not changed, a null hook that no resources run;
    // both must be ruled out before the call below.
    auto hook = with_lock(handle_, [&](ServerState& s) -> std::optional<std::shared_ptr<ResourcesHook>> {
        if (!s.set_life(me(), who_.connection_id, true, at)) return std::nullopt;
        s.send_to_zone(s.zone_of(me()), me(), S{S::Respawned{me()}});
        return s.hook;
    });
    if (hook && *hook && deaths_.respawned()) (*hook)->player_respawned(who_.info);
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::object_op(const proto::ClientMsg& msg) {
    // The operations that come through here share one allowance, whatever their kind.
    if (!objects_.take(now())) return std::nullopt;
    ObjectOpResult done = server::object_op(handle_, me(), msg);
    if (done.text.empty()) return std::nullopt;
    // A game at its cap asks again on every turn: one line per 5 s tells the host.
    const bool refused_spawn = std::holds_alternative<M::Spawn>(msg.value) && !done.msg;
    // The timer is asked only for a refused spawn, so other lines are logged each time and do not
    // use up its turn.
    if (!refused_spawn || refused_spawns_.due(now())) handle_.log()(done.text);
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::EnrollStreet& said) {
    const Instant at = now();
    if (!street_asks_.take(at)) return std::nullopt;
    with_lock(handle_, [&](ServerState& s) {
        // Two limits apply: street_asks_ counts the requests, while street_ is handed over as a
        // function, so that enroll_street takes from it only when it calls it. That call happens
        // under the lock.
        s.enroll_street(me(), who_.connection_id, said, [&] { return street_.take(at); });
    });
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::VehiclePaint& said) {
    // Paint and looks have separate allowances, so using up one does not block the other.
    if (!paint_.take(now())) return std::nullopt;
    with_lock(handle_, [&](ServerState& s) { s.paint_vehicle(me(), who_.connection_id, said); });
    return std::nullopt;
}

MessageLoop::Ends MessageLoop::on(const M::VehicleLooks& said) {
    if (!vehicle_looks_.take(now())) return std::nullopt;
    with_lock(handle_, [&](ServerState& s) { s.update_vehicle_looks(me(), who_.connection_id, said); });
    return std::nullopt;
}

// The text returned here ends run and becomes the reason of the session's end.
MessageLoop::Ends MessageLoop::on(const M::Bye& said) { return bye_reason(said.code); }
// Ends the session just as a goodbye does, with a fixed text.
MessageLoop::Ends MessageLoop::on(const M::Away&) { return std::string(kAway); }

}  // namespace norv_net::server::session
