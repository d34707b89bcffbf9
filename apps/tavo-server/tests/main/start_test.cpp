/*
 * Tests start-up from two sides. The table runs the real program in a fresh folder with given
 * arguments, files and environment, and compares its exit status and both output streams with
 * exact texts. The second half calls run_loop_inputs inside the test, through inputs_of, to look
 * at merged settings that the output doesn't show. Servers that start are given a port by the
 * system, and the parts of their output that change from run to run are replaced by fixed words
 * before comparing.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "main/start.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "weather/hash.hpp"

namespace tavo {
namespace {

namespace fs = std::filesystem;

using main::RunLoopInputs;

// In capitals on purpose: such a key is accepted, and the second test shows it stored in small
// letters.
const std::string kKey64(64, 'A');
// Ends with its own line feed, which lines() must not double.
const std::string kNoSettings = "no server.toml here: the defaults and flags (`tavo-server init` writes one)\n";
const std::string kNoResources =
    "no resources folder `resources`: no chat or anything else (`tavo-server init` writes the default ones)\n";

// Log lines, each given without its time.
std::string lines(std::initializer_list<std::string> messages) {
    std::string out;
    for (const auto& m : messages)
        out += "HH:MM:SS " + m + (m.ends_with('\n') ? "" : "\n");
    return out;
}

// A server that started: its start lines, then the stop that the test's ctrl-c began.
const std::string kServing = lines({"tavo-server on 127.0.0.1:PORT (UDP/QUIC); certificate sha256 KEY",
                                    "builds: min_build=192 old_builds=warn", "world: WORLD",
                                    "stopping; 0 players were in"});
// What a server prints in a folder with neither settings nor resources; rows that have one of them
// build their own text from kServing.
const std::string kStarted = lines({kNoSettings, kNoResources}) + kServing;

struct Files {
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::vector<std::string> folders;
};

// The `out` column also shows how far start-up came before it failed. The settings line is printed
// before `--time`, `--weather`, the key files and `--public` are checked, and the line about a
// missing resources folder comes after those but before the trust keys. Moving one of these steps
// changes the expected output of the rows around it.
TEST(Start, CommandLineEnvironmentAndFilesToOutputAndStatus) {
    struct Case {
        const char* what;
        // Bot rows that should pass the option checks name a missing `--path` file: the error
        // about `none.csv` proves that the checks before it let the options through. So
        // `--event-every` takes 0 and 0.1 but neither 0.05 nor nan.
        std::vector<std::string> args;
        // Everything the program finds in its working folder. A folder is sometimes put where a
        // file is expected, such as `keydir` or the story key, to make reading fail.
        Files files;
        // Status 0 also marks a row as a server that really starts, which changes its arguments
        // and its expected standard error below.
        int status;
        std::string out;
        std::string err;  // a regex when it begins with "^"
        // Holds what the flags can't set, such as a time zone or the bot's BOT_ variables. It has
        // a default so that rows without any can leave it out.
        std::vector<std::string> env = {};
    } cases[] = {
        {"defaults", {}, {}, 0, kStarted, ""},
        {"a resources folder", {}, {{}, {"resources"}}, 0, lines({kNoSettings}) + kServing, ""},
        {"a file for resources is no folder",
         {},
         {{{"resources", ""}}, {}},
         0,
         kStarted,
         ""},
        // The failure table: each text on standard error, nothing more, status 1.
        {"--config names a missing file",
         {"--config", "none.toml"},
         {},
         1,
         "",
         "none.toml: No such file or directory (os error 2)\n"},
        {"an unreadable settings file",
         {},
         {{{"server.toml", "who = 1\n"}}, {}},
         1,
         "",
         "server.toml: TOML parse error at line 1, column 7\n  |\n1 | who = 1\n  |       ^\nwanted string or table\n\n"},
        {"names.txt", {}, {{{"server.toml", "name_filter = true\n"}}, {}}, 1, lines({"settings from server.toml"}),
         "Cannot open names.txt beside the settings file.\n"},
        {"[admin_tag]",
         {},
         {{{"server.toml", "[admin_tag]\ntext = \"\"\n"}}, {}},
         1,
         lines({"settings from server.toml"}),
         "[admin_tag] text: 1 to 16 characters, on one line\n"},
        {"--time", {"--time", "25:00"}, {}, 1, lines({kNoSettings}), "--time: `25:00` is no time of day\n"},
        {"--time from the file",
         {},
         {{{"server.toml", "time = \"7\"\n"}}, {}},
         1,
         lines({"settings from server.toml"}),
         "--time: `7` is not HH:MM\n"},
        {"--weather empty", {"--weather", ""}, {}, 1, lines({kNoSettings}), "--weather: give a weather\n"},
        {"--weather 0x",
         {"--weather", " 0x "},
         {},
         1,
         lines({kNoSettings}),
         "--weather: 0x: cannot parse integer from empty string\n"},
        {"key file",
         {"--key", "keydir"},
         {{}, {"keydir"}},
         1,
         lines({kNoSettings}),
         "^--key keydir: keydir: .*Is a directory.*\n$"},
        {"--public h:", {"--public", "h:"}, {}, 1, lines({kNoSettings}), "--public h:: the port\n"},
        {"--public h:+", {"--public", "h:+"}, {}, 1, lines({kNoSettings}), "--public h:+: the port\n"},
        {"--public from the file",
         {},
         {{{"server.toml", "[list]\npublic = \"h:x\"\n"}}, {}},
         1,
         lines({"settings from server.toml"}),
         "--public h:x: the port\n"},
        {"story key",
         {"--list-story"},
         {{}, {"tavo-server.story.key"}},
         1,
         lines({kNoSettings}),
         "^tavo-server.story.key: tavo-server.story.key: .*Is a directory.*\n$"},
        {"trust key of 63 digits",
         {"--fluxer-trust", std::string(63, 'A')},
         {},
         1,
         lines({kNoSettings, kNoResources}),
         "--fluxer-trust " + std::string(63, 'a') + ": a key is 64 hex digits\n"},
        {"trust key of 65 digits",
         {"--fluxer-trust", kKey64, "--fluxer-trust", std::string(65, 'b')},
         {},
         1,
         lines({kNoSettings, kNoResources}),
         "--fluxer-trust " + std::string(65, 'b') + ": a key is 64 hex digits\n"},
        {"trust key of 64 capitals", {"--fluxer-trust", kKey64}, {}, 0, kStarted, ""},
        // Start values that are taken.
        {"tags with both Fluxer switches",
         {"--tags", " fight , ,eu ,first-join-v1", "--first-join", "--fluxer-required"},
         {},
         0,
         lines({kNoSettings, kNoResources, "Fluxer sign-in: required to join"}) + kServing,
         ""},
        {"Fluxer required from the file",
         {},
         {{{"server.toml", "[fluxer]\nrequired = true\n"}}, {"resources"}},
         0,
         lines({"settings from server.toml", "Fluxer sign-in: required to join"}) + kServing,
         ""},
        {"--public h:0080", {"--public", "h:0080"}, {}, 0, kStarted, ""},
        {"--public ::1", {"--public", "::1"}, {}, 0, kStarted, ""},
        {"--public [::1]:30200", {"--public", "[::1]:30200"}, {}, 0, kStarted, ""},
        {"--weather Cycle is a name", {"--weather", "Cycle"}, {}, 0, kStarted, ""},
        {"a blank weather in the file is the cycle",
         {},
         {{{"server.toml", "weather = \"  \"\n"}}, {"resources"}},
         0,
         lines({"settings from server.toml"}) + kServing,
         ""},
        {"the clock is UTC whatever the zone", {}, {}, 0, kStarted, "", {"TZ=Pacific/Kiritimati"}},
        // The bot's options.
        {"bot --event-every 0.05",
         {"bot", "127.0.0.1", "--event", "e", "--event-every", "0.05"},
         {},
         1,
         "",
         "--event-every must be 0 (send once) or at least 0.1 seconds\n"},
        {"bot --event-every nan",
         {"bot", "127.0.0.1", "--event", "e", "--event-every", "nan"},
         {},
         1,
         "",
         "--event-every must be 0 (send once) or at least 0.1 seconds\n"},
        {"bot --args {}",
         {"bot", "127.0.0.1", "--event", "e", "--args", "{}"},
         {},
         1,
         "",
         "--args must be a JSON array, like '[1, \"two\"]'\n"},
        {"bot --event blank", {"bot", "x", "--event", " \t"}, {}, 1, "", "--event needs an event name\n"},
        {"bot --event-every without --event",
         {"bot", "x", "--event-every", "1"},
         {},
         1,
         "",
         "--args and --event-every need --event\n"},
        {"bot --hat 0",
         {"bot", "x", "--hat", "0x0", "--stand", "--model", "1f"},
         {},
         1,
         "",
         "Use nonzero hex --hat and --model\n"},
        {"bot --hat past 32 bits",
         {"bot", "x", "--hat", "100000000", "--stand", "--model", "1f"},
         {},
         1,
         "",
         "Use nonzero hex --hat and --model\n"},
        {"bot --hat with an unreadable model",
         {"bot", "x", "--hat", "5", "--stand", "--model", "zz"},
         {},
         1,
         "",
         "Use nonzero hex --hat and --model\n"},
        {"bot checks passed, then the path file",
         {"bot", "x", "--event", "e", "--event-every", "0", "--args", "[1, \"two\"]", "--path", "none.csv"},
         {},
         1,
         "",
         "none.csv: No such file or directory (os error 2)\n"},
        {"bot --event-every 0.1", {"bot", "x", "--event", "e", "--event-every", "0.1", "--path", "none.csv"}, {}, 1,
         "", "none.csv: No such file or directory (os error 2)\n"},
        {"bot people model before the path",
         {"bot", "x", "--path", "none.csv"},
         {},
         1,
         "",
         "BOT_PEOPLE_MODEL: cannot parse integer from empty string\n",
         {"BOT_PEOPLE_MODEL=0x"}},
        {"bot mirror with a hat",
         {"bot", "x", "--hat", "5", "--stand", "--model", "1f"},
         {},
         1,
         "",
         "Disable mirror for --hat\n",
         {"BOT_MIRROR="}},
        {"bot path file errors",
         {"bot", "x", "--path", "p.csv"},
         {{{"p.csv", "# nothing recorded\n"}}},
         1,
         "",
         "p.csv: no points\n"},
        {"bot path file read",
         {"bot", "x", "--path", "p.csv", "--key", "."},
         {{{"p.csv", "0,1,2,3,4,5,1\n2500,1,2,3,4,5,1\n"}}},
         1,
         "HH:MM:SS path: 2 points, 2.5 s\n",
         ".: .: it is there but can't be read, and is left as it is: Is a directory (os error 21)\n"},
        {"the fight rig skips the bot's checks",
         {"bot", "x", "--spar", "--args", "{}"},
         {},
         1,
         "",
         "bot: this build can't do that yet\n"},
        {"new outside the default folder",
         {"--resources", "mine", "new", "race"},
         {},
         1,
         "",
         "new: use the default resources folder\n"},
        {"new where a file holds the default folder's name",
         {"new", "race"},
         {{{"resources", ""}}, {}},
         1,
         "",
         "new: expected an ordinary directory\n"},
    };
    // Each row runs in its own folder, so a key or certificate written by one server can't reach
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Folders come first, so that a file can be put inside one of them; opening a file doesn't
        // create its folder.
        for (const auto& folder : c.files.folders)
            fs::create_directories(dir.path() / folder);
        for (const auto& [path, text] : c.files.files)
            std::ofstream(dir.path() / path, std::ios::binary) << text;
        // Read just before and just after the run, to bound the time that the program's first line
        // may carry.
        std::time_t before = std::time(nullptr);
        // A server binds a port of the system's choice.
        auto args = c.args;
        // Port 0 lets the system choose a free port, so the tests don't collide with a running
        // server or with each other. Rows that fail keep their arguments exactly as written.
        if (c.status == 0) args.insert(args.end(), {"--bind", "127.0.0.1:0"});
        Ran ran = run_program(args, dir.path(), c.env);
        std::time_t after = std::time(nullptr);
        EXPECT_EQ(ran.status, c.status);
        // The expected text has words such as PORT, KEY and WORLD where a real run prints values
        // that differ each time, so the output goes through both helpers first.
        EXPECT_EQ(served(stable(ran.out)), c.out);
        // The socket says how it sends.
        std::string err = c.status == 0 ? kPlainUdp + c.err : c.err;
        // The `^` is looked for after kPlainUdp has been put in front, so a regex can be used just
        // in rows that fail.
        if (err.starts_with('^')) {
            // regex_match has to cover the whole text, so extra output before or after fails the
            // row. The regex leaves room for the system's own wording around `Is a directory`.
            EXPECT_TRUE(std::regex_match(ran.err, std::regex(err))) << ran.err;
        } else {
            EXPECT_EQ(ran.err, err);
        }
        // Rows that fail before the first log line have no time to check.
        if (!ran.out.empty()) {
            // Log lines carry the time of day in UTC.
            auto clock = [](std::time_t t) {
                // Eight characters and the closing zero fit well within 16.
                char text[16];
                std::strftime(text, sizeof text, "%H:%M:%S", std::gmtime(&t));
                return std::string(text);
            };
            // A loaded machine can take seconds between the two readings: any second in between will do.
            std::string stamp = ran.out.substr(0, 8);
            bool within = false;
            // Tries each second from `before` to `after`. A run from 23:59:59 to 00:00:01 tries
            // three stamps, so midnight is no special case. In the row with a time zone 14 hours
            // ahead, a local time would match none of them.
            for (std::time_t t = before; t <= after && !within; ++t)
                within = stamp == clock(t);
            EXPECT_TRUE(within) << stamp;
        }
    }
}

// The run loop's inputs as start-up makes them from the merged settings.
RunLoopInputs inputs_of(const std::vector<std::string>& words, const fs::path& folder) {
    // Goes through the same parser as a real command line, so the words are given as a user would
    // type them.
    auto m = cli::parse(Args::definition(), words);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(m.ok());
    auto args = Args::from_parsed(*m);
    EXPECT_TRUE(args.ok());
    // The default paths are relative and would land in the folder the tests run from. The
    // certificate, the story key and the character names are expected beside the key, so moving
    // the key moves them too.
    args->key = (folder / args->key).string();
    args->resources = (folder / args->resources).string();
    // Start-up writes log lines while it builds the inputs; they are caught and dropped to keep
    // them out of the test's own output.
    testing::internal::CaptureStdout();
    // No server.toml is written at this path, so the values come from the words and the defaults.
    auto inputs = main::run_loop_inputs(*args, folder / "server.toml", false, {}, {});
    testing::internal::GetCapturedStdout();
    // The message after `<<` is evaluated just when the check fails, so error() isn't called on a
    // good result.
    EXPECT_TRUE(inputs.ok()) << inputs.error();
    // After a failure the caller gets default inputs, so its checks fail one by one and nothing
    // reads a missing value.
    return inputs.ok() ? std::move(*inputs) : RunLoopInputs{};
}

// Three sets of inputs from one folder: the defaults, nearly everything set, and a server that is
// listed. They share the folder, so the key made for the first is found again by the others.
TEST(Start, RunLoopInputsFromTheSettings) {
    TempDir dir;
    fs::create_directory(dir.path() / "resources");
    std::string key = (dir.path() / "tavo-server.key").string();

    RunLoopInputs plain = inputs_of({}, dir.path());
    EXPECT_EQ(plain.world.hour, 12);
    EXPECT_EQ(plain.world.minute, 0);
    // At 2000 milliseconds a minute, a day of 1440 minutes takes 48 real minutes.
    EXPECT_EQ(plain.world.ms_per_minute, 2000u);
    EXPECT_TRUE(plain.world.ambient);
    EXPECT_EQ(plain.world.traffic, 0.6);
    EXPECT_EQ(plain.world.people, 1.0);
    // The cycle is the default, and the fixed weather stays 0 beside it.
    EXPECT_TRUE(plain.weather_cycle);
    EXPECT_EQ(plain.world.weather, 0u);
    EXPECT_EQ(plain.bind, "0.0.0.0:30120");
    EXPECT_EQ(plain.certificate_path, (dir.path() / "tavo-server.cert").string());
    EXPECT_EQ(plain.registry_path, std::nullopt);
    EXPECT_EQ(plain.public_address, std::nullopt);
    EXPECT_EQ(plain.listing.tags, std::vector<std::string>{});
    EXPECT_EQ(plain.listing.story_key, std::nullopt);
    EXPECT_EQ(plain.listing.protocol, 11u);
    // Not known yet at this point: planned_fields puts the listening port in place of a 0 when the
    // listing is made.
    EXPECT_EQ(plain.listing.port, 0);
    EXPECT_EQ(plain.admins_path, dir.path() / "admins.txt");
    EXPECT_TRUE(plain.open_port);
    EXPECT_EQ(plain.who, std::nullopt);
    EXPECT_EQ(plain.listing.site, std::nullopt);

    // These values are untidy on purpose, with blanks inside the time, empty tags, a tag that a
    // switch adds as well, and keys in capitals.
    RunLoopInputs set = inputs_of({"--time", " 7 : 05 ", "--weather", "Cycle", "--tags", " fight , ,eu ,first-join-v1",
                                   "--first-join", "--fluxer-required", "--public", "[::1]:30200", "--no-ambient",
                                   "--minute-ms", "0", "--list-story", "--fluxer-trust", kKey64, "--admin",
                                   std::string(64, 'C'), "--admin", "fluxer:9", "--no-open-port", "--who", "friends",
                                   "--list", "--max-players", "9"},
                                  dir.path());
    EXPECT_EQ(set.world.hour, 7);
    EXPECT_EQ(set.world.minute, 5);
    // Zero is taken as given and not replaced by the default of 2000.
    EXPECT_EQ(set.world.ms_per_minute, 0u);
    EXPECT_FALSE(set.world.ambient);
    EXPECT_FALSE(set.weather_cycle);
    // On the command line `Cycle` is the name of a weather, hashed in small letters, and doesn't
    // turn on the changing weather.
    EXPECT_EQ(set.world.weather, weather::hash_of("cycle"));
    // The tags that the switches add come first, then the given ones in their order. The empty one
    // is dropped, and the typed `first-join-v1` doesn't appear a second time.
    EXPECT_EQ(set.listing.tags, (std::vector<std::string>{"fluxer-required", "first-join-v1", "fight", "eu"}));
    // The brackets belong to the written form alone: the host is kept without them and the port
    // apart, and the listing's port is taken from here.
    EXPECT_EQ(set.public_address, (main::PublicAddress{"::1", 30200}));
    EXPECT_EQ(set.listing.address, set.public_address);
    EXPECT_EQ(set.listing.port, 30200);
    EXPECT_EQ(set.listing.max_players, 9u);
    EXPECT_TRUE(set.listing.story_key);
    EXPECT_TRUE(fs::exists(dir.path() / "tavo-server.story.key"));
    // The story listing needs an identity of its own, so its key must differ from the server's.
    EXPECT_NE(set.listing.story_key, set.identity);
    EXPECT_EQ(set.registry_path, (dir.path() / "tavo-server.character-names.json").string());
    EXPECT_EQ(set.fluxer_trust, std::vector<std::string>{std::string(64, 'a')});
    EXPECT_TRUE(set.fluxer_required);
    // Key entries are put in small letters; the `fluxer:9` entry stays as it is.
    EXPECT_EQ(set.admins, (std::set<std::string>{std::string(64, 'c'), "fluxer:9"}));
    EXPECT_FALSE(set.open_port);
    // A list site with who friends: not listed.
    EXPECT_EQ(set.who, Who::friends);
    EXPECT_EQ(set.listing.site, std::nullopt);

    // With `--list` and no `--who`, everyone may join and the site is kept. `h` has no port, so
    // both ports stay 0 until the server listens.
    RunLoopInputs listed = inputs_of({"--list=https://list.example.test", "--public", "h", "--weather", "none"},
                                     dir.path());
    EXPECT_EQ(listed.who, Who::everyone);
    EXPECT_EQ(listed.listing.site, "https://list.example.test");
    EXPECT_EQ(listed.heartbeat_site, "https://list.example.test");
    EXPECT_EQ(listed.public_address, (main::PublicAddress{"h", 0}));
    EXPECT_EQ(listed.listing.port, 0);
    // `none` turns the cycle off without fixing a weather, unlike the defaults, where the weather
    // is 0 too but the cycle runs.
    EXPECT_FALSE(listed.weather_cycle);
    EXPECT_EQ(listed.world.weather, 0u);
    // Equal because the key file from the first call is read again; a fresh key each time would
    // give the server a new identity at each start.
    EXPECT_EQ(listed.identity, plain.identity);
}

}  // namespace
}  // namespace tavo
