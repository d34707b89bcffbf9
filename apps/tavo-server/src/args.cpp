/*
 * Describes the server's command line and turns the parsed result into typed settings.
 * Args::definition() builds the options and subcommands; the matches then go to
 * Args::from_parsed(), which fills Args and hands a named subcommand on to Command::from_parsed().
 * Args::apply_file() comes last and needs the same matches, because it asks them which options
 * were given before the settings file may replace a value. The id strings tie these steps
 * together: an option added under one id has to be read and looked up under that id, as the type
 * its check produces.
 */
#include "args.hpp"

#include "config/who.hpp"
#include "proto/unit_interval.hpp"
#include "site.hpp"
#include "base/text.hpp"

namespace tavo {

using norv_net::Err;
using norv_net::Result;
using Takes = cli::Option::Takes;

namespace {

// Wraps parse_unit_fraction() as an option check, so a bad number is refused while the command
// line is parsed. The double travels in a std::any and from_parsed() has to ask for a double
// again, as it does for `traffic` and `people`.
cli::Check unit_fraction_value() {
    return [](std::string_view text) -> Result<std::any> {
        auto x = parse_unit_fraction(text);
        if (!x) return Err{x.error()};
        return std::any(*x);
    };
}

using cli::flag;
using cli::value;

// Turns an absent value into an error that names the id, for fields that have no unset state.
// Optional fields call m.get() directly instead and keep the absence.
template <class T>
Result<T> required(const cli::Matches& m, const std::string& id) {
    auto v = m.get<T>(id);
    if (!v) return Err{"the following required argument was not provided: " + id};
    return *v;
}

// Adds the bot's options under the ids that bot_from_parsed() reads. An option with a default here
// is read there through need(); one without a default lands in a std::optional, so the bot can
// tell that it was left out.
void bot_definition(cli::Definition& bot) {
    FightOptions::options(bot);
    // One check shared by the options whose fields in Command::Bot are floats.
    cli::Check f32 = cli::f32_value();
    bot.add(value("name", "", "bot"));
    bot.add(value("key", "The key file (made if missing)"));
    bot.add(value("ping", "Ping every player this often (seconds; 0: never)", "2", f32));
    bot.add(flag("walk", "Send states walking a circle"));
    bot.add(flag("stand", "Send states standing still at `--at` (a target to punch)"));
    bot.add(value("path", "Play a recorded path (csv) in a loop"));
    bot.add(value("model", "The ped model to show as (a 64-bit hash, hex; default: the receiver's own)"));
    cli::Option& hat =
        bot.add(value("hat", "Cycle one worn item every ten seconds (hex; requires --stand and --model)"));
    // The engine changes the hat only in its standing state and names the model when it takes the
    // hat off, so both are needed. A path would win over standing there, and walking contradicts
    // it.
    hat.requires_ids = {"stand", "model"};
    hat.conflicts_ids = {"walk", "path"};
    // The check stores a parsed Prop, not the text, so bot_from_parsed() has to ask for
    // norv_net::proto::Prop.
    bot.add(value("hold",
                  "Hold a hex object model[:decimal bone] for ten seconds, throw it and leave it there for ten, "
                  "then have nothing for ten",
                  {}, [](std::string_view text) -> Result<std::any> {
                      auto prop = parse_hold(text);
                      if (!prop) return Err{prop.error()};
                      return std::any(*prop);
                  }));
    // Stays text at this level: Command::Bot::at is a string and nothing here checks that it holds
    // three numbers.
    bot.add(value("at", "The circle's centre", "-1739.3,-4256.4,2.6"));
    bot.add(value("seconds", "Stop after this many seconds (0: run until stopped)", "0", f32));
    cli::Option& seat =
        bot.add(value("seat", "In a vehicle, sit in this seat (0 and up: a passenger) instead of driving", {},
                      cli::ranged<std::int8_t>(-128, 127)));
    // Lets a negative seat such as -1 be taken as this option's value instead of as another
    // option. A seat of 0 or more also clears the driver flag in apply_timed_actions(); a negative
    // one leaves it.
    seat.hyphen_values = true;
    bot.add(flag("wait_rider",
                 "A path is played only while another player rides in the bot's car (a passenger near it): it "
                 "waits at the start, and pauses when they get out. For passenger tests"));
    bot.add(value("jump_every", "Jump every this many seconds (0: never)", "0", f32));
    bot.add(value("crouch_every", "Crouch this many seconds out of every twice as many (0: never)", "0", f32));
    bot.add(value("shoot_every", "Fire for one second out of every this many (0: never), aiming 20 m ahead", "0", f32));
    bot.add(value("aim_every",
                  "Aim 20 m ahead, without firing, this many seconds out of every twice as many (0: never)", "0", f32));
    bot.add(value("doors_every", "A path's driver opens two doors for S of every 2S seconds", "0", f32));
    // The value 0 means no change: apply_timed_actions() writes the weapon into a state only when
    // the hash is nonzero.
    bot.add(value("weapon", "The weapon the bot carries (a hash in hex)", "0",
                  [](std::string_view text) -> Result<std::any> {
                      auto hash = parse_hex_hash(text);
                      if (!hash) return Err{hash.error()};
                      return std::any(*hash);
                  }));
    bot.add(value("chat",
                  "Say this in chat every `--chat-every` seconds (the chat resource's `chat:message`), and answer "
                  "whispers with what they said"));
    bot.add(value("chat_every", "", "15", f32));
    bot.add(value("event",
                  "Send this client event to the server's resources (what an `net.on(\"<name>\", ...)` hears) as "
                  "soon as the bot has an id, then every `--event-every` seconds. Chat lines and events share the "
                  "player's allowance (60 at once, then 20 a second). The server acts on `tavo:mode` itself "
                  "(resources still hear it) and keeps an argument-free `tavo:voice:wideband` from them"));
    // The flag is spelled `--args`, while the id stays `event_args` for bot_from_parsed(). The
    // refusals in check_bot() use the flag's spelling.
    bot.add(value("event_args", "The event's arguments, a JSON array (default `[]`)")).long_name = "args";
    // No default is set, so check_bot() can refuse an `--event-every` given without `--event`. It
    // also applies the 0 or at least 0.1 rule, which this check does not.
    bot.add(value("event_every", "Seconds between events: 0 (the default) sends once, else at least 0.1", {}, f32));
    bot.add(value("hit", "Hit this player (id) every `--hit-every` seconds", {},
                  cli::ranged<std::uint32_t>(0, 4294967295)));
    // Sets the pace of both `--hit` and `--shoot-npcs`.
    bot.add(value("hit_every", "", "3", f32));
    bot.add(flag("shoot_npcs",
                 "Shoot the nearest shared NPC every `--hit-every` seconds (an impact on its object, for the game "
                 "that runs it)"));
    bot.add(value("damage", "Health a hit takes off", "25", cli::ranged<std::int32_t>(INT32_MIN, INT32_MAX)));
    bot.add(value("die_every", "Die every this many seconds and respawn 5 s later (0: never)", "0", f32));
    bot.add(flag("own_car", "Make a shared car parked beside where it starts"));
    bot.add(value("people",
                  "Supply this many pedestrians walking about it, as a game that runs its group's population "
                  "does (connect it first)",
                  "0", cli::u64_value()));
    bot.add(value("people_churn", "Replace one of them every this many seconds (0: never)", "3", f32));
    bot.add(flag("cars", "Those people drive cars in circles instead: shared traffic"));
}

// Reads the fight options first and returns their error at once; the other fields are read through
// to the end before a missing one is reported. Rules between options, such as event arguments
// without an event, are left to check_bot().
Result<Command::Bot> bot_from_parsed(const cli::Matches& m) {
    Command::Bot bot;
    auto fight = FightOptions::from_parsed(m);
    if (!fight) return Err{fight.error()};
    bot.fight = *fight;
    std::string missing;
    // T is deduced from the field, so the type asked of the matches follows the struct: changing a
    // member's type means changing the option's check too. The first error is kept and later ones
    // are dropped, so if `server` and `ping` were both missing the message would name `server`.
    auto need = [&]<class T>(T& field, const std::string& id) {
        auto v = required<T>(m, id);
        if (!v) {
            if (missing.empty()) missing = v.error();
            return;
        }
        field = *v;
    };
    need(bot.server, "server");
    need(bot.name, "name");
    // Read without need(), since a missing key file name is a valid state and not an error.
    bot.key = m.get<std::string>("key");
    need(bot.ping, "ping");
    need(bot.walk, "walk");
    need(bot.stand, "stand");
    bot.path = m.get<std::string>("path");
    bot.model = m.get<std::string>("model");
    bot.hat = m.get<std::string>("hat");
    bot.hold = m.get<norv_net::proto::Prop>("hold");
    need(bot.at, "at");
    need(bot.seconds, "seconds");
    bot.seat = m.get<std::int8_t>("seat");
    need(bot.wait_rider, "wait_rider");
    need(bot.jump_every, "jump_every");
    need(bot.crouch_every, "crouch_every");
    need(bot.shoot_every, "shoot_every");
    need(bot.aim_every, "aim_every");
    need(bot.doors_every, "doors_every");
    need(bot.weapon, "weapon");
    bot.chat = m.get<std::string>("chat");
    need(bot.chat_every, "chat_every");
    bot.event = m.get<std::string>("event");
    bot.event_args = m.get<std::string>("event_args");
    bot.event_every = m.get<float>("event_every");
    bot.hit = m.get<std::uint32_t>("hit");
    need(bot.hit_every, "hit_every");
    need(bot.shoot_npcs, "shoot_npcs");
    need(bot.damage, "damage");
    need(bot.die_every, "die_every");
    need(bot.own_car, "own_car");
    need(bot.people, "people");
    need(bot.people_churn, "people_churn");
    need(bot.cars, "cars");
    if (!missing.empty()) return Err{missing};
    return bot;
}

// Text made of nothing but white space counts as empty. apply_file() uses this to treat a blank
// entry in the settings file as not set.
bool blank(const std::string& text) { return norv_net::text::trim_white_space(text).empty(); }

}  // namespace

// Works in two steps: text that is not a number gets the message below, and a number goes to
// unit_interval(), whose result or error is returned unchanged. For example "abc" fails in the
// first step, while "0.6" reaches the second as 0.6.
Result<double> parse_unit_fraction(std::string_view text) {
    auto x = cli::parse_f64(text);
    if (!x) return Err{std::string("expected a number from 0 to 1")};
    return norv_net::proto::unit_interval(*x);
}

// Adds the server's options under the ids used by from_parsed() and apply_file(). `who`,
// `weather`, `list` and `public` have no default, so their fields stay unset until a flag or the
// settings file fills them.
void Args::options(cli::Definition& command) {
    command.add(value("config", "The settings file (each setting as the flag of the same name; a flag given wins)",
                      "server.toml"));
    // The check dereferences who_from_name() directly, which relies on the choices filled in
    // below: each name and alias listed there must be one that who_from_name() knows.
    cli::Option& who = command.add(
        value("who",
              "Who can join: `home`, `friends` or `private` (not on the server list; `invite` shows the code to send "
              "them) or "
              "`everyone` (on the server list too)",
              {}, [](std::string_view text) -> Result<std::any> { return std::any(*who_from_name(text)); }));
    // Names, help and aliases come from who::describe(), so a new Who value has to be added to
    // this list before the command line offers it. An alias becomes a choice of its own, without
    // help text.
    for (Who value : {Who::home, Who::friends, Who::everyone}) {
        who::Description d = who::describe(value);
        who.choices.push_back({std::string(d.name), std::string(d.help)});
        for (auto alias : d.aliases)
            who.choices.push_back({std::string(alias), "", true});
    }
    command.add(flag("no_open_port", "Don't ask the router to open the port"));
    command.add(flag("introduce",
                     "Introduce games to servers behind routers that let no one in (only the server games look for "
                     "does any good here: `norv_net::meet`)"));
    command.add(value("bind", "Where to listen", "0.0.0.0:30120"));
    command.add(value("max_players", "", "64", cli::u64_value()));
    command.add(value("min_build", "Oldest Tavo build welcome without a warning (0 disables the build check)", "192",
                      cli::ranged<std::uint32_t>(0, 4294967295)));
    cli::Option& old_builds = command.add(
        value("old_builds", "What to do when the build is older or not reported", "warn",
              [](std::string_view text) -> Result<std::any> { return std::any(*old_builds_from_name(text)); }));
    // These names have to match what old_builds_from_name() accepts, as its result is dereferenced
    // in the check above.
    old_builds.choices = {{"warn", ""}, {"refuse", ""}};
    command.add(value("time", "The time of day to start at, HH:MM", "12:00"));
    command.add(value("minute_ms", "Real milliseconds a game minute (0: the clock stands still)", "2000",
                      cli::ranged<std::uint32_t>(0, 4294967295)));
    command.add(value("weather",
                      "The weather: `cycle` (the default: one changing weather for everyone, see `weather`), a "
                      "weather type's name (hashed as the game does) or hash (hex), or `none` (each game's own)"));
    command.add(flag("no_ambient", "No game people or traffic"));
    // Shares its check with `people`, which limits both in the same way.
    command.add(value("traffic", "Free roam traffic cap, from 0 to 1", "0.6", unit_fraction_value()));
    command.add(value("people", "Free roam pedestrian cap, from 0 to 1", "1", unit_fraction_value()));
    command.add(flag("own_peds", "Players near each other each keep their own people instead of sharing one set"));
    command.add(flag("held", "Experimental held_v2 opt-in"));
    command.add(flag("first_join", "Require a unique character name before joining either mode"));
    command.add(flag("fluxer_required", "Let in only players signed in with Fluxer"));
    // Repeated flags are gathered and read with m.all() into a vector. One such flag is enough to
    // make apply_file() leave the settings file's keys out: the two lists are not merged.
    command
        .add(value("fluxer_trust",
                   "Another signer's key (hex) whose Fluxer passes this server takes, besides the server list's; "
                   "repeatable"))
        .repeatable = true;
    // Looked up once because it is used twice: in the help text, which says so when this build has
    // no site, and as the value of a bare `--list`.
    std::string site = site::default_site();
    cli::Option& list = command.add(
        value("list", "Put this server on the server list: `--list` alone, the public one (" +
                          (site.empty() ? std::string("none in this build") : site) + "), or `--list <site>` another"));
    // Gives `--list` three outcomes: left out it stays unset, alone it takes alone_value, and with
    // a site it takes that site.
    list.takes = Takes::optional_value;
    list.alone_value = site;
    command.add(flag("list_story", "List it twice: free roam and story mode, each with its own players"));
    command.add(value("name", "The name it is listed under", "a tavo server"));
    command.add(value("description", "", ""));
    command.add(value("tags", "Tags, comma-separated (e.g. `fight,eu`)", ""));
    command.add(
        value("public", "Where players reach it, `host[:port]`, when not where its heartbeats come from (a tunnel)"));
    command.add(value("key", "The server's key file, what the list knows it by (made if missing)", "tavo-server.key"));
    command.add(value("resources", "The folder of resources (a folder each, with a resource.toml)", "resources"));
    command.add(flag("no_update_resources",
                     "Don't let a newer build update the default resources it ships (only missing files are written)"));
    command.add(value("admin", "A player's public key (hex) that may run restricted commands; repeatable")).repeatable =
        true;
    // The text is set here, so definition() can create the command with an empty one.
    command.about = "tavo's server";
}

// Builds the command in one go: options() also sets its about text, and the subcommands are
// appended after that.
cli::Definition Args::definition() {
    cli::Definition command = cli::command("tavo-server", "");
    Args::options(command);
    Command::subcommands(command);
    return command;
}

// A subcommand lives in three places that must agree on its name: this list, is_subcommand() and
// the chain in from_parsed(). Its positional arguments are read back by the lower-case id, such as
// "what" for `links`.
void Command::subcommands(cli::Definition& command) {
    auto& subs = command.subcommands;
    subs.push_back(cli::command("check", "Check local host settings without starting the server; briefly bind UDP"));
    subs.push_back(cli::command("init",
                                "Writes what a new server needs into this folder: server.toml, admins.txt and the "
                                "default resources (chat). Keeps what is there"));
    subs.push_back(cli::command("new", "Create a new empty resource under resources/ in the working folder",
                                {{"name", "NAME", ""}}));
    subs.push_back(cli::command("links",
                                "`install` or `uninstall` this program as the opener of `tavo://` links (the list's "
                                "Join buttons), for this Windows user",
                                {{"what", "WHAT", ""}}));
    subs.push_back(cli::command(
        "open", "Opens a `tavo://join/<address>?fp=<fingerprint>` link: sends `mod tavo join` to the running game",
        {{"link", "LINK", ""}}));
    // `dir` is the one positional read as an optional in from_parsed(), which is why it is marked
    // false here while the others leave that member out.
    subs.push_back(cli::command("pick-binary",
                                "Prints the program the Docker entrypoint should run: a build `restart` downloaded "
                                "into this folder (default `TAVO_UPDATE_DIR`) when it is newer and runs, else this one",
                                {{"dir", "DIR", "", false}}));
    // back() is the `pick-binary` entry just pushed, so this line has to stay directly after it.
    subs.back().hidden = true;
    subs.push_back(cli::command("bot", "A headless client, for testing",
                                {{"server", "SERVER",
                                  "The server: ip, host, or ip:port. A join by address trusts the network: the "
                                  "server's certificate is not checked"}}));
    // Here back() is the `bot` entry; pushing another subcommand before this call would give the
    // bot's options to that one.
    bot_definition(subs.back());
}

// Compares exactly, including case, and knows the hidden `pick-binary` too. An empty name gives
// false, which is how Args::from_parsed() leaves the subcommand unset for a plain server start.
bool Command::is_subcommand(std::string_view name) {
    for (std::string_view known : {"check", "init", "new", "links", "open", "pick-binary", "bot"}) {
        if (name == known) return true;
    }
    return false;
}

Result<Command> Command::from_parsed(const cli::Matches& matches) {
    const std::string& name = matches.subcommand;
    // The name alone is not enough, because the subcommand's own matches are dereferenced right
    // after this.
    if (name.empty() || !matches.subcommand_matches) {
        return Err{std::string("a subcommand is required but one was not provided")};
    }
    const cli::Matches& m = *matches.subcommand_matches;
    if (name == "check") return Command{Check{}};
    if (name == "init") return Command{Init{}};
    // These three share one shape, a single required text, and differ only in its id. For `links
    // install` the id is "what" and the result is Links{"install"}.
    if (name == "new" || name == "links" || name == "open") {
        std::string id = name == "new" ? "name" : name == "links" ? "what" : "link";
        auto text = required<std::string>(m, id);
        if (!text) return Err{text.error()};
        if (name == "new") return Command{New{*text}};
        if (name == "links") return Command{Links{*text}};
        return Command{Open{*text}};
    }
    // A missing folder is passed on as an empty optional instead of being refused.
    if (name == "pick-binary") return Command{PickBinary{m.get<std::string>("dir")}};
    if (name == "bot") {
        auto bot = bot_from_parsed(m);
        if (!bot) return Err{bot.error()};
        return Command{*bot};
    }
    // Args::from_parsed() filters by is_subcommand() first, so from there this is reached only
    // when a name was added to that list but not to this chain.
    return Err{"the subcommand '" + name + "' wasn't recognized"};
}

// Fills Args with the flags and the definition's defaults, without marking which is which.
// apply_file() therefore has to go back to the matches to tell a given value from a default.
Result<Args> Args::from_parsed(const cli::Matches& m) {
    Args a;
    std::string missing;
    // Keeps the first missing id, so the order of the calls below decides which one is named.
    auto need = [&]<class T>(T& field, const std::string& id) {
        auto v = required<T>(m, id);
        if (!v) {
            if (missing.empty()) missing = v.error();
            return;
        }
        field = *v;
    };
    need(a.config, "config");
    a.who = m.get<Who>("who");
    need(a.no_open_port, "no_open_port");
    need(a.introduce, "introduce");
    need(a.bind, "bind");
    need(a.max_players, "max_players");
    need(a.min_build, "min_build");
    need(a.old_builds, "old_builds");
    need(a.time, "time");
    need(a.minute_ms, "minute_ms");
    a.weather = m.get<std::string>("weather");
    need(a.no_ambient, "no_ambient");
    need(a.traffic, "traffic");
    need(a.people, "people");
    need(a.own_peds, "own_peds");
    need(a.held, "held");
    need(a.first_join, "first_join");
    need(a.fluxer_required, "fluxer_required");
    // A repeatable option left out is simply an empty vector here, so it has no missing case.
    a.fluxer_trust = m.all<std::string>("fluxer_trust");
    a.list = m.get<std::string>("list");
    need(a.list_story, "list_story");
    need(a.name, "name");
    need(a.description, "description");
    need(a.tags, "tags");
    a.public_ = m.get<std::string>("public");
    need(a.key, "key");
    need(a.resources, "resources");
    need(a.no_update_resources, "no_update_resources");
    a.admin = m.all<std::string>("admin");
    // Checked before the subcommand is looked at, so a missing server value is reported even when
    // a subcommand was named.
    if (!missing.empty()) return Err{missing};
    if (Command::is_subcommand(m.subcommand)) {
        auto command = Command::from_parsed(m);
        if (!command) return Err{command.error()};
        // Moves the command out of the result, which is not used again.
        a.subcommand = std::move(command).value();
    }
    return a;
}

// A given flag wins over the file, and the file wins over a default. With the default of 64
// players and 32 in the file the result is 32, but `--max-players 10` keeps 10. The config is
// taken by value because its strings and lists are moved out. own_peds, held and admin are not
// touched here, so they come from the command line alone.
void Args::apply_file(const cli::Matches& m, Config config) {
    // The id must be spelled as in options(), since it is what decides whether the flag was given.
    auto take = [&](const char* id, auto& option, auto& file_value) {
        if (!m.was_given(id) && file_value) option = std::move(*file_value);
    };
    // The file states these settings positively and the flags negatively, so the value is turned
    // round: open_port = false in the file becomes no_open_port = true.
    auto take_negated = [&](const char* id, bool& option, const std::optional<bool>& file_value) {
        if (!m.was_given(id) && file_value) option = !*file_value;
    };
    take("bind", bind, config.bind);
    take("max_players", max_players, config.max_players);
    take("min_build", min_build, config.min_build);
    take("old_builds", old_builds, config.old_builds);
    take("time", time, config.time);
    take("minute_ms", minute_ms, config.minute_ms);
    take("resources", resources, config.resources);
    take("first_join", first_join, config.first_join);
    take("introduce", introduce, config.introduce);
    take("key", key, config.key);
    // Handled apart from take() because a blank entry has a meaning of its own: it clears the
    // weather to unset instead of storing the blank text.
    if (!m.was_given("weather") && config.weather) {
        weather = blank(*config.weather) ? std::nullopt : std::move(config.weather);
    }
    take("traffic", traffic, config.traffic);
    take("people", people, config.people);
    take_negated("no_ambient", no_ambient, config.ambient);
    take_negated("no_update_resources", no_update_resources, config.update_resources);
    take_negated("no_open_port", no_open_port, config.open_port);
    take("fluxer_required", fluxer_required, config.fluxer.required);
    take("fluxer_trust", fluxer_trust, config.fluxer.trust);

    // Giving either flag takes the decision about who may join away from the file. With `--list`
    // and who = home in the file, the file's who is ignored and the server stays listed.
    bool who_or_list_given = m.was_given("who") || m.was_given("list");
    if (!who_or_list_given) who = config.who;
    if (!m.was_given("list")) {
        // A known who decides the listing alone, and list.enabled counts only without one. So
        // `everyone` lists the server even when enabled is false, and `home` keeps it off even
        // when enabled is true.
        bool listed = who ? *who == Who::everyone : config.list.enabled;
        if (listed) {
            // A missing or blank site in the file falls back to the default one.
            list = config.list.site && !blank(*config.list.site) ? *config.list.site : site::default_site();
        }
    }

    ListConfig& l = config.list;
    take("name", name, l.name);
    take("description", description, l.description);
    // The file holds a list and the flag a single string, so the list is joined into the flag's
    // form: fight and eu become "fight,eu". An empty list in the file clears the tags.
    if (!m.was_given("tags") && l.tags) {
        std::string joined;
        for (std::size_t i = 0; i < l.tags->size(); ++i)
            joined += (i > 0 ? "," : "") + (*l.tags)[i];
        tags = joined;
    }
    take("list_story", list_story, l.story);
    // A blank address is ignored, so the field keeps its earlier value.
    if (!m.was_given("public") && l.public_ && !blank(*l.public_)) public_ = *l.public_;
}

}  // namespace tavo
