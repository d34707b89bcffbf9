/*
 * Turns a folder with a FiveM manifest into a Manifest plus warnings about what was left out. The
 * manifest text is run into directives, the folder is listed once, and each script or file entry
 * is resolved against that one list, so results carry the list's spelling. Scripts and the page
 * are settled first, because the remaining file entries are then sorted into page assets, text
 * data and unusable game files by what is already taken. Warnings are appended as the steps go, so
 * moving a step changes their order. Writing directives and exports as JSON is separate and
 * touches no disk.
 */
#include "resources/registry/fivem_convert.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "fivem/glob.hpp"
#include "fivem/nui.hpp"
#include "proto/json_write.hpp"
#include "resources/registry/paths.hpp"

namespace tavo::registry {

namespace {

using norv_net::Err;
namespace fs = std::filesystem;
namespace text = norv_net::text;

// What stands in for these libraries is the server's own MySQL layer.
constexpr std::string_view kMysqlLibraries[] = {"@mysql-async/lib/MySQL.lua", "@oxmysql/lib/MySQL.lua"};

// Appends to the caller's list through every level of the recursion, so the file limit counts the
// whole tree and not one folder.
class Walk {
public:
    explicit Walk(std::vector<std::string>& files) : files_(files) {}

    // `prefix` is the path from the top with "/" between folders, empty at the top, where `depth`
    // is 0. Entries are gathered and sorted before any is followed, since a directory iterator
    // gives them in no fixed order.
    Result<void> folder(const fs::path& dir, const std::string& prefix, int depth) {
        std::error_code error;
        std::vector<std::pair<std::string, fs::directory_entry>> entries;
        // On an error the iterator becomes the end, so the loop stops and the test after it tells
        // a failure from a finished folder.
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            std::string name = it->path().filename().string();
            if (name.front() == '.' || name == "node_modules") continue;
            entries.emplace_back(std::move(name), *it);
        }
        if (error) return Err{error.message()};
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, entry] : entries) {
            // symlink_status looks at the link itself; following it could lead the walk out of the
            // folder or round in a circle.
            fs::file_status status = entry.symlink_status(error);
            if (error) return Err{error.message()};
            if (fs::is_symlink(status)) continue;
            // Only the listed path is repaired to UTF-8. The descent below uses entry.path(),
            // which keeps the name's real bytes.
            std::string path = prefix.empty() ? text::repair_utf8(name) : prefix + "/" + text::repair_utf8(name);
            if (fs::is_directory(status)) {
                // The top is depth 0, so folders 12 levels down are still read; their subfolders
                // are passed over without an error.
                if (depth < kMaxFolderDepth)
                    if (auto walked = folder(entry.path(), path, depth + 1); !walked) return walked;
                continue;
            }
            // Tested before the file is added: 4096 files pass, and the next one fails the whole
            // listing.
            if (files_.size() == kMaxFolderFiles)
                return Err{"more than " + std::to_string(kMaxFolderFiles) + " files in its folder"};
            files_.push_back(std::move(path));
        }
        return {};
    }

private:
    std::vector<std::string>& files_;
};

// "\" as "/", then without leading "./" and "/".
std::string clean_entry(std::string_view entry) {
    std::string out(entry);
    std::replace(out.begin(), out.end(), '\\', '/');
    std::size_t start = 0;
    // Repeated, so ".\./a.lua" becomes "././a.lua" and then "a.lua". `start` moves only over two
    // matched characters and so cannot pass the end, where compare would throw. A leading "../"
    // stays and matches no listed file.
    while (out.compare(start, 2, "./") == 0)
        start += 2;
    while (start < out.size() && out[start] == '/')
        ++start;
    return out.substr(start);
}

bool ends_with_lua(std::string_view path) {
    return path.size() >= 4 && text::lower_ascii(path.substr(path.size() - 4)) == ".lua";
}

// The matches that are Lua scripts; a warning for each other one.
std::vector<std::string> lua_only(std::vector<std::string> matches, std::vector<std::string>& warnings) {
    std::vector<std::string> scripts;
    for (std::string& path : matches) {
        if (ends_with_lua(path))
            scripts.push_back(std::move(path));
        else
            warnings.push_back(shown_path(path) + ": only Lua scripts run in tavo");
    }
    return scripts;
}

// Compares exact bytes, so both sides need the folder list's spelling, which resolve_patterns
// returns.
bool contains(const std::vector<std::string>& list, std::string_view path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

// A file's kind as the game-file warning names it: ".ydr", or the whole path without a ".".
std::string game_file_kind(std::string_view path) {
    std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string(path) : std::string(path.substr(dot));
}

}  // namespace

Result<std::vector<std::string>> list_files(const fs::path& folder) {
    std::vector<std::string> files;
    if (auto walked = Walk(files).folder(folder, "", 0); !walked) return Err{std::move(walked).error()};
    return files;
}

std::vector<std::string> resolve_patterns(const std::vector<std::string>& entries,
                                          const std::vector<std::string>& files, std::vector<std::string>& warnings) {
    // An entry without "*" names one path in any letter case: found by its
    // lowered form instead of a match against every file.
    std::unordered_multimap<std::string, std::size_t> by_lowered;
    // Names that differ only in case share one key, which is why this is a multimap: "main.lua"
    // finds both Main.lua and main.lua.
    for (std::size_t i = 0; i < files.size(); ++i)
        by_lowered.emplace(text::lower_ascii(files[i]), i);
    std::vector<std::string> out;
    std::unordered_set<std::string> taken;
    for (const std::string& entry : entries) {
        std::string pattern = clean_entry(entry);
        // Tested after the cleaning, so "./@lib/x.lua" counts as another resource's file too.
        if (pattern.starts_with('@')) {
            warnings.push_back(shown_path(entry) + ": another resource's file, not loaded");
            continue;
        }
        std::vector<std::size_t> matches;
        if (pattern.find('*') == std::string::npos) {
            // A longer name is not looked up and ends in the "no such file" warning.
            if (pattern.size() <= fivem::kMaxPatternBytes) {
                auto [first, last] = by_lowered.equal_range(text::lower_ascii(pattern));
                for (auto it = first; it != last; ++it)
                    matches.push_back(it->second);
                // Equal keys come out of the map in no promised order; sorting the indices
                // restores the folder list's order.
                std::sort(matches.begin(), matches.end());
            }
        } else {
            for (std::size_t i = 0; i < files.size(); ++i)
                if (fivem::glob(pattern, files[i])) matches.push_back(i);
        }
        // Counts matches, not new paths: an entry whose files were all taken by earlier ones adds
        // no warning.
        if (matches.empty()) warnings.push_back(shown_path(entry) + ": no such file");
        for (std::size_t i : matches)
            if (taken.insert(files[i]).second) out.push_back(files[i]);
    }
    return out;
}

// Fails at the first step that cannot go on, and the warnings gathered so far are lost with the
// result. The folder stays open as `dir` for the later test reads.
Result<FivemManifest> convert_fivem(const fs::path& folder, const std::string& manifest_name) {
    auto opened = ResourceFolder::open(folder);
    if (!opened) return Err{std::move(opened).error()};
    const ResourceFolder& dir = *opened;
    auto manifest_text = read_text(dir, manifest_name);
    if (!manifest_text) return Err{std::move(manifest_text).error()};
    auto directives = fivem::load_manifest(*manifest_text);
    if (!directives) return Err{manifest_name + ": " + directives.error()};
    auto listed = list_files(folder);
    if (!listed) return Err{std::move(listed).error()};
    const std::vector<std::string>& files = *listed;

    FivemManifest out;
    // Moved into the result first, because `map`, `warnings` and `manifest` are references into
    // `out` and the steps below read and fill it in place.
    out.directives = std::move(directives).value();
    const fivem::DirectiveMap& map = out.directives;
    std::vector<std::string>& warnings = out.warnings;
    Manifest& manifest = out.manifest;

    manifest.client_scripts = lua_only(resolve_patterns(fivem::side_scripts(map, "client"), files, warnings), warnings);
    std::vector<std::string> server = fivem::side_scripts(map, "server");
    // Taken out before the patterns are resolved; their leading "@" would otherwise bring a
    // warning about another resource's file. Only these exact spellings match.
    std::erase_if(server, [](const std::string& entry) {
        return std::find(std::begin(kMysqlLibraries), std::end(kMysqlLibraries), entry) != std::end(kMysqlLibraries);
    });
    manifest.server_scripts = lua_only(resolve_patterns(server, files, warnings), warnings);
    std::vector<std::string> entries = resolve_patterns(fivem::directive_list(map, "file"), files, warnings);

    // A web address only warns and leaves the page unset, while a local page that is not in the
    // list fails the conversion. Unlike script entries, the page must match in letter case.
    if (auto page = fivem::directive_value(map, "ui_page")) {
        std::string cleaned = clean_entry(*page);
        if (cleaned.find("://") != std::string::npos)
            warnings.push_back("ui_page: a page on the web, not shown");
        else if (!contains(files, cleaned))
            return Err{"ui_page: no file " + shown_path(cleaned)};
        else
            manifest.ui_page = std::move(cleaned);
    }

    // Needs the scripts and page set above. A wide entry such as "*.lua" can also match server
    // scripts, and without this they would land in `data_files`, which go to the games.
    std::erase_if(entries, [&](const std::string& path) {
        return contains(manifest.server_scripts, path) || contains(manifest.client_scripts, path) ||
               path == manifest.ui_page || path == "fxmanifest.lua" || path == "__resource.lua";
    });
    std::set<std::string> game_files;
    for (std::string& path : entries) {
        // The order decides: a page asset goes to the page's files without being read, and the
        // rest is read once just to learn whether it is text. A file that is not UTF-8, is over
        // kMaxTextBytes or cannot be read counts as a game file. Without a page, its would-be
        // assets take the text test too.
        if (manifest.ui_page && fivem::nui_asset(path))
            manifest.files.push_back(std::move(path));
        else if (read_text(dir, path))
            out.data_files.push_back(std::move(path));
        else
            game_files.insert(game_file_kind(path));
    }
    // Looks at the folder list and not at the entries, so files under stream/ are reported even
    // when the manifest names none of them.
    if (std::any_of(files.begin(), files.end(),
                    [](const std::string& path) { return path.size() > 6 && path.starts_with("stream/"); }))
        game_files.insert("stream/");
    // The set makes this one warning with each kind once, in sorted order: three .ytd files and
    // one .ydr end it with ".ydr .ytd".
    if (!game_files.empty()) {
        std::string kinds;
        for (const std::string& kind : game_files)
            kinds += (kinds.empty() ? "" : " ") + shown_path(kind);
        warnings.push_back("files tavo can't use (models, maps, sounds of GTA V): " + kinds);
    }

    // The second key is "dependencies" less its last letter. Entries beginning with "/", such as
    // "/onesync", ask something of the server rather than name a resource, so they are skipped.
    for (const char* key : {"dependency", "dependencie"})
        for (const std::string& dependency : fivem::directive_list(map, key))
            if (!dependency.starts_with('/'))
                warnings.push_back("it asks for the resource " + shown_path(dependency) +
                                   ": exports between resources are not there yet");

    manifest.description = fivem::directive_value(map, "description").value_or("");
    manifest.version = fivem::directive_value(map, "version").value_or("");
    // No directive is consulted for this, and `voice` stays unset.
    manifest.autostart = true;
    return out;
}

// A directive `author` with the value "x" and an export "f" give
// {"meta":{"author":["x"]},"exports":["f"]}. Keys follow the map's own order.
Result<std::string> fivem_meta_json(const std::vector<std::string>& exports, const fivem::DirectiveMap& meta) {
    norv_net::proto::JsonWriter w;
    w.begin_object();
    w.key("meta");
    w.begin_object();
    for (const auto& [key, values] : meta) {
        w.key(key);
        w.begin_array();
        for (const std::string& value : values)
            w.string(value);
        w.end_array();
    }
    w.end_object();
    w.key("exports");
    w.begin_array();
    for (const std::string& name : exports)
        w.string(name);
    w.end_array();
    w.end_object();
    // The writer is asked once, after the last call, whether anything failed; its text may be
    // taken only when nothing did.
    if (w.failed()) return Err{w.error()};
    return std::move(w).take();
}

}  // namespace tavo::registry
