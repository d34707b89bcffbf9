#pragma once

// The bot: a headless player driven one pass at a time. The caller owns the loop and the clock, so one thread
// can carry one bot or many, and a test can move time on by hand.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "base/clock.hpp"
#include "bot/actions.hpp"
#include "bot/bot.hpp"
#include "bot/path.hpp"
#include "bot/population.hpp"
#include "client/handle.hpp"

namespace tavo::bot {

using Instant = norv_net::Clock::time_point;

// What a bot is told before it starts.
struct Config {
    Command::Bot options;
    main::BotRun run;
    std::vector<bot_path::PathPoint> path;  // empty: none
    std::array<float, 3> centre{};
    std::uint64_t people_model = kDefaultPeopleModel;
};

// The state of a bot walking its circle of 6 m around the centre, at run time `t` seconds.
norv_net::proto::StateFields walking_state(std::array<float, 3> centre, float t);
// "done after {} s" with the shortest number that reads back as the same float.
std::string done_text(float seconds);

// How a run ended.
enum class Ending { Running, Done, Refused, Lost };

class Bot {
public:
    // One printed line, its clock text in front.
    using Lines = std::function<void(const std::string&)>;

    // `began` is when the bot was set going, before the client started; the run starts now.
    Bot(Config config, norv_net::client::ClientHandle handle, const norv_net::Clock& clock, Lines lines, Instant began);

    // One pass of the loop; the bot has ended when it gives anything but Running, and its client is closed.
    Ending pass();

private:
    float run_time(Instant now) const;
    void say(const std::string& text);
    void held_report();
    void lying_report();
    void hold_cycle(Instant now);
    void looks_report();
    void count_poses(Instant now);
    void chat_and_events(Instant now);
    Ending drain_events();
    void answer_whisper(const std::vector<norv_net::proto::JsonValue>& args);
    void moved_by_admin(const std::vector<norv_net::proto::JsonValue>& args);
    void own_car_rules(const norv_net::proto::NetObject& object);
    void mirror(bool mirroring);
    void hits_and_shots(Instant now);
    void death(float t);
    void car_request();
    void pedestrians(Instant now, float t);
    void drive_car(float t);
    void pings(Instant now);
    void players_report(Instant now);
    void own_state(Instant now, float t);
    std::optional<norv_net::proto::StateFields> path_state(Instant now);
    std::optional<norv_net::proto::StateFields> standing_state(Instant now);
    bool rider_present(const norv_net::proto::StateFields& at) const;
    std::uint32_t next_seq() { return ++states_; }
    std::optional<std::uint64_t> held_item() const;
    const norv_net::proto::SmallThing* loose_thing(std::optional<std::uint64_t> id) const;

    Config config_;
    TimedOptions timed_;
    norv_net::client::ClientHandle handle_;
    const norv_net::Clock& clock_;
    Lines lines_;
    norv_net::client::ClientWorld world_;
    bool joined_ = false;
    Instant start_;
    std::optional<Instant> join_at_;
    std::uint32_t states_ = 0;
    std::optional<norv_net::proto::StateFields> last_sent_;

    // Reports.
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> held_;
    std::map<std::uint64_t, bool> lying_;
    std::map<std::uint32_t, std::uint32_t> knocked_off_;
    std::size_t object_poses_ = 0;
    std::set<std::uint32_t> posing_objects_;
    std::size_t player_poses_ = 0;
    std::map<std::uint32_t, std::pair<std::uint32_t, Instant>> seen_object_poses_;
    std::map<std::uint32_t, std::pair<std::uint32_t, Instant>> seen_player_poses_;
    Instant last_pose_report_;
    Instant last_players_report_;

    // Actions.
    Instant last_chat_;
    std::optional<Instant> last_event_;
    bool mode_sent_ = false;
    Instant last_hit_;
    std::optional<Instant> melee_ends_;
    DeathCycle death_;
    std::optional<norv_net::proto::StateFields> frozen_;
    Instant next_hold_check_{};
    std::optional<std::uint64_t> thrown_;
    Instant thrown_at_{};
    Instant next_flight_{};
    std::uint32_t motions_ = 0;
    std::optional<Instant> hat_changed_;
    bool hat_worn_ = false;
    Instant last_ping_;

    // Movement.
    std::uint64_t path_ms_ = 0;
    Instant last_path_step_;
    bool rider_ = false;

    // Population.
    bool car_requested_ = false;
    std::optional<std::uint32_t> car_;
    norv_net::proto::StateFields car_state_;
    std::uint32_t spawned_ = 0;
    Instant last_spawn_;
    Instant last_churn_;
    Instant last_people_poses_;
    std::optional<std::uint32_t> mirrored_;
    std::vector<std::uint32_t> mirrored_look_;
    std::optional<std::pair<std::uint32_t, std::shared_ptr<const norv_net::Bytes>>> mirror_pose_;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::shared_ptr<const norv_net::Bytes>>> pedestrian_poses_;
};

}  // namespace tavo::bot
