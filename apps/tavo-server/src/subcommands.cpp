/*
 * Picks the handler for the subcommand that was parsed and returns the program's exit status.
 * run_subcommand tests the job variant one alternative at a time, and a job that matches none of
 * them ends in not_yet with status 1. The handlers print their own messages, so the caller has
 * only the status to pass on.
 */
#include "subcommands.hpp"

#include <cstdio>

#include "check/report.hpp"
#include "config/write.hpp"
#include "links/install.hpp"
#include "links/open.hpp"
#include "bot/bot.hpp"
#include "bot/run.hpp"
#include "log.hpp"
#include "resources/scaffold.hpp"
#include "restart/pick_binary.hpp"
#include "restart/release.hpp"

namespace tavo {

namespace {

int not_yet(std::string_view name) {
    main::print(stderr, std::string(name) + ": this build can't do that yet\n");
    return 1;
}

// Writes what a new server needs into the working folder, whatever `--config` names.
int run_init(const Args& args) {
    // Either the flag or the config can turn the resource update off. The config is loaded only
    // when the flag has not decided already, and one that fails to load or yields nothing leaves
    // the update on.
    bool update = !args.no_update_resources;
    if (update) {
        auto loaded = config::load(args.config, false);
        if (loaded && *loaded && (**loaded).update_resources == false) update = false;
    }
    auto report = config::init(".", update);
    if (!report) {
        main::print(stderr, "init: " + report.error() + "\n");
        return 1;
    }
    // Lines about resources go to stderr, which leaves the rest of the report on stdout.
    for (const auto& line : *report)
        main::print(line.starts_with("resources:") ? stderr : stdout, line + "\n");
    main::print(stdout, "next: look over server.toml, then run tavo-server (HOSTING.md has the rest)\n");
    return 0;
}

// A new resource goes into the default folder only: the program never writes into a folder `--resources` names.
int run_new(const Args& args) {
    // The text itself is compared, so another spelling of the same folder, such as "./resources",
    // is refused too.
    if (args.resources != "resources") {
        main::print(stderr, "new: use the default resources folder\n");
        return 1;
    }
    // std::get throws when the job holds another alternative, so this may run only after
    // run_subcommand has seen Command::New.
    const auto& name = std::get<Command::New>(args.subcommand->job).name;
    if (auto made = resources::new_resource(".", name); !made) {
        main::print(stderr, "new: " + made.error() + "\n");
        return 1;
    }
    main::print(stdout, "created resources/" + name + "\n");
    return 0;
}

int run_links(const std::string& what) {
    auto done = links::install(what);
    if (done) {
        main::print(stdout, *done + "\n");
    } else {
        main::print(stderr, "links: " + done.error() + "\n");
    }
    return 0;
}

int run_bot(const Command::Bot& bot) {
    // Tested before check_bot, so a bot that wants the fight rig ends here with status 1 whatever
    // its other options say.
    if (main::wants_fight_rig(bot.fight)) return not_yet("bot");
    auto run = main::check_bot(bot);
    if (!run) {
        main::print(stderr, run.error() + "\n");
        return 1;
    }
    return bot::run_bot(bot, *run);
}

}  // namespace

int run_subcommand(const Args& args, const cli::Matches& matches) {
    const auto& job = args.subcommand->job;
    if (std::holds_alternative<Command::Init>(job)) return run_init(args);
    if (std::holds_alternative<Command::New>(job)) return run_new(args);
    if (std::holds_alternative<Command::Check>(job)) {
        check::run(args, matches);
        return 0;
    }
    if (const auto* links = std::get_if<Command::Links>(&job)) return run_links(links->what);
    if (const auto* open = std::get_if<Command::Open>(&job)) {
        links::open(open->link);
        return 0;
    }
    if (const auto* bot = std::get_if<Command::Bot>(&job)) return run_bot(*bot);
    if (const auto* pick = std::get_if<Command::PickBinary>(&job)) {
        restart::pick_binary(pick->dir, restart::release_key());
        return 0;
    }
    return not_yet(matches.subcommand);
}

}  // namespace tavo
