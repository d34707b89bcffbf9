/*
 * Plays one side of a melee fight through a client handle, a step per call to pass. A pass takes a
 * snapshot of the world, checks the peer, handles what arrived, then queues new actions by due
 * time and performs those now due. Lag is a later due time, and loss is an action discarded when
 * it comes due. Sparring keeps its own health and swings on a timetable, while echoing sends the
 * peer's states, poses and swings back. Both endings close the handle, so pass must not be called
 * after them.
 */
#include "fight_rig/rig.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/text.hpp"

namespace tavo::fight_rig {

namespace {

using namespace std::chrono_literals;
using norv_net::client::ClientEvent;
using norv_net::proto::StateFields;

// Counted from construction, so waiting for the peer uses it up: a fight that begins more than 30
// s in is cut short by this limit.
constexpr auto kOverall = 90s;
constexpr auto kFreshState = 500ms;
constexpr std::int64_t kFightMs = 60'000;
// No state is queued in the last two seconds, which leaves those already waiting up to 2 s to go
// out.
constexpr std::int64_t kLastStateMs = 58'000;
constexpr std::int64_t kRespawnMs = 5'000;
constexpr std::int64_t kEchoDelayMs = 150;
constexpr std::int64_t kHitAfterMs = 400;
constexpr std::int64_t kFirstSwingMs = 2'000;
constexpr std::int64_t kSwingEveryMs = 2'500;
constexpr int kSwings = 9;
constexpr std::size_t kMostPending = 512;
// A sparring rig places itself 1.2 from the peer, so this leaves 0.4 for movement.
constexpr float kHitReach = 1.6f;
constexpr std::int32_t kHitDamage = 20;
constexpr std::int16_t kFullHealth = 200;
constexpr std::uint16_t kInVehicle = 0x0008;
constexpr std::uint16_t kDead = 0x0080;
constexpr std::uint64_t kPedModel = 0x6a80c4af98380786;
constexpr float kRadians = 3.14159265358979f / 180.0f;

// Checking one length is enough, as equal strings have equal lengths; an empty expected key can't
// match.
bool same_key(std::string_view a, std::string_view b) {
    return a.size() == 64 && norv_net::text::lower_ascii(a) == norv_net::text::lower_ascii(b);
}

}  // namespace

// What one pass reads of the client's world.
struct Rig::Seen {
    std::optional<std::uint32_t> me;
    std::vector<norv_net::proto::PlayerInfo> others;
    std::optional<norv_net::client::TimedState> peer_state;  // of the only other player
    std::optional<norv_net::client::TimedPose> peer_pose;
};

// emplace puts an equal key after those already there, which keeps actions due together in order.
void schedule(ActionQueue& queue, std::int64_t due, Action action) { queue.emplace(due, std::move(action)); }

// With a loss of 30 the budget runs 30, 60, 90, 120: the fourth action drops and 20 carries over.
// No chance is involved, so the same run of actions gives the same drops.
bool LossBudget::drops() {
    budget_ = static_cast<std::uint16_t>(budget_ + loss_);
    if (budget_ < 100) return false;
    budget_ = static_cast<std::uint16_t>(budget_ - 100);
    return true;
}

std::string log_event(norv_net::Clock::wall_time at, std::string_view event, std::string_view actor, std::int32_t a,
                      std::int32_t b) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return "FIGHT " + std::to_string(std::max<std::int64_t>(ms, 0)) + " " + std::string(event) + " - " +
           std::string(actor) + " " + std::to_string(a) + " " + std::to_string(b);
}

// Capped at the health left: 15 health and 20 damage lose 15. Negative damage would give a
// negative loss, so on_events turns it away first.
std::int16_t hp_loss(std::int16_t health, std::int32_t damage) {
    return static_cast<std::int16_t>(std::min<std::int32_t>(health, damage));
}

// Headings are in degrees. For a peer at heading 0, echoing shifts the first coordinate by +2,
// while sparring shifts the second by +1.2 and gives heading 180.
StateFields own_state(const StateFields& peer, bool echo, std::int16_t health) {
    const float h = peer.heading * kRadians;
    if (echo) {
        // The echo keeps the peer's other fields, health and flags included; perform overwrites
        // seq and word_b on sending.
        StateFields state = peer;
        state.pos[0] += 2 * std::cos(h);
        state.pos[1] += 2 * std::sin(h);
        return state;
    }
    StateFields state;
    state.pos = {peer.pos[0] - 1.2f * std::sin(h), peer.pos[1] + 1.2f * std::cos(h), peer.pos[2]};
    state.heading = std::fmod(peer.heading + 180.0f, 360.0f);
    // fmod keeps the sign: a peer heading of -270 gives -90, which becomes 270.
    if (state.heading < 0) state.heading += 360.0f;
    state.vital = health;
    state.flags = health == 0 ? kDead : 0;
    state.long_b = kPedModel;
    state.seat = -128;
    return state;
}

// The delay reads fight_, not the moved-from parameter, which works because fight_ is declared
// before delay_. An echo with 100 ms of lag waits 250 ms.
Rig::Rig(Fight fight, norv_net::client::ClientHandle& handle, const norv_net::Clock& clock, Lines out, Lines err)
    : fight_(std::move(fight)),
      handle_(handle),
      clock_(clock),
      out_(std::move(out)),
      err_(std::move(err)),
      start_(clock.now()),
      delay_(fight_.lag + (fight_.mode == Mode::Echo ? kEchoDelayMs : 0)),
      loss_(fight_.loss) {}

std::int64_t Rig::rig_ms(Instant at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
}

Outcome Rig::stop(const std::string& why) {
    err_(why);
    handle_.close();
    return Outcome::Stopped;
}

Outcome Rig::finish() {
    handle_.close();
    return Outcome::Finished;
}

void Rig::log(std::string_view event, std::string_view actor, std::int32_t a, std::int32_t b) {
    out_(log_event(clock_.wall_now(), event, actor, a, b));
}

// Copies what the pass needs inside the callback, so nothing refers to the world afterwards.
// Without an own number, or with other than one other player, the peer's state and pose stay
// empty.
Rig::Seen Rig::look() const {
    Seen seen;
    handle_.read_world([&](const norv_net::client::ClientWorld& world) {
        seen.me = world.me;
        if (!seen.me) return;
        for (const auto& [id, player] : world.players)
            if (id != *seen.me) seen.others.push_back(player);
        if (seen.others.size() != 1) return;
        const std::uint32_t peer = seen.others.front().id;
        if (auto state = world.player_states.find(peer); state != world.player_states.end())
            seen.peer_state = state->second;
        if (auto pose = world.player_poses.find(peer); pose != world.player_poses.end()) seen.peer_pose = pose->second;
    });
    return seen;
}

Outcome Rig::pass() {
    const Instant at = clock_.now();
    if (at - start_ >= kOverall) return stop("fight timed out");
    const std::int64_t now = rig_ms(at);
    const bool echo = fight_.mode == Mode::Echo;

    Seen seen = look();
    // Until a peer is pinned, a missing number or player means waiting; afterwards it ends the
    // run.
    if (!seen.me) return pinned_ ? stop("fight stopped: the connection ended") : Outcome::Running;
    if (seen.others.empty()) return pinned_ ? stop("fight stopped: the peer left") : Outcome::Running;
    if (seen.others.size() > 1) return stop("fight stopped: a third player joined");
    const norv_net::proto::PlayerInfo& peer = seen.others.front();
    if (pinned_ && (pinned_->me != *seen.me || pinned_->peer != peer.id))
        return stop("fight stopped: the pinned numbers changed");
    // Checked on every pass that gets this far, before anything is queued or sent, so a player
    // with another key is never fought.
    if (!same_key(peer.key, fight_.peer_key)) return stop("Unexpected peer; refusing fight");
    pinned_ = Peer{*seen.me, peer.id};

    if (!seen.peer_state) return fight_start_ ? stop("fight stopped: no state from the peer") : Outcome::Running;
    if (at - seen.peer_state->at > kFreshState) return stop("fight stopped: the peer's state is stale");
    if (seen.peer_state->state.flags & kInVehicle) return stop("fight stopped: the peer is in a vehicle");
    peer_state_ = seen.peer_state->state;
    // The fight's clock starts with the first usable peer state, so fight_ms lags behind `now` by
    // the time spent waiting.
    if (!fight_start_) fight_start_ = now;
    const std::int64_t fight_ms = now - *fight_start_;

    // Comes before the events, so that a hit read in this same pass counts against the new health.
    if (respawn_at_ && now >= *respawn_at_) {
        health_ = kFullHealth;
        handle_.respawned();
        log("respawn", "bot", 0, -1);
        respawn_at_.reset();
    }
    // Comes before the queue is run, so that a deadly hit clears actions that would otherwise go
    // out in this pass.
    if (auto stopped = on_events(now)) return *stopped;

    if (fight_ms >= kFightMs) {
        if (!echo) log("end", "-", health_, peer_state_.vital);
        return finish();
    }
    // Passes may come faster than states: the arrival time tells a new one, so each is mirrored
    // once. The health sent is that of the moment of queuing.
    if (fight_ms < kLastStateMs && seen.peer_state->at != mirrored_state_) {
        schedule(queue_, now + delay_, Action{Action::OwnState{own_state(peer_state_, echo, health_)}});
        mirrored_state_ = seen.peer_state->at;
    }
    if (echo && seen.peer_pose && seen.peer_pose->at != mirrored_pose_) {
        schedule(queue_, now + delay_, Action{Action::Pose{seen.peer_pose->bytes, seen.peer_pose->seq}});
        mirrored_pose_ = seen.peer_pose->at;
    }
    // A loop, so that a late pass catches up. Swings fall at 2 s, 4.5 s and so on to 22 s.
    while (!echo && swings_ < kSwings && fight_ms >= kFirstSwingMs + kSwingEveryMs * swings_) {
        // A swing that falls while either side is dead is counted but not made up for later.
        // Numbers 0, 3 and 6 go untargeted.
        if (health_ > 0 && peer_state_.vital > 0)
            schedule(queue_, now + delay_, Action{Action::Swing{swings_ % 3 != 0}});
        ++swings_;
    }
    if (queue_.size() > kMostPending) return stop("fight stopped: more than 512 actions pending");

    while (!queue_.empty() && queue_.begin()->first <= now) {
        // Taken out before it is performed, because perform may add to the queue. A hit it adds is
        // due 400 ms after `now`, so it can't run in this loop.
        Action action = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        // Every due action spends loss budget, hits included.
        if (loss_.drops()) {
            log("drop", "none", 0, -1);
            if (std::holds_alternative<Action::Hit>(action.what)) hit_pending_ = false;
            continue;
        }
        perform(action, now);
    }
    return Outcome::Running;
}

std::optional<Outcome> Rig::on_events(std::int64_t now) {
    // Relies on pass having pinned the peer before this call.
    const std::uint32_t me = pinned_->me, peer = pinned_->peer;
    for (ClientEvent& event : handle_.events()) {
        if (const auto* impact = std::get_if<ClientEvent::Impact>(&event.value)) {
            const auto& hit = impact->impact;
            const auto* target = std::get_if<norv_net::proto::ImpactTarget::Player>(&hit.target.value);
            if (impact->from != peer || !target || target->id != me || hit.kind != norv_net::proto::ImpactKind::Melee)
                continue;
            log("received", "bot", hit.damage, hit.bone);
            // An echo only logs hits; its health stays untouched. A dead rig takes no further
            // damage.
            if (fight_.mode != Mode::Spar || health_ <= 0 || hit.damage <= 0) continue;
            const std::int16_t lost = hp_loss(health_, hit.damage);
            health_ = static_cast<std::int16_t>(health_ - lost);
            out_("HP requested=" + std::to_string(hit.damage) + " lost=" + std::to_string(lost) +
                 " remaining=" + std::to_string(health_));
            log("applied", "bot", hit.damage, hit.bone);
            if (health_ > 0) {
                log("stagger", "bot", 0, -1);
                continue;
            }
            // Drops all that was queued while alive, including a hit under way, hence the flag
            // reset below. States queued from here on carry health 0 and the dead flag until the
            // respawn.
            queue_.clear();
            handle_.died(peer, 0);
            log("death", "bot", 0, -1);
            respawn_at_ = now + kRespawnMs;
            hit_pending_ = false;
        } else if (const auto* melee = std::get_if<ClientEvent::Melee>(&event.value)) {
            if (melee->from != peer) continue;
            // A swing at nobody is accepted; only one naming another player ends the fight.
            if (melee->target && *melee->target != me) return stop("fight stopped: the peer swung at someone else");
            log("received", melee->target ? "bot" : "none", 0, -1);
            if (fight_.mode == Mode::Echo)
                schedule(queue_, now + delay_, Action{Action::Swing{melee->target.has_value()}});
        }
    }
    return std::nullopt;
}

void Rig::perform(Action& action, std::int64_t now) {
    if (auto* own = std::get_if<Action::OwnState>(&action.what)) {
        // Numbered on sending rather than on queuing, so a state lost to the budget leaves no gap
        // in the sequence.
        own->state.seq = ++states_sent_;
        own->state.word_b = static_cast<std::uint32_t>(now);
        handle_.send_state(own->state);
        // Hits are measured from here, the place the peer was last told, not from a state still in
        // the queue.
        last_sent_pos_ = own->state.pos;
    } else if (const auto* pose = std::get_if<Action::Pose>(&action.what)) {
        handle_.send_pose(pose->seq, *pose->bytes);
    } else if (const auto* swing = std::get_if<Action::Swing>(&action.what)) {
        log("throw", swing->targeted ? "game" : "none", 0, -1);
        handle_.melee(swing->targeted ? std::optional(pinned_->peer) : std::nullopt);
        if (fight_.mode == Mode::Spar && swing->targeted) {
            hit_pending_ = true;
            // The swing has already waited out the lag, so it isn't added again; the hit may still
            // fall to the loss budget.
            schedule(queue_, now + kHitAfterMs, Action{Action::Hit{}});
        }
    } else {
        hit();
    }
}

void Rig::hit() {
    // Clears the flag whatever follows, so one swing can give one hit at most.
    const bool pending = std::exchange(hit_pending_, false);
    // Checked again because either side may have died in the 400 ms since the swing.
    if (!pending || peer_state_.vital <= 0 || health_ <= 0 || !last_sent_pos_) return;
    const auto& a = *last_sent_pos_;
    const auto& b = peer_state_.pos;
    const float d = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    // Written as a negation so that a distance that is not a number counts as out of reach.
    if (!(d <= kHitReach)) return;
    log("sent", "game", kHitDamage, -1);
    norv_net::proto::Impact impact;
    impact.target.value = norv_net::proto::ImpactTarget::Player{pinned_->peer};
    impact.kind = norv_net::proto::ImpactKind::Melee;
    impact.damage = kHitDamage;
    impact.weapon = 0;
    impact.bone = -1;
    impact.at = peer_state_.pos;
    handle_.impact(impact);
}

}  // namespace tavo::fight_rig
