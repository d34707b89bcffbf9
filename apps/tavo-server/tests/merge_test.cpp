/*
 * Checks how command-line words and a settings file combine into one set of arguments. A row gives
 * the words, the file's text if there is one, and a function that edits the bare defaults into the
 * wanted result. Both sides of the comparison go through the same parse, overlay and settling
 * steps. They are then compared as whole values, so a key that also changes an unrelated field
 * fails its row.
 */
#include <gtest/gtest.h>

#include <functional>

#include "args.hpp"
#include "config/prepare.hpp"
#include "site.hpp"

namespace tavo {
namespace {

// The command line laid over a settings file, then settled; nothing for no file.
Args merged(const std::vector<std::string>& words, const std::optional<std::string>& file) {
    // The parse result is kept beside the typed arguments because the overlay takes both: a value
    // alone can't tell a default from a flag that was given.
    auto m = cli::parse(Args::definition(), words);
    EXPECT_TRUE(m.ok());
    auto args = Args::from_parsed(*m);
    EXPECT_TRUE(args.ok());
    // An empty text still counts as a file and is parsed and laid over; the row "no key, no flag"
    // shows that this changes nothing. With nullopt the step is skipped.
    if (file) {
        auto config = Config::parse(*file);
        // EXPECT is used because ASSERT returns without a value, which doesn't compile in a
        // function that returns Args. The error text is asked for when the check fails.
        EXPECT_TRUE(config.ok()) << config.error().to_string();
        args->apply_file(*m, *config);
    }
    // Settling comes after the overlay because it needs the final `who` and list together. `--list
    // s` alone ends as everyone on `s`, while `--who friends --list x` ends with no list. It also
    // runs without a file.
    auto settled = main::settle_list_site(args->who, args->list, site::default_site());
    args->who = settled.who;
    args->list = settled.site;
    return *args;
}

TEST(FlagsOverFile, AFlagGivenWinsAndListingFollowsWho) {
    // Asked from the code, not written out, so the rows hold whatever site the build names. The
    // lambdas capture it by reference, and it outlives them.
    const std::string builtin = site::default_site();
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::optional<std::string> file;
        std::function<void(Args&)> expect;  // changes from the defaults of the command line
    } cases[] = {
        {"file number", {}, "max_players = 32", [](Args& a) { a.max_players = 32; }},
        {"no key, no flag", {}, "", [](Args&) {}},
        {"flag over file", {"--max-players", "10"}, "max_players = 32", [](Args& a) { a.max_players = 10; }},
        {"every plain key",
         {},
         "bind = \"b\"\nmin_build = 5\nold_builds = \"refuse\"\ntime = \"t\"\nminute_ms = 7\nresources = \"r\"\n"
         "first_join = true\nintroduce = true\nkey = \"k\"\ntraffic = 0.5\npeople = 0",
         [](Args& a) {
             // `time = "t"` is no time of day, yet it arrives as written: the merge carries such
             // text along without judging it.
             a.bind = "b", a.min_build = 5, a.old_builds = OldBuilds::refuse, a.time = "t", a.minute_ms = 7;
             a.resources = "r", a.first_join = true, a.introduce = true, a.key = "k", a.traffic = 0.5, a.people = 0;
         }},
        {"negated keys",
         {},
         "ambient = false\nupdate_resources = false\nopen_port = false",
         [](Args& a) { a.no_ambient = a.no_update_resources = a.no_open_port = true; }},
        {"negated keys that agree", {}, "ambient = true\nopen_port = true", [](Args&) {}},
        {"a flag can't switch back on", {"--no-ambient"}, "ambient = true", [](Args& a) { a.no_ambient = true; }},
        {"blank weather is absent", {}, "weather = \" \\t \"", [](Args&) {}},
        {"weather kept with its blanks", {}, "weather = \" rain \"", [](Args& a) { a.weather = " rain "; }},
        {"flag weather wins", {"--weather", "fog"}, "weather = \"rain\"", [](Args& a) { a.weather = "fog"; }},
        {"file everyone lists on the built-in site",
         {},
         "who = \"everyone\"",
         [&](Args& a) { a.who = Who::everyone, a.list = builtin; }},
        {"flag home over file everyone", {"--who", "home"}, "who = \"everyone\"", [](Args& a) { a.who = Who::home; }},
        {"list enabled without who",
         {},
         "[list]\nenabled = true\nsite = \"x\"",
         [](Args& a) { a.who = Who::everyone, a.list = "x"; }},
        {"who set: enabled is not consulted",
         {},
         "who = \"friends\"\n[list]\nenabled = true",
         [](Args& a) { a.who = Who::friends; }},
        {"list not enabled, no who", {}, "[list]\nsite = \"x\"", [](Args&) {}},
        {"--list alone ignores the file's who",
         {"--list"},
         "who = \"home\"",
         [&](Args& a) { a.who = Who::everyone, a.list = builtin; }},
        {"--who ignores the file's listing",
         {"--who", "home"},
         "[list]\nenabled = true",
         [](Args& a) { a.who = Who::home; }},
        {"--who friends with --list drops the list",
         {"--who", "friends", "--list", "x"},
         "",
         [](Args& a) { a.who = Who::friends; }},
        {"blank site: the built-in one",
         {},
         "who = \"everyone\"\n[list]\nsite = \"  \"",
         [&](Args& a) { a.who = Who::everyone, a.list = builtin; }},
        {"site kept as written",
         {},
         "who = \"everyone\"\n[list]\nsite = \" s \"",
         [](Args& a) { a.who = Who::everyone, a.list = " s "; }},
        {"tags joined", {}, "[list]\ntags = [\"fight\", \"eu\"]", [](Args& a) { a.tags = "fight,eu"; }},
        {"empty tags", {"--tags", "x"}, "[list]\ntags = []", [](Args& a) { a.tags = "x"; }},
        {"empty tags from the file", {}, "[list]\ntags = []", [](Args& a) { a.tags = ""; }},
        {"blank public leaves it", {}, "[list]\npublic = \" \"", [](Args&) {}},
        {"public taken", {}, "[list]\npublic = \"h:1\"", [](Args& a) { a.public_ = "h:1"; }},
        {"empty name replaces the default",
         {},
         "[list]\nname = \"\"\ndescription = \"d\"\nstory = true",
         [](Args& a) { a.name = "", a.description = "d", a.list_story = true; }},
        {"trust replaced by the flag, not extended",
         {"--fluxer-trust", "k1"},
         "[fluxer]\ntrust = [\"k2\", \"k3\"]",
         [](Args& a) { a.fluxer_trust = {"k1"}; }},
        {"trust from the file",
         {},
         "[fluxer]\ntrust = [\"k2\", \"k3\"]\nrequired = true",
         [](Args& a) {
             // With no flag the file's keys are taken as a list, in order. In the row before, the
             // flag's `k1` stands alone and neither `k2` nor `k3` is added.
             a.fluxer_trust = {"k2", "k3"}, a.fluxer_required = true;
         }},
        {"no file: only settling",
         {"--who", "everyone"},
         std::nullopt,
         [&](Args& a) { a.who = Who::everyone, a.list = builtin; }},
        {"no file, --list alone", {"--list", "s"}, std::nullopt, [](Args& a) { a.who = Who::everyone, a.list = "s"; }},
        {"admins and config stay the command line's",
         {"--admin", "a", "--config", "c.toml"},
         "",
         [](Args& a) { a.admin = {"a"}, a.config = "c.toml"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything the case doesn't name stays at the bare command line's value.
        Args want = merged({}, std::nullopt);
        // The defaults are already settled here and are not settled again after the edit. A row
        // that ends up listed must therefore set both `who` and `list`, as the row for `who =
        // "everyone"` does.
        c.expect(want);
        EXPECT_EQ(merged(c.words, c.file), want);
    }
}

}  // namespace
}  // namespace tavo
