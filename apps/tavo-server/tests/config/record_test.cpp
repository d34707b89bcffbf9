/*
 * Settings text is parsed into a `Config`, and both outcomes are held to the letter: the whole
 * record on success, the whole printed message on refusal. A large table covers the kinds, ranges,
 * unknown keys and syntax, building its one-line messages with a shared helper. Smaller tests
 * cover the defaults, messages without a position and positions on later lines. The last test goes
 * through `config::load`, which reads a file from disk, hands its text to the parser and puts the
 * path before whatever went wrong.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config/record.hpp"
#include "temp_dir.hpp"

namespace tavo {
namespace {

// Refusals of an unknown top-level key end with this list, so a new setting has to be added here
// at the same place as in the parser's own list, or each such row fails.
const std::string kRootKeys =
    "one of `database`, `who`, `open_port`, `introduce`, `bind`, `max_players`, `min_build`, `old_builds`, `time`, "
    "`minute_ms`, `weather`, `ambient`, `traffic`, `people`, `first_join`, `welcome`, `name_filter`, `resources`, "
    "`update_resources`, `key`, `list`, `fluxer`, `admin_tag`";

// The located form of a refusal on line 1 of a one-line text.
std::string at_line_1(const std::string& line, std::size_t column, std::size_t carets, const std::string& message) {
    // Columns count from 1, and the bar in the caret line is followed by exactly `column` spaces:
    // one for the gap after the bar and `column - 1` for the text before the fault. For `who = 1`
    // at column 7, seven spaces put the caret right under the `1`. The gutter fits one-digit line
    // numbers only, so rows that fail on another line spell their message out.
    return "TOML parse error at line 1, column " + std::to_string(column) + "\n  |\n1 | " + line + "\n  |" +
           std::string(column, ' ') + std::string(carets, '^') + "\n" + message + "\n";
}

TEST(ConfigParse, TextGivesRecordOrExactRefusal) {
    struct Case {
        std::string text;
        // Doubles as the switch between the two kinds of row: when it is empty, the row expects a
        // refusal.
        std::function<void(Config&)> expect;  // the record, starting from the default one
        std::string error;                    // or the refusal's text form
    };
    // The edit names just the fields that the text changes; all others are then compared with
    // their defaults.
    auto ok = [](std::string text, std::function<void(Config&)> expect) { return Case{text, expect, ""}; };
    // The null function marks the row as a refusal, so `error` has to hold the complete text,
    // including the final newline that `at_line_1` adds.
    auto bad = [](std::string text, std::string error) { return Case{text, nullptr, error}; };
    // Whole numbers pass two limits. TOML integers are signed 64-bit, so 9223372036854775807 is
    // the largest that `max_players` can take although its kind is u64, and 18446744073709551615
    // fails as syntax with a single caret. The field's own kind comes second: 4294967296 is a good
    // TOML integer but one too many for the u32 of `min_build`. Likewise 1e400 overflows while
    // being read, whereas `inf` is read and then fails the range from 0 to 1.
    Case cases[] = {
        ok("", [](Config&) {}),
        ok("# only a comment\n\n", [](Config&) {}),
        // Each kind and its range.
        ok("who = \"home\"", [](Config& c) { c.who = Who::home; }),
        ok("who = \"private\"", [](Config& c) { c.who = Who::friends; }),
        ok("who = \"everyone\"", [](Config& c) { c.who = Who::everyone; }),
        ok("who = { friends = {} }", [](Config& c) { c.who = Who::friends; }),
        ok("[who]\neveryone = []", [](Config& c) { c.who = Who::everyone; }),
        bad("who = \"Home\"",
            at_line_1("who = \"Home\"", 7, 6,
                      "unknown variant `Home`, expected one of `home`, `friends`, `private`, `everyone`")),
        bad("who = 1", at_line_1("who = 1", 7, 1, "wanted string or table")),
        bad("who = {}", at_line_1("who = {}", 7, 2, "wanted exactly 1 element, found 0 elements")),
        bad("who = { home = {}, friends = {} }",
            at_line_1("who = { home = {}, friends = {} }", 7, 27, "wanted exactly 1 element, more than 1 element")),
        bad("who = { Home = {} }",
            at_line_1("who = { Home = {} }", 9, 4,
                      "unknown variant `Home`, expected one of `home`, `friends`, `private`, `everyone`")),
        bad("who = { home = [1] }", at_line_1("who = { home = [1] }", 16, 3, "expected empty array")),
        ok("old_builds = \"refuse\"", [](Config& c) { c.old_builds = OldBuilds::refuse; }),
        bad("old_builds = \"Warn\"",
            at_line_1("old_builds = \"Warn\"", 14, 6, "unknown variant `Warn`, expected `warn` or `refuse`")),
        ok("open_port = false\nintroduce = true\nambient = false\nfirst_join = true\nname_filter = true\n"
           "update_resources = false",
           [](Config& c) {
               // The comma operator keeps several assignments in one statement; each of them
               // stands alone, so their order has no effect.
               c.open_port = false, c.introduce = true, c.ambient = false, c.first_join = true;
               c.name_filter = true, c.update_resources = false;
           }),
        bad("open_port = 1", at_line_1("open_port = 1", 13, 1, "invalid type: integer `1`, expected a boolean")),
        ok("bind = \"1.2.3.4:5\"\ntime = \" 7:00\"\nweather = \"\"\nwelcome = \"hi {name}\"\nresources = \"r\"\n"
           "key = \"k.key\"",
           [](Config& c) {
               // Strings are kept exactly as written. The space in ` 7:00` survives, nothing
               // checks here that it is a time, and an empty `weather` counts as set, which
               // differs from leaving the key out.
               c.bind = "1.2.3.4:5", c.time = " 7:00", c.weather = "", c.welcome = "hi {name}";
               c.resources = "r", c.key = "k.key";
           }),
        bad("bind = 30120", at_line_1("bind = 30120", 8, 5, "invalid type: integer `30120`, expected a string")),
        bad("key = true", at_line_1("key = true", 7, 4, "invalid type: boolean `true`, expected a string")),
        bad("time = 12:00:00", at_line_1("time = 12:00:00", 8, 8, "invalid type: map, expected a string")),
        bad("weather = [\"rain\"]",
            at_line_1("weather = [\"rain\"]", 11, 8, "invalid type: sequence, expected a string")),
        ok("max_players = 0", [](Config& c) { c.max_players = 0; }),
        ok("max_players = 9223372036854775807", [](Config& c) { c.max_players = 9223372036854775807u; }),
        bad("max_players = -1", at_line_1("max_players = -1", 15, 2, "invalid value: integer `-1`, expected u64")),
        bad("max_players = 1.5",
            at_line_1("max_players = 1.5", 15, 3, "invalid type: floating point `1.5`, expected u64")),
        // Floats are shown in their shortest form, as the message readers show them.
        bad("max_players = 1.0",
            at_line_1("max_players = 1.0", 15, 3, "invalid type: floating point `1.0`, expected u64")),
        bad("max_players = 1e300",
            at_line_1("max_players = 1e300", 15, 5, "invalid type: floating point `1e300`, expected u64")),
        bad("max_players = 18446744073709551615",
            at_line_1("max_players = 18446744073709551615", 15, 1, "integer number overflowed")),
        bad("max_players = \"a\\tb\"",
            at_line_1("max_players = \"a\\tb\"", 15, 6, "invalid type: string \"a\\tb\", expected u64")),
        ok("min_build = 4294967295\nminute_ms = 0", [](Config& c) { c.min_build = 4294967295u, c.minute_ms = 0; }),
        bad("min_build = 4294967296",
            at_line_1("min_build = 4294967296", 13, 10, "invalid value: integer `4294967296`, expected u32")),
        bad("minute_ms = -5", at_line_1("minute_ms = -5", 13, 2, "invalid value: integer `-5`, expected u32")),
        ok("traffic = 1\npeople = 0", [](Config& c) { c.traffic = 1.0, c.people = 0.0; }),
        ok("traffic = 0.25\npeople = -0.0", [](Config& c) { c.traffic = 0.25, c.people = -0.0; }),
        bad("traffic = 1.0000001", at_line_1("traffic = 1.0000001", 11, 9, "expected a number from 0 to 1")),
        bad("traffic = -0.5", at_line_1("traffic = -0.5", 11, 4, "expected a number from 0 to 1")),
        bad("people = nan", at_line_1("people = nan", 10, 3, "expected a number from 0 to 1")),
        bad("people = inf", at_line_1("people = inf", 10, 3, "expected a number from 0 to 1")),
        bad("people = 2", at_line_1("people = 2", 10, 1, "expected a number from 0 to 1")),
        bad("people = 1e400", at_line_1("people = 1e400", 10, 1, "floating-point number overflowed")),
        bad("traffic = \"0.5\"", at_line_1("traffic = \"0.5\"", 11, 5, "invalid type: string \"0.5\", expected f64")),
        // Unknown keys name every key of their table.
        bad("Who = \"home\"", at_line_1("Who = \"home\"", 1, 3, "unknown field `Who`, expected " + kRootKeys)),
        bad("[list]\ncolour = 1",
            "TOML parse error at line 2, column 1\n  |\n2 | colour = 1\n  | ^^^^^^\nunknown field `colour`, expected "
            "one "
            "of `enabled`, `site`, `name`, `description`, `tags`, `public`, `story`\n"),
        bad("fluxer.require = true",
            at_line_1("fluxer.require = true", 8, 7, "unknown field `require`, expected `required` or `trust`")),
        bad("[admin_tag]\ncolour = \"red\"",
            "TOML parse error at line 2, column 1\n  |\n2 | colour = \"red\"\n  | ^^^^^^\nunknown field `colour`, "
            "expected one of `enabled`, `text`, `color`, `brackets`, `bold`\n"),
        bad("[database]\ndaily_backups = true",
            "TOML parse error at line 2, column 1\n  |\n2 | daily_backups = true\n  | ^^^^^^^^^^^^^\nunknown field "
            "`daily_backups`, expected one of `enabled`, `daily_backup`, `rows`, `bytes`, `sql`, `values`, "
            "`statements`, `run_ms`, `wait_ms`, `open`, `file_bytes`, `groups`\n"),
        // The tables.
        ok("[list]\nenabled = true\nsite = \"s\"\nname = \"\"\ndescription = \"d\"\ntags = []\npublic = \" \"\n"
           "story = true\n[fluxer]\nrequired = true\ntrust = [\"k2\", \"k3\"]\n",
           [](Config& c) {
               // Values follow the order of the fields in `ListConfig`, which matches the order of
               // the keys in the text above. An empty list of tags and a `public` of one space are
               // both kept as given, since trimming is not the parser's work.
               c.list = {true, "s", "", "d", std::vector<std::string>{}, " ", true};
               // The keys `k2` and `k3` are far from being 64 hex digits, yet they pass: the
               // parser checks only that they are strings, and `main::trust_keys` is what judges
               // their form.
               c.fluxer = {true, std::vector<std::string>{"k2", "k3"}};
           }),
        ok("[admin_tag]\nenabled = false\ntext = \" Dev \"\ncolor = \"#AbCdEf\"\nbrackets = false\nbold = true",
           [](Config& c) {
               // Spaces around the text and the mixed case of the colour come through unchanged.
               c.admin_tag = {false, " Dev ", "#AbCdEf", false, true};
           }),
        bad("list = 5", at_line_1("list = 5", 8, 1, "invalid type: integer `5`, expected struct ListConfig")),
        bad("fluxer = \"x\"",
            at_line_1("fluxer = \"x\"", 10, 3, "invalid type: string \"x\", expected struct FluxerConfig")),
        bad("admin_tag = true",
            at_line_1("admin_tag = true", 13, 4, "invalid type: boolean `true`, expected struct AdminTagConfig")),
        bad("list.tags = [\"eu\", 5]",
            at_line_1("list.tags = [\"eu\", 5]", 20, 1, "invalid type: integer `5`, expected a string")),
        bad("list.tags = \"eu\"",
            at_line_1("list.tags = \"eu\"", 13, 4, "invalid type: string \"eu\", expected a sequence")),
        bad("fluxer.required = \"yes\"",
            at_line_1("fluxer.required = \"yes\"", 19, 5, "invalid type: string \"yes\", expected a boolean")),
        // `[database]`: defaults for what it leaves out, kinds only.
        ok("[database]\nrows = 0", [](Config& c) { c.database.rows = 0; }),
        ok("[database]\nenabled = false\ndaily_backup = true\nfile_bytes = 9223372036854775807\n"
           "[database.groups]\nempty = []\nshop = [\"shop\", \"bank\"]",
           [](Config& c) {
               // `daily_backup = true` in the text needs no line here, because true is already its
               // default.
               c.database.enabled = false;
               // The largest TOML integer is taken without complaint, as the parser sets no upper
               // limit of its own on this field.
               c.database.file_bytes = 9223372036854775807u;
               // A group without members is kept as an entry with an empty list, not dropped.
               c.database.groups = {{"empty", {}}, {"shop", {"shop", "bank"}}};
           }),
        bad("database.rows = -1", at_line_1("database.rows = -1", 17, 2, "invalid value: integer `-1`, expected u64")),
        bad("database.rows = 1.5",
            at_line_1("database.rows = 1.5", 17, 3, "invalid type: floating point `1.5`, expected u64")),
        bad("database.enabled = 0",
            at_line_1("database.enabled = 0", 20, 1, "invalid type: integer `0`, expected a boolean")),
        bad("database = \"on\"",
            at_line_1("database = \"on\"", 12, 4, "invalid type: string \"on\", expected struct Settings")),
        bad("database.groups = 1",
            at_line_1("database.groups = 1", 19, 1, "invalid type: integer `1`, expected a map")),
        bad("database.groups.g = \"a\"",
            at_line_1("database.groups.g = \"a\"", 21, 3, "invalid type: string \"a\", expected a sequence")),
        bad("database.groups.g = [true]",
            at_line_1("database.groups.g = [true]", 22, 4, "invalid type: boolean `true`, expected a string")),
        // The first fault in key order is the one reported; a syntax error comes before all.
        bad("traffic = 5\naaa = 1",
            "TOML parse error at line 2, column 1\n  |\n2 | aaa = 1\n  | ^^^\nunknown field "
            "`aaa`, expected " +
                kRootKeys + "\n"),
        bad("who = 1\nopen_port = true\nbind = 2",
            "TOML parse error at line 3, column 8\n  |\n3 | bind = 2\n  |        ^\ninvalid type: integer `2`, "
            "expected "
            "a string\n"),
        bad("who = 1\nwho = 2",
            "TOML parse error at line 2, column 7\n  |\n2 | who = 2\n  |       ^\nError while "
            "parsing key-value pair: cannot redefine existing integer 'who'\n"),
        // TOML 1.1: newlines and a trailing comma in inline tables, "\e" and "\x" escapes, times without seconds.
        ok("list = { name = \"n\",\n  story = true, }", [](Config& c) { c.list.name = "n", c.list.story = true; }),
        ok("welcome = \"\\e[1m\\x41\"", [](Config& c) { c.welcome = "\x1b[1mA"; }),
        bad("time = 12:00", at_line_1("time = 12:00", 8, 5, "invalid type: map, expected a string")),
        // What the reader would take in but TOML refuses, found before any key is read.
        bad("aaa = 1\n\u00e9 = 1",
            "TOML parse error at line 2, column 1\n  |\n2 | \u00e9 = 1\n  | ^\ninvalid unquoted key: quote a key with "
            "other characters than A-Z a-z 0-9 _ -\n"),
        bad("list.a+b = 1", at_line_1("list.a+b = 1", 6, 3,
                                      "invalid unquoted key: quote a key with other characters than A-Z a-z 0-9 _ -")),
        bad("traffic = 0x1.8p-1",
            at_line_1("traffic = 0x1.8p-1", 11, 8, "invalid float: hexadecimal floats are not TOML")),
        bad("\"\u00e9\" = 1", at_line_1("\"\u00e9\" = 1", 1, 3, "unknown field `\u00e9`, expected " + kRootKeys)),
        // Inputs the reader's own assertions would stop on are refused like any syntax error.
        bad("tags = [1,}]",
            at_line_1("tags = [1,}]", 11, 1, "Error while parsing value: could not determine value type")),
        // Columns count characters; the carets stop at the end of the line.
        bad("list = { name = \"é\", tags = 1 }",
            at_line_1("list = { name = \"é\", tags = 1 }", 29, 1, "invalid type: integer `1`, expected a sequence")),
        bad("time = \"é\"\nmax_players = \"\"\"é\nx\"\"\"",
            "TOML parse error at line 2, column 15\n  |\n2 | max_players = \"\"\"é\n  |               ^^^^\ninvalid "
            "type: string \"é\\nx\", expected u64\n"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Config::parse(c.text);
        // Picks the branch by whether the row carries an edit, not by the error text.
        if (c.expect) {
            ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
            // Starting from a fresh record makes the comparison cover untouched fields as well, so
            // a parser that sets something it was not asked to set fails here.
            Config expected;
            c.expect(expected);
            EXPECT_EQ(*parsed, expected);
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().to_string(), c.error);
            // The error carries the full input and not just the faulty line, since `to_string`
            // needs it to cut out the excerpt.
            EXPECT_EQ(parsed.error().input, c.text);
        }
    }
}

// Empty text is valid and yields a complete `[database]` table, so code that uses the limits needs
// no fallback values. Changing a default in `Settings` means changing it here too.
TEST(ConfigParse, DefaultDatabaseTable) {
    auto parsed = Config::parse("");
    ASSERT_TRUE(parsed.ok());
    const Settings& s = parsed->database;
    EXPECT_TRUE(s.enabled && s.daily_backup);
    // Comparing all nine limits as one vector shows every wrong value in a single failure. The
    // order of the two lists must agree: `bytes` is 1024 * 1024 = 1048576, and `file_bytes` is
    // 1024 times that, 1073741824.
    EXPECT_EQ(std::vector<std::uint64_t>(
                  {s.rows, s.bytes, s.sql, s.values, s.statements, s.run_ms, s.wait_ms, s.open, s.file_bytes}),
              std::vector<std::uint64_t>({1000, 1048576, 16384, 250, 64, 2000, 5000, 64, 1073741824}));
    EXPECT_TRUE(s.groups.empty());
    EXPECT_EQ(parsed->list, ListConfig{});
    // Unlike the database limits, these settings stay unset when the text leaves them out, so
    // later code can still tell "not given" from a value the host chose.
    EXPECT_FALSE(parsed->who || parsed->max_players || parsed->weather || parsed->traffic);
}

// Without a position there is no excerpt to print, so the key path, joined with dots, is what
// tells the host where to look. Without keys that line goes as well, and the message stands alone.
// The input `x` appears in neither form.
TEST(ConfigParse, ErrorWithoutSpanShowsMessageAndKeyPath) {
    SettingsError e{"expected a number from 0 to 1", std::nullopt, {"list", "tags"}, "x"};
    EXPECT_EQ(e.to_string(), "expected a number from 0 to 1\nin `list.tags`\n");
    e.keys.clear();
    EXPECT_EQ(e.to_string(), "expected a number from 0 to 1\n");
}

TEST(ConfigParse, LocatedErrorOnALaterLineHasAWiderGutter) {
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "# line\r\n";
    text += "traffic = 2\r\n";
    auto parsed = Config::parse(text);
    ASSERT_FALSE(parsed.ok());
    // Column 11 is the `2`, after the ten characters of `traffic = `.
    EXPECT_EQ(
        parsed.error().to_string(),
        "TOML parse error at line 13, column 11\n   |\n13 | traffic = 2\n   |           ^\nexpected a number from 0 "
        "to 1\n");
    // The key path is recorded even when a position exists, although the printed form then leaves
    // it out.
    EXPECT_EQ(parsed.error().keys, std::vector<std::string>{"traffic"});
}

// Loading has three outcomes: an error, success with no record, and success with a record. The
// flag decides only whether a missing file is the first or the second of these.
TEST(ConfigLoad, MissingUnreadableAndNotUtf8) {
    TempDir dir;
    auto path = dir.path() / "server.toml";
    auto missing = config::load(path, false);
    ASSERT_TRUE(missing.ok());
    // Success with an empty optional says "no settings file", which callers must check before they
    // use the record.
    EXPECT_FALSE(missing->has_value());

    auto required = config::load(path, true);
    ASSERT_FALSE(required.ok());
    EXPECT_EQ(required.error(), path.string() + ": No such file or directory (os error 2)");

    // The flag is false here too, yet a folder in place of the file is still an error: only
    // absence is excused.
    auto folder = config::load(dir.path(), false);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), dir.path().string() + ": Is a directory (os error 21)");

    // The byte 0xff cannot occur in UTF-8. It is caught before parsing, so the message has no line
    // or column. Opening the stream again truncates the file, so each step below starts from just
    // its own text.
    std::ofstream(path, std::ios::binary) << "welcome = \"\xff\"\n";
    auto latin = config::load(path, false);
    ASSERT_FALSE(latin.ok());
    EXPECT_EQ(latin.error(), path.string() + ": stream did not contain valid UTF-8");

    std::ofstream(path, std::ios::binary) << "max_players = 32\n";
    auto read = config::load(path, true);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->max_players, 32u);

    std::ofstream(path, std::ios::binary) << "who = 1\n";
    auto refused = config::load(path, false);
    ASSERT_FALSE(refused.ok());
    // A parser refusal keeps its located form and only gains the path in front, also when the file
    // was optional.
    EXPECT_EQ(refused.error(), path.string() + ": " + at_line_1("who = 1", 7, 1, "wanted string or table"));
}

}  // namespace
}  // namespace tavo
