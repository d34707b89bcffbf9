/*
 * Takes the process from its raw arguments to the run loop and turns the outcome into an exit
 * status. run repairs the standard descriptors, records the start, parses the command line from
 * that record, and leaves early for a subcommand or a wizard that ended. Otherwise it loads the
 * settings file, merges it into args and lets run_loop_inputs check and convert the merged values
 * into the one RunLoopInputs that run_server consumes. Errors after the command line travel up as
 * text and end in a single fatal message with status 1.
 */
#include "main/start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "args.hpp"
#include "config/admin_tag.hpp"
#include "config/side_files.hpp"
#include "fatal.hpp"
#include "log.hpp"
#include "config/prepare.hpp"
#include "run/run_server.hpp"
#include "main/wizard.hpp"
#include "config/world_text.hpp"
#include "restart/hand_over.hpp"
#include "restart/release.hpp"
#include "restart/rollback.hpp"
#include "restart/start_record.hpp"
#include "site.hpp"
#include "base/text.hpp"

namespace tavo::main {

namespace fs = std::filesystem;
using norv_net::Err;
using norv_net::Result;

namespace {

// A standard descriptor left closed by whoever started the program would be the
// next file the program opens, an eventfd of the I/O runtime say, and the console
// would read its wake-ups and the log lines go into it: each is put on /dev/null.
void open_closed_standard_fds() {
    // Counting upwards matters: with 0 and 2 both closed, 0 is filled first, so the open meant for
    // 2 can't land on 0.
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free descriptor is `fd` itself, as those below it are open.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

// A failed start ends with status 1, so that a supervisor or a script sees it.
int failed(std::string error) {
    fatal(std::move(error));
    return 1;
}

}  // namespace

// The first value that fails its check ends the function with an Err, so nothing below it runs and
// run starts no server. args is taken by value, as are the admin tag and the name rules, which are
// moved into the result near the end.
Result<RunLoopInputs> run_loop_inputs(Args args, const fs::path& settings_path, bool settings_required,
                                      AdminTag admin_tag, norv_net::names::NameRules join_rules) {
    // The result replaces args.who and args.list from here on: listed.who goes into the inputs and
    // listed.site, which may be empty, into the listing.
    ListSite listed = settle_list_site(args.who, args.list, site::default_site());

    RunLoopInputs inputs;
    // Set before parse_hh_mm is given the same world, so the parsed time is not overwritten by
    // noon.
    inputs.world.hour = 12;
    inputs.world.ms_per_minute = args.minute_ms;
    inputs.world.ambient = !args.no_ambient;
    inputs.world.traffic = args.traffic;
    inputs.world.people = args.people;
    if (auto time = parse_hh_mm(args.time, inputs.world); !time) return Err{"--time: " + time.error()};
    // No --weather means the same as "cycle". White space is trimmed first, so " cycle " also
    // takes the cycling branch, which leaves world.weather at its default; another text must be
    // one that parse_weather knows.
    std::string_view weather = args.weather ? norv_net::text::trim_white_space(*args.weather) : "cycle";
    if (weather == "cycle") {
        inputs.weather_cycle = true;
    } else {
        auto hash = parse_weather(weather);
        if (!hash) return Err{"--weather: " + hash.error()};
        inputs.world.weather = *hash;
    }

    auto identity = norv_net::identity::load_or_create(args.key);
    if (!identity) return Err{"--key " + args.key + ": " + identity.error().to_string()};
    inputs.identity = std::move(*identity);

    if (args.public_) {
        auto address = split_public(*args.public_);
        if (!address) return Err{address.error()};
        // Copied rather than moved out of the way, as the listing below takes its address and its
        // port from here.
        inputs.public_address = *address;
    }

    ListingPlan& listing = inputs.listing;
    listing.tags = listing_tags(args.tags, args.first_join, args.fluxer_required, args.list_story);
    // The story key is a second identity at a path derived from the main key's. It is loaded only
    // when list_story is on, and a failure then stops the start just as one of the main key does.
    if (args.list_story) {
        std::string path = story_key_path(args.key);
        auto story_key = norv_net::identity::load_or_create(path);
        if (!story_key) return Err{path + ": " + story_key.error().to_string()};
        listing.story_key = std::move(*story_key);
    }
    listing.name = args.name;
    listing.description = args.description;
    listing.address = inputs.public_address;
    listing.max_players = args.max_players;
    // Port 0 stands for having no public address.
    listing.port = inputs.public_address ? inputs.public_address->port : 0;
    listing.site = listed.site;
    // The heartbeat needs a site even when the listing has none, so it falls back to the default
    // one.
    inputs.heartbeat_site = listed.site ? *listed.site : site::default_site();

    inputs.certificate_path = certificate_path(args.key);
    inputs.admins_path = config::admins_path(settings_path);
    inputs.admins = admin_entries(config::read_admins(inputs.admins_path), args.admin);

    // The default resources are installed here once they are built into the program.
    std::error_code ec;
    // With an error code passed, a folder that can't be examined counts as absent instead of
    // throwing. Either way this is only logged and the start goes on.
    if (!fs::is_directory(args.resources, ec)) {
        log_line("no resources folder `" + args.resources +
                 "`: no chat or anything else (`tavo-server init` writes the default ones)");
    }

    // Without first_join the registry path keeps its default value.
    if (args.first_join) inputs.registry_path = registry_path(args.key);
    // The trust keys are checked even when the sign-in is not required, so a bad one stops the
    // start in both cases.
    auto trust = trust_keys(args.fluxer_trust);
    if (!trust) return Err{trust.error()};
    inputs.fluxer_trust = std::move(*trust);
    inputs.fluxer_required = args.fluxer_required;
    if (args.fluxer_required) log_line("Fluxer sign-in: required to join");

    inputs.bind = args.bind;
    inputs.join_rules = std::move(join_rules);
    inputs.admin_tag = std::move(admin_tag);
    inputs.resources = args.resources;
    inputs.update_resources = !args.no_update_resources;
    inputs.settings_path = settings_path;
    inputs.settings_required = settings_required;
    inputs.open_port = !args.no_open_port;
    inputs.introduce = args.introduce;
    inputs.held = args.held;
    inputs.own_peds = args.own_peds;
    inputs.who = listed.who;
    inputs.min_build = args.min_build;
    inputs.old_builds = args.old_builds;
    inputs.max_players = args.max_players;

    return inputs;
}

// The order is fixed in several places: the descriptors come before anything that could open a
// file, record_start before the parse that reads the record, and the merge of the settings file
// before run_loop_inputs reads args.
int run(int argc, char** argv, SubcommandRunner run_subcommand) {
    open_closed_standard_fds();
    // A closed output pipe is a failed write, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    restart::record_start(argc, argv);

    cli::Definition definition = Args::definition();
    auto parsed = cli::parse(definition, restart::start_record().args);
    if (!parsed) {
        // A status of 0 marks text that was asked for rather than an error, so it goes to standard
        // output, where it can be piped.
        print(parsed.error().status == 0 ? stdout : stderr, parsed.error().text);
        return parsed.error().status;
    }
    auto from_parsed = Args::from_parsed(*parsed);
    if (!from_parsed) {
        std::vector<std::string> path;
        if (!parsed->subcommand.empty()) path.push_back(parsed->subcommand);
        print(stderr, cli::usage_error(definition, path, from_parsed.error()).text);
        return 2;
    }
    Args args = std::move(from_parsed).value();
    const fs::path settings_path = args.config;
    // Tells a path the host typed from the default one; config::load gets it now and the run loop
    // later.
    const bool settings_required = parsed->was_given("config");
    AdminTag admin_tag;
    norv_net::names::NameRules join_rules;

    // Runs before the wizard and before the settings file is read, so a subcommand sees the
    // command line's values alone.
    if (args.subcommand) return run_subcommand(args, *parsed);

    if (wants_wizard(restart::start_record().args.size(), settings_path, ::isatty(STDIN_FILENO) == 1)) {
        auto wizard = run_wizard(settings_path, std::cin, std::cout);
        if (!wizard) return failed(wizard.error());
        if (*wizard == WizardEnd::ended) return 0;
    }

    Settings database;
    auto loaded = config::load(settings_path, settings_required);
    if (!loaded) return failed(loaded.error());
    // A successful load can still hold nothing, which means no file; admin_tag, join_rules and
    // database then keep their defaults.
    if (!*loaded) {
        log_line("no " + args.config + " here: the defaults and flags (`tavo-server init` writes one)");
    } else {
        log_line("settings from " + args.config);
        Config config = std::move(**loaded);
        auto names = config::load_names(config, settings_path);
        if (!names) return failed(names.error());
        join_rules = std::move(*names);
        auto tag = AdminTag::from_config(config);
        if (!tag) return failed(tag.error());
        admin_tag = std::move(*tag);
        database = config.database;
        // Must come last in this branch: it takes config by move, so the names, the tag and the
        // database settings are read from it first.
        args.apply_file(*parsed, std::move(config));
    }
    auto inputs = run_loop_inputs(std::move(args), settings_path, settings_required, std::move(admin_tag),
                                  std::move(join_rules));
    if (!inputs) return failed(inputs.error());
    inputs->database = std::move(database);
    // A staged build that ended before it had started last time is undone here.
    restart::pending_previous();
    RunEnd end = run_server(std::move(*inputs));
    if (end.restart) restart::hand_over(std::move(*end.restart), restart::release_key());
    // Status 1 also covers a run loop that ended before it had started, so a supervisor sees that
    // too.
    return end.started ? 0 : 1;
}

}  // namespace tavo::main
