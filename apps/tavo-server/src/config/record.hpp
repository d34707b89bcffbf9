#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tavo {

using norv_net::Err;
using norv_net::Result;

// Who can join.
enum class Who { home, friends, everyone };
// What to do with a game whose build is older than `min_build` or not reported.
enum class OldBuilds { warn, refuse };

// "private" reads as friends; names are matched exactly.
Result<Who> who_from_name(std::string_view name);
Result<OldBuilds> old_builds_from_name(std::string_view name);
// The name a value is written with: friends is always "friends".
std::string_view who_name(Who who);
std::string_view old_builds_name(OldBuilds old_builds);

// The `[database]` table: the limits of the scripts' databases.
struct Settings {
    bool enabled = true;
    bool daily_backup = true;
    std::uint64_t rows = 1000;
    std::uint64_t bytes = 1048576;
    std::uint64_t sql = 16384;
    std::uint64_t values = 250;
    std::uint64_t statements = 64;
    std::uint64_t run_ms = 2000;
    std::uint64_t wait_ms = 5000;
    std::uint64_t open = 64;
    std::uint64_t file_bytes = 1073741824;
    std::map<std::string, std::vector<std::string>> groups;

    bool operator==(const Settings&) const = default;
};

// The `[list]` table, raw: the command line is laid over it later.
struct ListConfig {
    bool enabled = false;
    std::optional<std::string> site;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> public_;
    std::optional<bool> story;

    bool operator==(const ListConfig&) const = default;
};

// The `[fluxer]` table, raw.
struct FluxerConfig {
    std::optional<bool> required;
    std::optional<std::vector<std::string>> trust;

    bool operator==(const FluxerConfig&) const = default;
};

// The `[admin_tag]` table, raw: `AdminTag::from_config` checks it.
struct AdminTagConfig {
    std::optional<bool> enabled;
    std::optional<std::string> text;
    std::optional<std::string> color;
    std::optional<bool> brackets;
    std::optional<bool> bold;

    bool operator==(const AdminTagConfig&) const = default;
};

// Why a settings text was refused.
struct SettingsError {
    std::string message;
    // Byte range of the offending text in `input`: the key of a stray key, the value of a bad value.
    std::optional<std::pair<std::size_t, std::size_t>> span;
    // Where a bad value sits, outermost key first.
    std::vector<std::string> keys;
    std::string input;

    // The located form, "TOML parse error at line L, column C" with the line
    // and carets under the span; the message and key path without a span.
    std::string to_string() const;
    bool operator==(const SettingsError&) const = default;
};

// `server.toml`. Root keys are absent unless the file sets them, so that the
// command line can tell "not in the file" from every value.
struct Config {
    Settings database;
    std::optional<Who> who;
    std::optional<bool> open_port;
    std::optional<bool> introduce;
    std::optional<std::string> bind;
    std::optional<std::uint64_t> max_players;
    std::optional<std::uint32_t> min_build;
    std::optional<OldBuilds> old_builds;
    std::optional<std::string> time;
    std::optional<std::uint32_t> minute_ms;
    std::optional<std::string> weather;
    std::optional<bool> ambient;
    std::optional<double> traffic;
    std::optional<double> people;
    std::optional<bool> first_join;
    std::optional<std::string> welcome;
    std::optional<bool> name_filter;
    std::optional<std::string> resources;
    std::optional<bool> update_resources;
    std::optional<std::string> key;
    ListConfig list;
    FluxerConfig fluxer;
    AdminTagConfig admin_tag;

    // Reads a settings text strictly: the first fault refuses the whole text.
    static Result<Config, SettingsError> parse(std::string_view text);
    bool operator==(const Config&) const = default;
};

namespace config {

// The most the settings file and admins.txt may hold: far more than any host writes by hand.
inline constexpr std::size_t kMaxFileBytes = 16 << 20;

// The settings file at `path`: nothing when it is missing and not `required`;
// otherwise a record or the complete error text "{path}: {why}".
Result<std::optional<Config>, std::string> load(const std::filesystem::path& path, bool required);

}  // namespace config
}  // namespace tavo
