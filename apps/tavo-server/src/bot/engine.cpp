/*
 * Runs a headless client in repeated passes. Bot::pass() copies what it needs from the client's
 * world into world_, prints what changed, handles the received events, then acts and sends the
 * bot's own state. Steps that dereference world_.me run after the joined check, because the id is
 * unknown until the server has given one. The steps share state across passes: death_ silences
 * hits and freezes the sent state, car_ is set by events and used for driving, mirror_pose_ goes
 * on to the pedestrians, and last_sent_ places the held item.
 */
#include "bot/engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "bot/population.hpp"
#include "cli.hpp"
#include "log.hpp"

namespace tavo::bot {

namespace {

using namespace std::chrono_literals;
using norv_net::hex_number;
using norv_net::client::ClientEvent;
using norv_net::client::TimedPose;
using norv_net::proto::JsonValue;
using norv_net::proto::StateFields;
using norv_net::proto::ThingAction;
using norv_net::proto::ThingPlace;

// Also the period of the hat cycle in standing_state(), so changing it changes more than the
// reports.
constexpr auto kReportEvery = 10s;
constexpr auto kHoldCheckEvery = 500ms;
constexpr auto kFlightEvery = 100ms;
constexpr auto kSpawnEvery = 150ms;
constexpr auto kPeoplePosesEvery = 100ms;
constexpr std::size_t kAnswerChars = 200;

// Goes through double and truncates to whole nanoseconds, so that float options can be compared
// with clock differences: 0.5 becomes 500,000,000 ns.
std::chrono::nanoseconds seconds(float s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(double(s)));
}

// Output is cut at 63 characters by the buffer, which snprintf keeps terminated.
std::string fixed(double x, int decimals) {
    char out[64];
    std::snprintf(out, sizeof out, "%.*f", decimals, x);
    return out;
}

// Server text as it may stand in a printed line.
std::string shown(std::string_view text) {
    return norv_net::text::clean_text(text, std::numeric_limits<std::size_t>::max());
}

// Tells an unset variable from one set to nothing, so BOT_MIRROR counts as on even with an empty
// value. The view points into the environment and is not a copy.
std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// A JSON number may be held as unsigned, signed or floating point, so the three are brought to
// double for comparing. Other JSON values give nothing.
std::optional<double> number(const JsonValue& v) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.value)) return double(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v.value)) return double(*i);
    if (const auto* d = std::get_if<double>(&v.value)) return *d;
    return std::nullopt;
}

// The pointer leads into the object passed in and is good only as long as that object is. With a
// repeated key the first one wins.
const JsonValue* field(const JsonValue::Object& object, std::string_view key) {
    for (const auto& [k, v] : object)
        if (k == key) return &v;
    return nullptr;
}

// Accepts whole numbers from 0 to 4294967295. A value held as a double is refused even when it is
// whole, as is a negative one.
std::optional<std::uint32_t> player_number(const JsonValue& v) {
    std::optional<std::uint64_t> n;
    if (const auto* u = std::get_if<std::uint64_t>(&v.value)) n = *u;
    if (const auto* i = std::get_if<std::int64_t>(&v.value); i && *i >= 0) n = std::uint64_t(*i);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// A delay not measured yet prints as "-"; 12.34 ms prints as "12.3 ms".
std::string delay_text(std::optional<std::chrono::nanoseconds> d) {
    if (!d) return "-";
    return fixed(std::chrono::duration<double, std::milli>(*d).count(), 1) + " ms";
}

// Height is ignored and the root is left out, so limits have to be squared as well, such as 100 *
// 100 for 100 m.
float horizontal_distance_sq(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    float dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy;
}

// A whisper echoed back is cut and cleaned, and an echo is never answered, so two bots stop after one round.
std::optional<std::string> whisper_answer(const JsonValue::Object& chat, std::uint32_t me) {
    const JsonValue* kind = field(chat, "kind");
    const JsonValue* to = field(chat, "to");
    const JsonValue* author = field(chat, "author_id");
    if (!kind || *kind != JsonValue("whisper") || !to || !author) return std::nullopt;
    auto to_n = number(*to), author_n = number(*author);
    // The whisper has to be addressed to this bot and come from somebody else. The author must be
    // a whole number of 0 or more, because it is printed below without decimals as a player id.
    if (!to_n || !author_n || *to_n != double(me) || *author_n == double(me) || *author_n < 0 ||
        std::floor(*author_n) != *author_n)
        return std::nullopt;
    std::string said;
    if (const JsonValue* text = field(chat, "text"))
        if (const auto* s = std::get_if<std::string>(&text->value)) said = *s;
    if (said.starts_with("you said:")) return std::nullopt;
    std::string clean = norv_net::text::clean_text(said, kAnswerChars);
    // The result is a command without its slash: "hi" from player 7 gives "w #7 you said: hi".
    return "w #" + fixed(*author_n, 0) + " you said: " + clean;
}

}  // namespace

// The circle has a radius of 6 m and turns 0.2 rad a second, which gives the 1.2 m/s stored in
// scalar_a and a round of about 31 s. The angle in degrees is also the heading: at angle 0 the bot
// moves along +y, which is what heading 0 means in aim_point().
StateFields walking_state(std::array<float, 3> centre, float t) {
    const float a = 0.2f * t;
    StateFields state;
    state.pos = {centre[0] + 6 * std::cos(a), centre[1] + 6 * std::sin(a), centre[2]};
    state.heading = std::fmod(a * 57.29578f, 360.0f);
    state.scalar_a = 1.2f;
    state.vital = 200;
    state.flags = kWalking;
    return state;
}

// to_chars writes the shortest exact form, so 30 prints as "30" and 2.5 as "2.5". It adds no
// terminator, hence the end pointer.
std::string done_text(float seconds) {
    char number[32];
    auto written = std::to_chars(number, number + sizeof number, seconds);
    return "done after " + std::string(number, written.ptr) + " s";
}

// Several members are initialised from config_ and start_, so those two must stay declared ahead
// of them. Timers set to start_ make the first chat line, hit and ping wait a full period, while
// those set to `began` count from the caller's time.
Bot::Bot(Config config, norv_net::client::ClientHandle handle, const norv_net::Clock& clock, Lines lines, Instant began)
    : config_(std::move(config)),
      handle_(std::move(handle)),
      clock_(clock),
      lines_(std::move(lines)),
      start_(clock.now()),
      last_pose_report_(began),
      last_players_report_(start_),
      last_chat_(start_),
      last_hit_(start_),
      death_(config_.options.die_every),
      last_ping_(start_),
      last_path_step_(start_),
      last_spawn_(began),
      last_churn_(began),
      last_people_poses_(began) {
    const auto& o = config_.options;
    // Filled by position, and the first five are all floats: a swap in this list or in
    // TimedOptions would still compile.
    timed_ = TimedOptions{o.jump_every, o.crouch_every, o.aim_every, o.shoot_every, o.doors_every, o.weapon, o.seat};
}

float Bot::run_time(Instant now) const { return std::chrono::duration<float>(now - start_).count(); }

// The wall clock is used for the printed time alone; the timers run on clock_.now().
void Bot::say(const std::string& text) { lines_(main::clock_text(clock_.wall_now()) + " " + text); }

// One round of the bot, ending in Running until it is refused, disconnected or out of time. `now`
// and `t` are taken once, so most steps judge their timers by the same moment. Events are handled
// before the actions, so a car that went to another player is forgotten before drive_car() would
// send for it.
Ending Bot::pass() {
    const Instant now = clock_.now();
    const float t = run_time(now);
    // Only what this pass reads: a whole copy on every pass costs more than all the rest of a crowd's bot, and
    // the lists that grow with the players (the players, their states, the round trips) are read by a few steps
    // only, on the passes they are due.
    const bool mirroring = env("BOT_MIRROR").has_value();
    // Worked out before the copy because they decide what is copied. They have to match the tests
    // in players_report() and pings(), or those would read a player list left over from an earlier
    // pass.
    const bool report_due = now - last_players_report_ >= kReportEvery;
    const bool ping_due = config_.options.ping > 0 && now - last_ping_ >= seconds(config_.options.ping);
    // What is not copied on this pass keeps its value from an earlier one, so a step that needs
    // one of the conditional lists has to have its condition here.
    handle_.read_world([&](const norv_net::client::ClientWorld& w) {
        world_.me = w.me;
        world_.held_enabled = w.held_enabled;
        world_.datagram_rtt = w.datagram_rtt;
        if (report_due) world_.ping_rtt = w.ping_rtt;
        if (report_due || ping_due || mirroring) world_.players = w.players;
        if (mirroring) world_.player_states = w.player_states;
        world_.player_poses = w.player_poses;
        world_.look_items = w.look_items;
        world_.look_variants = w.look_variants;
        world_.objects = w.objects;
        world_.object_states = w.object_states;
        world_.object_poses = w.object_poses;
        world_.things = w.things;
        if (config_.options.wait_rider) world_.player_state_history = w.player_state_history;
    });
    joined_ = world_.me.has_value();
    if (joined_ && !join_at_) {
        // Set once, at the first pass with an id. It is the zero point of the hold cycle, whose
        // first check falls due in this same pass.
        join_at_ = now;
        next_hold_check_ = now;
        if (config_.options.hold && !world_.held_enabled) say("held items disabled by server");
    }
    if (joined_) {
        held_report();
        lying_report();
        hold_cycle(now);
    }
    looks_report();
    count_poses(now);
    if (joined_) chat_and_events(now);
    // Ends the pass at once, so nothing more is sent after a refusal or a lost connection.
    if (Ending ended = drain_events(); ended != Ending::Running) {
        handle_.close();
        return ended;
    }
    // Comes before pedestrians(), so a pose taken here can be passed on to them in the same pass.
    mirror(mirroring);
    if (joined_) {
        hits_and_shots(now);
        death(t);
        car_request();
        pedestrians(now, t);
        drive_car(t);
        pings(now);
        players_report(now);
        own_state(now, t);
    }
    // Tested last, so the final pass still does its work and sends its state. A limit of 0 runs
    // on.
    const float limit = config_.options.seconds;
    if (limit > 0 && t >= limit) {
        say(done_text(limit));
        handle_.close();
        return Ending::Done;
    }
    return Ending::Running;
}

// Compares the attached items of other players with those of the pass before. The revision is kept
// with the pair of holder and item, so a changed item is announced again. When an item goes from
// player 3 to player 5, the new holder is printed first and the loss by player 3 after it.
void Bot::held_report() {
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> now_held;
    for (const auto& [id, thing] : world_.things) {
        const auto* attached = std::get_if<ThingPlace::Attached>(&thing.place.value);
        if (!attached || attached->holder == *world_.me) continue;
        std::pair key{attached->holder, id};
        auto known = held_.find(key);
        if (known == held_.end() || known->second != thing.rev) {
            say("holding holder=" + std::to_string(attached->holder) + " item=" + std::to_string(id) + " " +
                hex_number(thing.prop.model, 16) + ":" + std::to_string(thing.prop.bone));
        }
        now_held[key] = thing.rev;
    }
    for (const auto& [key, rev] : held_)
        if (!now_held.contains(key))
            say("no longer holding holder=" + std::to_string(key.first) + " item=" + std::to_string(key.second));
    held_ = std::move(now_held);
}

// Remembers for a loose item whether it was moving, and prints a line when it appears or when that
// changes: first "flying", then "lies" once it rests.
void Bot::lying_report() {
    for (const auto& [id, thing] : world_.things) {
        const auto* loose = std::get_if<ThingPlace::Loose>(&thing.place.value);
        if (!loose) continue;
        auto known = lying_.find(id);
        if (known != lying_.end() && known->second == loose->moving) continue;
        lying_[id] = loose->moving;
        say(std::string(loose->moving ? "flying" : "lies") + " item=" + std::to_string(id) + " at " +
            fixed(loose->pos[0], 1) + " " + fixed(loose->pos[1], 1) + " " + fixed(loose->pos[2], 1));
    }
    // Covers items that are gone from the world as well as those somebody picked up, since
    // loose_thing() finds neither.
    std::erase_if(lying_, [&](const auto& entry) {
        if (loose_thing(entry.first)) return false;
        say("no longer lying item=" + std::to_string(entry.first));
        return true;
    });
}

// Gives null for no id, an unknown item and an item that is attached. The pointer leads into
// world_.things and must not be kept beyond the pass, as the next copy replaces that map.
const norv_net::proto::SmallThing* Bot::loose_thing(std::optional<std::uint64_t> id) const {
    if (!id) return nullptr;
    auto it = world_.things.find(*id);
    if (it == world_.things.end() || !std::holds_alternative<ThingPlace::Loose>(it->second.place.value)) return nullptr;
    return &it->second;
}

// Takes the first item attached to this bot in the map's order. It needs a known own id.
std::optional<std::uint64_t> Bot::held_item() const {
    for (const auto& [id, thing] : world_.things)
        if (const auto* attached = std::get_if<ThingPlace::Attached>(&thing.place.value);
            attached && attached->holder == *world_.me)
            return id;
    return std::nullopt;
}

// Repeats 30 seconds counted from the join: ten holding, ten thrown and lying, ten with nothing.
// At second 42, 42 % 30 is 12, which is phase 1. A check compares what the phase wants with what
// the world shows, so an action that has had no effect yet is asked for again at the next check.
void Bot::hold_cycle(Instant now) {
    const auto& prop = config_.options.hold;
    if (!prop || !world_.held_enabled) return;
    // Before a first state has been sent there is no position of its own, so the centre stands in.
    const std::array<float, 3> at = last_sent_ ? last_sent_->pos : config_.centre;
    if (now >= next_hold_check_) {
        next_hold_check_ += kHoldCheckEvery;
        // Adding the period keeps a steady rhythm, but after a stall the next check is counted
        // from now instead of catching up. Due at 1.0 and reached at 1.7, it would move to 1.5 and
        // so becomes 2.2.
        if (next_hold_check_ <= now) next_hold_check_ = now + kHoldCheckEvery;
        auto s = std::chrono::duration_cast<std::chrono::seconds>(now - *join_at_).count();
        const auto phase = (s % 30) / 10;
        const auto held = held_item();
        const auto* lying = loose_thing(thrown_);
        auto stow = [&](const norv_net::proto::SmallThing& thing) {
            handle_.thing_action(ThingAction{ThingAction::Stow{thing.id, thing.rev}});
        };
        if (phase == 0 && !held) {
            // An item still lying from the last round is put away first; a new one is made at a
            // later check, once the world shows nothing lying.
            if (lying)
                stow(*lying);
            else
                handle_.thing_action(ThingAction{ThingAction::Make{*prop, norv_net::proto::HandSlot::Right}});
        } else if (phase == 1 && held) {
            const auto& thing = world_.things.at(*held);
            handle_.thing_action(ThingAction{ThingAction::Drop{thing.id, thing.rev, {at[0], at[1], at[2] + 1}}});
            // Remembers the item so that later passes can find it and steer its flight. The world
            // still shows it in the hand during this pass, so the flight starts once it is seen
            // loose and moving.
            thrown_ = thing.id;
            thrown_at_ = now;
            next_flight_ = now;
            motions_ = 0;
        } else if (phase == 2) {
            if (held)
                stow(world_.things.at(*held));
            else if (lying)
                stow(*lying);
        }
    }
    const auto* flying = loose_thing(thrown_);
    if (!flying || !std::get<ThingPlace::Loose>(flying->place.value).moving || now < next_flight_) return;
    next_flight_ = now + kFlightEvery;
    // Seconds since the throw, held at 1, which is the end of the flight. The item goes 4 m along
    // x and falls from 1 m above the bot's position to 1 m below: at 0.5 it is 2 m out and 0.5 m
    // above.
    const float u = std::min(1.0f, std::chrono::duration<float>(now - thrown_at_).count());
    ++motions_;
    if (u < 1) {
        handle_.thing_motion({flying->id, flying->rev, motions_, {at[0] + 4 * u, at[1], at[2] + 1 - 2 * u * u}});
    } else {
        // The same point the curve reaches at 1. It is sent again at the flight interval until the
        // world shows the item no longer moving.
        handle_.thing_action(ThingAction{ThingAction::Rest{flying->id, flying->rev, {at[0] + 4, at[1], at[2] - 1}}});
    }
}

// Follows one knocked-off item for a player in knocked_off_. Old entries are settled first, so an
// item that is back on is reported before a new loss is stored for the same player.
void Bot::looks_report() {
    auto worn = [&](std::uint32_t player, std::uint32_t item) {
        auto it = world_.look_items.find(player);
        return it != world_.look_items.end() && std::ranges::find(it->second, item) != it->second.end();
    };
    auto knocked = [&](std::uint32_t player) -> const std::vector<std::uint32_t>* {
        auto it = world_.look_variants.find(player);
        return it == world_.look_variants.end() ? nullptr : &it->second.knocked_off;
    };
    // An item worn again is printed; one that merely left the knocked-off list is forgotten
    // without a line.
    std::erase_if(knocked_off_, [&](const auto& entry) {
        if (worn(entry.first, entry.second)) {
            say("hat on " + hex_number(entry.second, 8));
            return true;
        }
        const auto* off = knocked(entry.first);
        return !off || std::ranges::find(*off, entry.second) == off->end();
    });
    for (const auto& [player, variants] : world_.look_variants) {
        // Players with no knocked-off item or with several are passed over, because the map has
        // room for one.
        if (variants.knocked_off.size() != 1) continue;
        std::uint32_t item = variants.knocked_off.front();
        // try_emplace leaves an existing entry alone, so `added` and the comparison together tell
        // a new loss from one already printed.
        auto [it, added] = knocked_off_.try_emplace(player, item);
        if (!added && it->second == item) continue;
        it->second = item;
        say("hat off " + hex_number(item, 8));
    }
}

// A pose counts as new when its sequence number or arrival time differs from the one last seen for
// that id. The world keeps one pose for an id, so poses replaced between two passes are not
// counted.
void Bot::count_poses(Instant now) {
    for (const auto& [id, pose] : world_.object_poses) {
        std::pair seen{pose.seq, pose.at};
        auto [it, added] = seen_object_poses_.try_emplace(id, seen);
        if (!added && it->second == seen) continue;
        it->second = seen;
        ++object_poses_;
        posing_objects_.insert(id);
    }
    for (const auto& [id, pose] : world_.player_poses) {
        std::pair seen{pose.seq, pose.at};
        auto [it, added] = seen_player_poses_.try_emplace(id, seen);
        if (!added && it->second == seen) continue;
        it->second = seen;
        ++player_poses_;
    }
    if (now - last_pose_report_ < kReportEvery) return;
    say("object poses heard: " + std::to_string(object_poses_) + " (from " + std::to_string(posing_objects_.size()) +
        " objects); player poses heard: " + std::to_string(player_poses_));
    // Only the counters start over. The seen poses stay, or those still in the world would be
    // counted a second time.
    object_poses_ = player_poses_ = 0;
    posing_objects_.clear();
    last_pose_report_ = now;
}

void Bot::chat_and_events(Instant now) {
    const auto& o = config_.options;
    if (o.chat && now - last_chat_ >= seconds(o.chat_every)) {
        // Set to now and not moved on by one period, so a late pass causes no burst of lines.
        last_chat_ = now;
        // A line with a slash goes out as a command without it, so "/help" is sent as "help";
        // other text becomes a chat event.
        if (o.chat->starts_with('/'))
            handle_.command(o.chat->substr(1));
        else
            handle_.event("chat:message", {JsonValue(*o.chat)});
    }
    const auto& run = config_.run;
    // The first send needs no waiting, because last_event_ is still unset. With a period of 0 it
    // stays the only one.
    if (run.event && (!last_event_ || (run.event_every > 0 && now - *last_event_ >= seconds(run.event_every)))) {
        last_event_ = now;
        // std::get throws if the value is not an array, which check_bot() has ruled out.
        handle_.event(*run.event, std::get<JsonValue::Array>(run.event_args.value));
    }
    // Sent once in the bot's run, after the first configured event of that pass.
    if (!mode_sent_) {
        mode_sent_ = true;
        handle_.event("tavo:mode", {JsonValue(false)});
    }
}

// Handles events in the order received, printing them first so that the reason for an end is
// visible. A refusal or a disconnect leaves the rest of the batch unhandled.
Ending Bot::drain_events() {
    for (ClientEvent& event : handle_.events()) {
        say(event.text());
        if (std::holds_alternative<ClientEvent::Refused>(event.value)) return Ending::Refused;
        if (std::holds_alternative<ClientEvent::Disconnected>(event.value)) return Ending::Lost;
        if (const auto* e = std::get_if<ClientEvent::Event>(&event.value)) {
            // Whispers are answered only by a bot that was given `--chat`.
            if (e->name == "chat:add" && config_.options.chat) answer_whisper(e->args);
            if (e->name == "moderation:move") moved_by_admin(e->args);
        } else if (const auto* o = std::get_if<ClientEvent::Object>(&event.value)) {
            own_car_rules(o->object);
        }
    }
    return Ending::Running;
}

void Bot::answer_whisper(const std::vector<JsonValue>& args) {
    // Events are drained before the bot has joined too, so the own id has to be tested here.
    if (args.empty() || !world_.me) return;
    const auto* chat = std::get_if<JsonValue::Object>(&args[0].value);
    if (!chat) return;
    if (auto answer = whisper_answer(*chat, *world_.me)) handle_.command(std::move(*answer));
}

// Reads the target player from the fourth argument and moves the centre 2 m beside that player
// along x. Circle, standing place and pedestrians follow the centre; a recorded path does not. If
// the player is unknown or has no state, the centre stays.
void Bot::moved_by_admin(const std::vector<JsonValue>& args) {
    if (args.size() < 4) return;
    auto player = player_number(args[3]);
    if (!player) return;
    // Rare, so the pass's copy leaves the players' states out and this reads the one it needs.
    std::optional<std::array<float, 3>> pos;
    handle_.read_world([&](const norv_net::client::ClientWorld& w) {
        if (auto state = w.player_states.find(*player); state != w.player_states.end()) pos = state->second.state.pos;
    });
    if (!pos) return;
    config_.centre = {(*pos)[0] + 2, (*pos)[1], (*pos)[2]};
    say("moved by an admin to #" + std::to_string(*player));
}

// With no car held, an object of ours that arrives after the request becomes the car, and a fresh
// state is filled from it for drive_car() to send.
void Bot::own_car_rules(const norv_net::proto::NetObject& object) {
    if (!car_) {
        if (car_requested_ && joined_ && object.owner == *world_.me) {
            car_ = object.id;
            car_state_ = StateFields{};
            car_state_.pos = object.pos;
            car_state_.heading = object.heading;
            car_state_.vehicle_key = object.model;
            car_state_.vital = 200;
        }
        return;
    }
    // Another owner means the car's states are no longer ours to send. car_requested_ stays set,
    // so no second car is asked for.
    if (object.id == *car_ && (!world_.me || object.owner != *world_.me)) {
        say("our car " + std::to_string(*car_) + " went to #" + std::to_string(object.owner));
        car_.reset();
    }
}

// Copies the look and pose of the player nearest to the centre, among those listed whose last pose
// is under 2 seconds old. A player without a known position counts as infinitely far and is chosen
// only if nobody has one.
void Bot::mirror(bool mirroring) {
    if (!mirroring) return;
    const Instant now = clock_.now();
    std::optional<std::uint32_t> best;
    float best_distance = std::numeric_limits<float>::infinity();
    for (const auto& [player, pose] : world_.player_poses) {
        if (!world_.players.contains(player) || (world_.me && player == *world_.me) || now - pose.at >= 2s) continue;
        auto state = world_.player_states.find(player);
        float d = state == world_.player_states.end() ? std::numeric_limits<float>::infinity()
                                                      : horizontal_distance_sq(state->second.state.pos, config_.centre);
        if (!best || d < best_distance) {
            best = player;
            best_distance = d;
        }
    }
    if (!best) return;
    auto items = world_.look_items.find(*best);
    // The look is sent when the items or the chosen player changed, not on each pass. mirrored_
    // must therefore be updated after this test.
    if (items != world_.look_items.end() && (items->second != mirrored_look_ || mirrored_ != best)) {
        std::optional<norv_net::proto::LookVariants> variants;
        if (auto v = world_.look_variants.find(*best); v != world_.look_variants.end()) variants = v->second;
        handle_.look(items->second, variants);
        mirrored_look_ = items->second;
    }
    mirrored_ = best;
    const TimedPose& pose = world_.player_poses.at(*best);
    if (pose.bytes) {
        handle_.send_pose(pose.seq, *pose.bytes);
        // Kept for pedestrians(), which gives the same pose to the bot's own people.
        mirror_pose_ = std::pair(*best, pose.bytes);
    }
}

// A melee hit has two parts: the swing now and the damage 400 ms later, on a later pass. A dead
// bot starts neither a swing nor a shot.
void Bot::hits_and_shots(Instant now) {
    const auto& o = config_.options;
    if (!death_.dead()) {
        const auto period = seconds(o.hit_every);
        if (o.hit && now - last_hit_ >= period) {
            last_hit_ = now;
            handle_.melee(*o.hit);
            melee_ends_ = now + 400ms;
        }
        if (o.shoot_npcs && now - last_hit_ >= period) {
            last_hit_ = now;
            std::optional<std::pair<std::uint32_t, std::array<float, 3>>> nearest;
            for (const auto& [id, object] : world_.objects) {
                if (object.kind != norv_net::proto::PedOrVehicle::Ped) continue;
                auto state = world_.object_states.find(id);
                // The streamed state is preferred, and the object's own position serves until a
                // state is known.
                auto pos = state != world_.object_states.end() ? state->second.state.pos : object.pos;
                if (!nearest || horizontal_distance_sq(pos, config_.centre) <
                                    horizontal_distance_sq(nearest->second, config_.centre))
                    nearest = std::pair(id, pos);
            }
            if (nearest) {
                const auto& [id, pos] = *nearest;
                norv_net::proto::Impact impact;
                impact.target = {norv_net::proto::ImpactTarget::Object{id}};
                impact.kind = norv_net::proto::ImpactKind::Bullet;
                impact.damage = o.damage;
                impact.at = pos;
                handle_.impact(impact);
                say("shot NPC object " + std::to_string(id) + " at (" + fixed(pos[0], 2) + ", " + fixed(pos[1], 2) +
                    ", " + fixed(pos[2], 2) + ")");
            }
        }
    }
    // Stands outside the test above so that a swing pending when the bot dies is still cleared.
    // Its damage is then dropped.
    if (melee_ends_ && now >= *melee_ends_) {
        melee_ends_.reset();
        if (!death_.dead() && o.hit) {
            norv_net::proto::Impact impact;
            impact.target = {norv_net::proto::ImpactTarget::Player{*o.hit}};
            impact.kind = norv_net::proto::ImpactKind::Melee;
            impact.damage = o.damage;
            handle_.impact(impact);
        }
    }
}

void Bot::death(float t) {
    switch (death_.at(t)) {
    case DeathCycle::Step::Die:
        handle_.died(config_.options.hit, 0);
        say("died");
        // Lets own_state() take a new snapshot for this death; without it the body would lie where
        // the last one did. As death() runs earlier in the pass, the dead state goes out in the
        // same pass.
        frozen_.reset();
        break;
    case DeathCycle::Step::Respawn:
        handle_.respawned();
        say("respawned");
        break;
    case DeathCycle::Step::None:
        break;
    }
}

void Bot::car_request() {
    if (!config_.options.own_car || car_requested_) return;
    // The car is placed where the path starts, or 4 m beside the centre when there is no path.
    std::array<float, 3> at = config_.path.empty()
                                  ? std::array<float, 3>{config_.centre[0] + 4, config_.centre[1], config_.centre[2]}
                                  : config_.path.front().state.pos;
    handle_.spawn(norv_net::proto::PedOrVehicle::Vehicle, kCarModel, at, 0);
    car_requested_ = true;
}

void Bot::pedestrians(Instant now, float t) {
    const auto& o = config_.options;
    if (o.people == 0) return;
    std::vector<std::uint32_t> own;
    // The bot's people are counted afresh from the world, so those removed or taken over by
    // another player are made up for below.
    for (const auto& [id, object] : world_.objects)
        if (object.kind == norv_net::proto::PedOrVehicle::Ped && object.owner == *world_.me) own.push_back(id);
    const std::size_t c = own.size();
    if (c < o.people && now - last_spawn_ >= kSpawnEvery) {
        last_spawn_ = now;
        ++spawned_;
        const auto& at = config_.centre;
        // Spreads the people over a grid of 12 by 7 m that repeats after 84. The 15th stands 6 m
        // along x and 1 m along y from the centre.
        handle_.share(norv_net::proto::PedOrVehicle::Ped, config_.people_model,
                      {at[0] + 3 + float(spawned_ % 12), at[1] + float(spawned_ % 7), at[2]}, 0, spawned_);
    }
    // One is removed only when the number is full; the spawning step above then fills the gap. The
    // index moves on with spawned_, so the choice varies from one replacement to the next.
    if (o.people_churn > 0 && c >= o.people && c > 0 && now - last_churn_ >= seconds(o.people_churn)) {
        last_churn_ = now;
        handle_.remove(own[spawned_ % c]);
    }
    if (now - last_people_poses_ < kPeoplePosesEvery) return;
    last_people_poses_ = now;
    const auto ms = static_cast<std::uint32_t>(t * 1000);
    for (std::uint32_t id : own) {
        // at() cannot fail here, because the ids were collected from this same map earlier in the
        // call.
        StateFields state = pedestrian_state(id, world_.objects.at(id).model, config_.centre, t, o.cars);
        state.id = id;
        state.seq = next_seq();
        state.word_b = ms;
        handle_.send_object_state(id, state);
        if (!mirror_pose_) continue;
        auto& sent = pedestrian_poses_[id];
        // A pose already sent for this pedestrian is not sent again, though its state is.
        if (sent == *mirror_pose_) continue;
        sent = *mirror_pose_;
        handle_.send_object_pose(id, state.seq, *mirror_pose_->second);
    }
    // Drops people who have left the world, or the map would keep growing with the churn.
    std::erase_if(pedestrian_poses_, [&](const auto& e) { return !world_.objects.contains(e.first); });
}

void Bot::drive_car(float t) {
    if (!car_) return;
    if (!config_.path.empty()) {
        // Replaces the whole state, so the id, sequence number and time must be written after it.
        // Without a path the car keeps the state it was taken over with.
        car_state_ = bot_path::sample(config_.path, static_cast<std::uint64_t>(t * 1000)).state;
    }
    if (auto aim = car_aim(t, env("TAVO_BOT_DAMAGE"), env("TAVO_BOT_STEER"))) car_state_.vector_b = *aim;
    car_state_.id = *car_;
    car_state_.seq = next_seq();
    car_state_.word_b = static_cast<std::uint32_t>(t * 1000);
    handle_.send_object_state(*car_, car_state_);
}

void Bot::pings(Instant now) {
    const float every = config_.options.ping;
    // The same test as ping_due in pass(), which copies the player list for this loop.
    if (every <= 0 || now - last_ping_ < seconds(every)) return;
    last_ping_ = now;
    for (const auto& [id, player] : world_.players)
        handle_.ping(id);
}

void Bot::players_report(Instant now) {
    if (now - last_players_report_ < kReportEvery) return;
    last_players_report_ = now;
    std::string list;
    for (const auto& [id, player] : world_.players) {
        if (!list.empty()) list += ", ";
        // Names come from the server and are cleaned before they are printed.
        list += "#" + std::to_string(id) + " " + shown(player.name) + " (" + delay_text(world_.player_delay(id)) + ")";
    }
    say("players: [" + list + "]; server " + delay_text(world_.datagram_rtt));
}

// Looks for another player with a state under 2 seconds old, in a passenger seat of a vehicle with
// the same nonzero key. own_car_rules() fills that key with a model, so the 100 m limit keeps out
// riders of a like car elsewhere.
bool Bot::rider_present(const StateFields& at) const {
    const Instant now = clock_.now();
    for (const auto& [id, history] : world_.player_state_history) {
        if (id == *world_.me || history.empty()) continue;
        const auto& latest = history.back();
        if (now - latest.at >= 2s) continue;
        const auto& s = latest.state;
        if (s.seat >= 0 && s.vehicle_key != 0 && s.vehicle_key == at.vehicle_key &&
            horizontal_distance_sq(s.pos, at.pos) < 100.0f * 100.0f)
            return true;
    }
    return false;
}

std::optional<StateFields> Bot::path_state(Instant now) {
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_path_step_).count());
    // Moved on even while waiting, so the time waited is not skipped on the path once a rider gets
    // in.
    last_path_step_ = now;
    bool moving = true;
    if (!config_.options.wait_rider) {
        path_ms_ += elapsed;
    } else {
        const std::uint64_t last = config_.path.back().time_ms;
        // The ride stops a millisecond before the last point: 5000 gives 4999. A path ending at 0
        // is kept at 0, as the unsigned subtraction would wrap.
        const std::uint64_t end = last == 0 ? 0 : last - 1;
        const bool rider = rider_present(bot_path::sample(config_.path, path_ms_).state);
        if (rider != rider_) {
            rider_ = rider;
            say(rider ? "a rider is in: driving" : "no rider: waiting");
        }
        if (rider && path_ms_ < end) {
            path_ms_ = std::min(path_ms_ + elapsed, end);
        } else {
            // The path goes back to its start only after the rider has left at the end. A rider
            // who leaves halfway pauses it there, and one who stays at the end keeps it standing.
            if (!rider && path_ms_ >= end) path_ms_ = 0;
            moving = false;
        }
    }
    StateFields state = bot_path::sample(config_.path, path_ms_).state;
    if (!moving) {
        // The recorded values describe a moving car, so they are cleared while it stands.
        state.scalar_a = 0;
        state.vector_a = {};
    }
    state.long_b = config_.run.model;
    return state;
}

std::optional<StateFields> Bot::standing_state(Instant now) {
    StateFields state;
    state.pos = config_.centre;
    state.heading = 90;
    state.vital = 200;
    state.long_b = config_.run.model;
    const std::uint32_t hat = config_.run.hat;
    if (hat != 0) {
        // The first call changes the hat at once, as no earlier change is known; after that it
        // changes every ten seconds.
        if (!hat_changed_ || now - *hat_changed_ >= kReportEvery) {
            hat_changed_ = now;
            hat_worn_ = !hat_worn_;
            if (hat_worn_) {
                handle_.look({hat}, std::nullopt);
            } else {
                handle_.look({}, norv_net::proto::LookVariants{config_.run.model, {}, std::nullopt, {hat}});
            }
        }
    } else if (states_ == 0) {
        if (auto look = env("BOT_LOOK")) {
            std::vector<std::uint32_t> items;
            std::string_view rest = *look;
            for (;;) {
                std::size_t comma = rest.find(',');
                auto piece = cli::parse_u64(norv_net::text::trim_white_space(rest.substr(0, comma)), 16);
                // Entries that are not hex or do not fit 32 bits are skipped: "1a2b, zz, 3c" gives
                // the items 0x1a2b and 0x3c.
                if (piece && *piece <= std::numeric_limits<std::uint32_t>::max())
                    items.push_back(static_cast<std::uint32_t>(*piece));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            handle_.look_items(std::move(items));
        }
    }
    return state;
}

// Chooses one source for the state: a path wins over standing, and standing over walking. With
// none of them the bot sends no state of its own.
void Bot::own_state(Instant now, float t) {
    std::optional<StateFields> state;
    if (!config_.path.empty()) {
        state = path_state(now);
    } else if (config_.run.stand) {
        state = standing_state(now);
    } else if (config_.options.walk) {
        state = walking_state(config_.centre, t);
        state->long_b = config_.run.model;
    }
    if (!state) return;
    apply_timed_actions(*state, t, timed_);
    if (death_.dead()) {
        // The snapshot is taken on the first dead pass and sent until the respawn, so the body
        // stays in place although the path or circle moves on underneath.
        if (!frozen_) {
            frozen_ = *state;
            frozen_->scalar_a = 0;
            frozen_->vector_a = {};
            frozen_->vital = 0;
            // Replaces the flags outright, so walking, driving or firing does not go on in death.
            frozen_->flags = kDead;
        }
        state = frozen_;
    }
    // Written after the freeze, so a repeated dead state still carries a new number and time.
    state->seq = next_seq();
    state->word_b = static_cast<std::uint32_t>(t * 1000);
    handle_.send_state(*state);
    // hold_cycle() reads this as the place to throw from.
    last_sent_ = state;
}

}  // namespace tavo::bot
