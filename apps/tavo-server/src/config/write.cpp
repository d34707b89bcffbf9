/*
 * Creates a server's folder files and edits its settings. init writes the template and the admins
 * file through write_if_missing, which leaves alone whatever already stands at a path. save_who
 * reads the settings, passes the text through set_toml_key once for each key, parses the outcome
 * and only then gives it to rewrite. The edits work on lines, not on a parsed tree, so the host's
 * comments and layout on the other lines survive; the parse in set_toml_key only tells where keys
 * and multi-line strings lie.
 */
#include "config/write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "config/side_files.hpp"
#include "config/toml.hpp"
#include "base/files.hpp"
#include "site.hpp"
#include "base/text.hpp"

namespace tavo::config {

namespace fs = std::filesystem;
namespace text = norv_net::text;

namespace {

// The last entry stops in the middle of a sentence that settings_template finishes, so new entries
// belong above that sentence, not after it.
constexpr const char* kTemplateHead[] = {
    "# tavo server settings. A command-line flag of the same name wins over",
    "# what is here (`tavo-server --help` lists them). HOSTING.md explains it all.",
    "",
    "# Who can join:",
    "#   \"home\"      you, and people in your home",
    "#   \"friends\"   private: people you send the invite code to (type `invite`);",
    "#               not on the public server list. \"private\" means the same",
    "#   \"everyone\"  anyone: it is on the public server list",
    "# None of them needs a tunnel or router settings. Typing `who friends` in the running server",
    "# changes it at once, and here.",
    "who = \"home\"",
    "# false: don't ask the router to open the port (UPnP). Players are still led",
    "# to you (HOSTING.md, part 3).",
    "open_port = true",
    "",
    "# The UDP port it listens on.",
    "bind = \"0.0.0.0:30120\"",
    "max_players = 32",
    "# By default, expect the build shipped with this server. Uncomment to",
    "# choose an earlier minimum, or set it to 0 to turn off the build check.",
    "# min_build = 0",
    "old_builds = \"warn\"  # \"warn\" privately, or \"refuse\" before joining",
    "# Opt in to unique, saved character names across Free Roam and Story.",
    "# Back up the .character-names.json registry beside the server key.",
    "first_join = false",
    "# A welcome in the chat, read only by the player who joins. {name} is their name.",
    "welcome = \"\"",
    "# Your own blocked names: one word a line in names.txt beside this file, then true.",
    "name_filter = false",
    "",
    "# The world, the same for everyone in it.",
    "time = \"12:00\"     # the time of day at the start, HH:MM",
    "minute_ms = 2000   # real milliseconds a game minute; 0 stops the clock",
    "weather = \"\"       # \"\" or \"cycle\": one changing weather for everyone; \"none\": each player's own; or a "
    "fixed one: sunny clear clouds overcast fog drizzle rain thunder hurricane",
    "ambient = true     # the game's people and traffic",
    "traffic = 0.6      # free roam: 0 stops new traffic, 1 is normal",
    "people = 1.0       # free roam: 0 stops new pedestrians, 1 is normal",
    "",
    "# The folder of resources: what makes this server's game (chat is one).",
    "resources = \"resources\"",
    "# A newer build updates the default resources it ships, except files you",
    "# changed (their new versions go to resources/.new/). false: only add missing files.",
    "# update_resources = false",
    "",
    "# This server's identity: the list knows it by this key, and players' games",
    "# check its certificate (kept beside it). Keep both files; don't share them.",
    "key = \"tavo-server.key\"",
    "",
    "# Admins (who may run restricted commands, such as /say) are in admins.txt:",
    "# type `admin add <player>` into the server while they are in.",
    "",
    "[fluxer]",
    "# Fluxer sign-in (HOSTING.md, \"Fluxer sign-in\"). Players sign in from the game; the",
    "# server list signs their passes, and this server checks them. No secret is needed here.",
    "required = false   # true: only players signed in with Fluxer get in",
    "trust = []         # other signers' keys (hex) whose passes are taken, besides the list's",
    "",
    "[admin_tag]",
    "# What admins show before their name in chat and on their nameplate, as",
    "# \"[Admin] Ann: hi\". On by default: every player sees who is an admin. Each",
    "# admin can change their own with /tag in chat; this is where it starts.",
    "enabled = true     # false: no tags, admins unmarked",
    "text = \"Admin\"     # up to 16 characters, e.g. \"Dev\"",
    "color = \"red\"      # red, orange, yellow, green, blue, purple, pink, white, grey or \"#rrggbb\"",
    "brackets = true    # false: Admin instead of [Admin]",
    "bold = false",
    "",
    "[list]",
    "# How it looks on the server list and under F8.",
    "name = \"my tavo server\"",
    "description = \"\"",
    "tags = []          # e.g. [\"eu\", \"chill\"]",
    "# true: listed twice, \"(free roam)\" and \"(story mode)\", each with its own",
    "# player count. Needs the chat resource, which keeps the two apart.",
    "story = false",
    "# Only with a tunnel (which few need: HOSTING.md, part 3): its address, such",
};
// Ends with the words that introduce the site line, which settings_template adds last because its
// value comes from site::default_site().
constexpr const char* kTemplateTail[] = {
    "# public = \"\"",
    "# Another list than the public one.",
};


// A text as a TOML basic string that reads back as the same text.
std::string toml_string(std::string_view value) {
    std::string out = "\"";
    text::for_each_char(value, [&out](char32_t c, std::string_view bytes) {
        // A bare quote would end the string and a bare backslash would start an escape, so both
        // get a backslash: a"b becomes a\"b.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            // The character goes out as the bytes it came in, so text outside ASCII stays readable
            // in the file.
            out += bytes;
        }
    });
    return out + "\"";
}

// True when the line holds optional blanks, the key, optional blanks and "=". With the key "who",
// `who="home"` matches, while `whoever = 1` fails at the "e" and `# who = 1` fails at the "#". It
// sees one line alone, so it can't tell a setting from string text; set_toml_key sorts that out.
bool line_sets(std::string_view line, std::string_view key) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line.substr(at, key.size()) != key) return false;
    line.remove_prefix(at + key.size());
    at = line.find_first_not_of(" \t");
    return at != std::string_view::npos && line[at] == '=';
}

// Lines (counted from 1) that lie inside a multi-line string, past its first line.
void string_lines(const toml::node& node, std::set<std::size_t>& inside) {
    if (auto s = node.as_string()) {
        for (auto line = s->source().begin.line + 1; line <= s->source().end.line; ++line)
            inside.insert(line);
    } else if (auto t = node.as_table()) {
        // Multi-line strings can lie at any depth, so tables and arrays are walked to their
        // leaves.
        for (const auto& [key, value] : *t)
            string_lines(value, inside);
    } else if (auto a = node.as_array()) {
        for (const auto& item : *a)
            string_lines(item, inside);
    }
}

}  // namespace

// The text isn't checked here. save_who parses it first, and a new caller that writes settings
// needs to do the same, or a broken text replaces a working file.
Result<void> rewrite(const fs::path& path, std::string_view text) {
    namespace files = norv_net::files;
    auto written = files::replace(path, norv_net::bytes_of(text), files::Mode::keep_or(0644), files::Links::Follow);
    if (!written) return Err{path.string() + ": " + norv_net::os_error(written.error().code)};
    return {};
}

std::string settings_template() {
    std::string out;
    for (const char* line : kTemplateHead)
        out += std::string(line) + "\r\n";
    // Finishes the sentence begun by the last entry of kTemplateHead, so it has to stay between
    // the two loops.
    out += "# as \"your-name.tunnel.example:12345\".\r\n";
    for (const char* line : kTemplateTail)
        out += std::string(line) + "\r\n";
    // Written as a comment: the host sees the default without the file setting it.
    out += "# site = \"" + site::default_site() + "\"\r\n";
    return out;
}

Result<void> write_if_missing(std::vector<std::string>& report, const fs::path& path, std::string_view text) {
    auto kept = [&]() -> Result<void> {
        report.push_back("kept " + path.string());
        return {};
    };
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone also counts as something
    // there and is kept.
    if (::lstat(path.c_str(), &st) == 0) return kept();
    fs::path folder = path.parent_path();
    // A bare file name has an empty parent path, and then there is no folder to make.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Err{folder.string() + ": " + norv_net::os_error(ec.value())};
    }
    // A file made by someone else since the look above is theirs: it is kept, never overwritten.
    namespace files = norv_net::files;
    auto written = files::create(path, norv_net::bytes_of(text), files::Mode::exactly(0644));
    if (!written && written.error().code == EEXIST) return kept();
    if (!written) return Err{path.string() + ": " + norv_net::os_error(written.error().code)};
    report.push_back("wrote " + path.string());
    return {};
}

Result<std::vector<std::string>> init(const fs::path& folder, bool update) {
    // The default resources join here once they are built into the program.
    (void)update;
    std::vector<std::string> report;
    // An error drops the report, but a file already written stays; the next run finds it and
    // reports it as kept.
    if (auto written = write_if_missing(report, folder / "server.toml", settings_template()); !written) {
        return Err{written.error()};
    }
    if (auto written = write_if_missing(report, folder / "admins.txt", kAdminsHeader); !written) {
        return Err{written.error()};
    }
    return report;
}

std::string set_toml_key(std::string_view text, std::string_view key, std::string_view value) {
    // A byte-order mark belongs to the file, not to its first line: it stays first, and the lines are edited behind it.
    constexpr std::string_view kMark = "\xef\xbb\xbf";
    if (text.starts_with(kMark)) return std::string(kMark) + set_toml_key(text.substr(kMark.size()), key, value);
    // Only the value is escaped. The key goes in as it is, so it must be a plain TOML key.
    std::string new_line = std::string(key) + " = " + toml_string(value);
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The "\r" goes only as part of a "\r\n"; one at the very end of the text with no "\n"
        // after it stays in the line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        // A final "\n" leaves rest empty and ends the loop, so "a\nb\n" gives two lines and no
        // empty third.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    // A line that only looks like the key, inside a multi-line string, is text: editing it would corrupt the string.
    std::set<std::size_t> inside;
    // The line, counted from 1, where the parser found the key; empty when the key is absent or
    // the text can't be parsed.
    std::optional<std::size_t> real_line;
    try {
        toml::table root = toml::parse(text);
        string_lines(root, inside);
        // "name" is looked up under [list] and other keys at the top level. Without a [list] table
        // the pointer is null and real_line stays empty.
        const toml::table* table = key == "name" ? root["list"].as_table() : &root;
        if (table) {
            if (auto found = table->find(key); found != table->end()) real_line = found->first.source().begin.line;
        }
    } catch (const toml::parse_error&) {
        // An unreadable text is searched line by line only; saving refuses it anyway.
    }

    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < lines.size() && !match; ++i) {
        if (line_sets(lines[i], key)) match = i;
    }
    if (match && inside.count(*match + 1)) {
        match.reset();
        if (real_line && *real_line >= 1 && *real_line <= lines.size()) match = *real_line - 1;
    }

    if (match) {
        // The whole line is replaced, with any comment at its end.
        lines[*match] = new_line;
    } else if (key == "name") {
        // The lambda must take its line by reference: the line number is worked out from the
        // element's address within the vector.
        auto list = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return text::trim_white_space(l) == "[list]" &&
                   !inside.count(static_cast<std::size_t>(&l - lines.data()) + 1);
        });
        if (list != lines.end()) {
            // Right below the header the line is sure to belong to [list]; further down another
            // table could have begun.
            lines.insert(list + 1, new_line);
        } else {
            // A header claims the keys that follow it, so a new [list] goes last, where it takes
            // over no existing setting.
            lines.push_back("[list]");
            lines.push_back(new_line);
        }
    } else {
        // A top-level key must stand before the first table header; at the end of the file it
        // would fall into the last table.
        lines.insert(lines.begin(), new_line);
    }
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

Result<void> save_who(const fs::path& path, Who who, const std::optional<std::string>& name) {
    auto bytes = norv_net::files::read(path, kMaxFileBytes, norv_net::files::Links::Follow);
    if (!bytes) return Err{path.string() + ": " + bytes.error().text()};
    std::string text(norv_net::text_of(*bytes));
    if (!text::is_utf8(text)) return Err{path.string() + ": stream did not contain valid UTF-8"};
    text = set_toml_key(text, "who", who_name(who));
    // Without a name the list name is left as it is. This second edit parses the text again, so
    // the line numbers it uses count any line the first edit added.
    if (name) text = set_toml_key(text, "name", *name);
    // The file is still untouched here, so a text that doesn't parse costs the host nothing but
    // the error.
    if (auto parsed = Config::parse(text); !parsed) return Err{path.string() + ": " + parsed.error().to_string()};
    return rewrite(path, text);
}

}  // namespace tavo::config
