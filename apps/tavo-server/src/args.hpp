#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bot_options.hpp"
#include "cli.hpp"
#include "config/record.hpp"

namespace tavo {

// The optional subcommand: a job that runs instead of the server.
struct Command {
    struct Check {
        bool operator==(const Check&) const = default;
    };
    struct Init {
        bool operator==(const Init&) const = default;
    };
    struct New {
        std::string name;
        bool operator==(const New&) const = default;
    };
    struct Links {
        std::string what;
        bool operator==(const Links&) const = default;
    };
    struct Open {
        std::string link;
        bool operator==(const Open&) const = default;
    };
    struct PickBinary {
        std::optional<std::string> dir;
        bool operator==(const PickBinary&) const = default;
    };
    struct Bot {
        FightOptions fight;
        std::string server;
        std::string name;
        std::optional<std::string> key;
        float ping = 0;
        bool walk = false;
        bool stand = false;
        std::optional<std::string> path;
        std::optional<std::string> model;
        std::optional<std::string> hat;
        std::optional<norv_net::proto::Prop> hold;
        std::string at;
        float seconds = 0;
        std::optional<std::int8_t> seat;
        bool wait_rider = false;
        float jump_every = 0;
        float crouch_every = 0;
        float shoot_every = 0;
        float aim_every = 0;
        float doors_every = 0;
        std::uint64_t weapon = 0;
        std::optional<std::string> chat;
        float chat_every = 0;
        std::optional<std::string> event;
        std::optional<std::string> event_args;
        std::optional<float> event_every;
        std::optional<std::uint32_t> hit;
        float hit_every = 0;
        bool shoot_npcs = false;
        std::int32_t damage = 0;
        float die_every = 0;
        bool own_car = false;
        std::uint64_t people = 0;
        float people_churn = 0;
        bool cars = false;

        bool operator==(const Bot&) const = default;
    };

    std::variant<Check, Init, New, Links, Open, PickBinary, Bot> job;

    // Appends the seven subcommands (`pick-binary` hidden) to the command definition.
    static void subcommands(cli::Definition& command);
    static bool is_subcommand(std::string_view name);
    // The variant of the subcommand in `matches`.
    static norv_net::Result<Command> from_parsed(const cli::Matches& matches);
    bool operator==(const Command&) const = default;
};

// The server's command line; after `apply_file` every setting that has an option.
struct Args {
    std::string config;
    std::optional<Who> who;
    bool no_open_port = false;
    bool introduce = false;
    std::string bind;
    std::uint64_t max_players = 0;
    std::uint32_t min_build = 0;
    OldBuilds old_builds = OldBuilds::warn;
    std::string time;
    std::uint32_t minute_ms = 0;
    std::optional<std::string> weather;
    bool no_ambient = false;
    double traffic = 0;
    double people = 0;
    bool own_peds = false;
    bool held = false;
    bool first_join = false;
    bool fluxer_required = false;
    std::vector<std::string> fluxer_trust;
    std::optional<std::string> list;
    bool list_story = false;
    std::string name;
    std::string description;
    std::string tags;
    std::optional<std::string> public_;
    std::string key;
    std::string resources;
    bool no_update_resources = false;
    std::vector<std::string> admin;
    std::optional<Command> subcommand;

    // The whole definition of "tavo-server": its options, then the subcommands.
    static cli::Definition definition();
    // Adds the options to a command definition.
    static void options(cli::Definition& command);
    static norv_net::Result<Args> from_parsed(const cli::Matches& matches);

    // Lays the settings file under the command line: a flag given there wins.
    void apply_file(const cli::Matches& matches, Config config);

    bool operator==(const Args&) const = default;
};

// `--traffic` and `--people`: a number from 0 to 1.
norv_net::Result<double> parse_unit_fraction(std::string_view text);

}  // namespace tavo
