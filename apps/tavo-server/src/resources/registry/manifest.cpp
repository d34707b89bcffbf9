/*
 * Reads the text of a resource.toml strictly into a Manifest and tells which manifest a folder
 * has. Parsing hands each top-level key that is in the known list to a reader for its type, and
 * the first reader that fails ends the parse with a text that gives the position where one is
 * known. Keys that are absent keep the record's defaults. The folder test is independent of this:
 * it looks at names and file types on disk and opens nothing.
 */
#include "resources/registry/manifest.hpp"

#include <sys/stat.h>

#include <array>
#include <span>

#include "config/toml.hpp"

namespace tavo::registry {

namespace {

using norv_net::Err;

std::string located(const toml::source_region& where, std::string message) {
    if (where.begin.line == 0) return message;
    return "line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column) + ": " +
           message;
}

// "unknown field `x`, expected one of `a`, `b`, `c`".
std::string unknown_key(std::string_view key, std::span<const std::string_view> names) {
    std::string out = "unknown field `" + std::string(key) + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i > 0 ? ", `" : "`") + std::string(names[i]) + "`";
    return out;
}

// Names the type for error texts. Dates, times and date-times share the default case.
std::string kind_of(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::table:
        return "a table";
    default:
        return "a date or time";
    }
}

std::string wrong_type(const toml::node& node, std::string_view key, std::string_view wanted) {
    return located(node.source(), "invalid type for `" + std::string(key) + "`: " + kind_of(node) + ", expected " +
                                      std::string(wanted));
}

// Nothing is converted: `version = 1` is refused with "invalid type for `version`: an integer,
// expected a string".
Result<std::string> read_string(const toml::node& node, std::string_view key) {
    if (auto s = node.as_string()) return s->get();
    return Err{wrong_type(node, key, "a string")};
}

// An empty array gives an empty list; one wrong item refuses the whole list.
Result<std::vector<std::string>> read_strings(const toml::node& node, std::string_view key) {
    auto array = node.as_array();
    if (!array) return Err{wrong_type(node, key, "an array of strings")};
    std::vector<std::string> out;
    for (const toml::node& item : *array) {
        auto s = item.as_string();
        // Takes the item's position but the list's key, so `files = ["a", 3]` points at the 3.
        if (!s) return Err{wrong_type(item, key, "a string")};
        out.push_back(s->get());
    }
    return out;
}

// TOML keeps integers and floats apart, so both are tried and `8` is as good as `8.0`.
Result<float> read_metres(const toml::node& node, std::string_view key) {
    if (auto i = node.as_integer()) return static_cast<float>(i->get());
    if (auto f = node.as_floating_point()) return static_cast<float>(f->get());
    return Err{wrong_type(node, key, "a number")};
}

// The order is shared: index i here is number i of the array form, slot i of `metres` and field i
// of VoiceManifest. Change them together.
constexpr std::array<std::string_view, 3> kVoiceKeys{"whisper_m", "normal_m", "shout_m"};

// Accepts two forms: `voice = [2, 8, 20]` means the same as a table with whisper_m 2, normal_m 8
// and shout_m 20.
Result<VoiceManifest> read_voice(const toml::node& node) {
    // Optional, so that a distance given as 0 differs from one that is missing.
    std::array<std::optional<float>, 3> metres;
    if (auto array = node.as_array()) {
        // Checked first, so that get(i) below cannot return null.
        if (array->size() != metres.size())
            return Err{located(node.source(),
                               "invalid length " + std::to_string(array->size()) + " for `voice`, expected 3 numbers")};
        for (std::size_t i = 0; i < metres.size(); ++i) {
            auto m = read_metres(*array->get(i), kVoiceKeys[i]);
            if (!m) return Err{std::move(m).error()};
            metres[i] = *m;
        }
    } else if (auto table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            std::size_t at = 0;
            // Stops at the key's index, or at the array's size for a name that is not in it.
            while (at < kVoiceKeys.size() && kVoiceKeys[at] != key.str())
                ++at;
            if (at == kVoiceKeys.size()) return Err{located(key.source(), unknown_key(key.str(), kVoiceKeys))};
            auto m = read_metres(value, key.str());
            if (!m) return Err{std::move(m).error()};
            metres[at] = *m;
        }
        // Keys may come in any order, so gaps show only after the whole table is read. The first
        // gap in kVoiceKeys order is reported, at the table's position.
        for (std::size_t i = 0; i < metres.size(); ++i)
            if (!metres[i])
                return Err{located(node.source(), "missing field `" + std::string(kVoiceKeys[i]) + "` in `voice`")};
    } else {
        return Err{wrong_type(node, "voice", "a table or an array of three numbers")};
    }
    return VoiceManifest{*metres[0], *metres[1], *metres[2]};
}

// Each name here needs its own branch in read_key. One added without it would fall through to the
// last branch there and set `autostart`.
constexpr std::array<std::string_view, 8> kKeys{"description", "version", "server_scripts", "client_scripts",
                                                "files",       "ui_page", "autostart",      "voice"};

Result<void> read_key(Manifest& m, std::string_view key, const toml::node& value) {
    // Moves the value into the field only when the read succeeded, else passes its error on. It is
    // generic so that one helper serves strings, lists and the optional fields.
    auto keep = [](auto& out, auto read) -> Result<void> {
        if (!read) return Err{std::move(read).error()};
        out = std::move(read).value();
        return {};
    };
    if (key == "description") return keep(m.description, read_string(value, key));
    if (key == "version") return keep(m.version, read_string(value, key));
    if (key == "server_scripts") return keep(m.server_scripts, read_strings(value, key));
    if (key == "client_scripts") return keep(m.client_scripts, read_strings(value, key));
    if (key == "files") return keep(m.files, read_strings(value, key));
    if (key == "ui_page") return keep(m.ui_page, read_string(value, key));
    if (key == "voice") return keep(m.voice, read_voice(value));
    // Reached only for `autostart`, as parse has already refused names outside kKeys.
    if (auto b = value.as_boolean()) {
        m.autostart = b->get();
        return {};
    }
    return Err{wrong_type(value, key, "a boolean")};
}

// lstat does not follow links, so a folder or even a dangling link with this name counts as
// present.
bool exists_here(const std::filesystem::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Judges the entry itself, so a link to a regular file does not count.
bool regular_file(const std::filesystem::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<Manifest> Manifest::parse(std::string_view text) {
    toml::table root;
    // toml::parse throws on bad syntax, a key given twice included; the exception becomes an error
    // text here and goes no further.
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return Err{located(error.source(), std::string(error.description()))};
    }
    Manifest manifest;
    for (const auto& [key, value] : root) {
        bool known = false;
        for (std::string_view name : kKeys)
            known = known || name == key.str();
        if (!known) return Err{located(key.source(), unknown_key(key.str(), kKeys))};
        if (auto read = read_key(manifest, key.str(), value); !read) return Err{std::move(read).error()};
    }
    return manifest;
}

std::optional<std::string> manifest_kind(const std::filesystem::path& folder) {
    // Comes first, so resource.toml wins over a FiveM manifest beside it. The caller gets the same
    // empty answer for a native folder and for one with no manifest.
    if (exists_here(folder / kManifestName)) return std::nullopt;
    // fxmanifest.lua is preferred when both are there.
    for (const char* name : {"fxmanifest.lua", "__resource.lua"})
        if (regular_file(folder / name)) return std::string(name);
    return std::nullopt;
}

}  // namespace tavo::registry
