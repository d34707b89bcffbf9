/*
 * Finds resource folders by name and manifest and reads whether each should start by itself. File
 * system errors don't throw here: they shorten the list or leave a folder out.
 */
#include "resources/thread/scan.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "resources/registry/manifest.hpp"

namespace tavo::resources {

namespace fs = std::filesystem;

namespace {

// Must match the limit used when a new resource is created.
constexpr std::size_t kLongestName = 48;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An unreadable or unparsable manifest starts: the start tells why it fails.
bool autostart_of(const fs::path& manifest) {
    std::ifstream in(manifest, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A file that couldn't be opened leaves the stream failed without reaching its end.
    if (!in && !in.eof()) return true;
    auto parsed = registry::Manifest::parse(text);
    return !parsed || parsed->autostart;
}

bool regular_file(const fs::path& path) {
    // With the error code given, a path that can't be examined counts as no file instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

bool is_resource_name(std::string_view name) {
    return !name.empty() && name.size() <= kLongestName && std::all_of(name.begin(), name.end(), is_name_char);
}

std::vector<ResourceEntry> scan(const fs::path& folder) {
    std::vector<ResourceEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return entries;
    // An error while stepping ends the walk, and the entries found so far are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!is_resource_name(name)) continue;
        const fs::path toml = it->path() / registry::kManifestName;
        // A resource.toml takes precedence: with another manifest beside it, autostart is still
        // read from the toml. Folders with only the other kind always autostart.
        if (regular_file(toml)) {
            entries.push_back({name, autostart_of(toml)});
        } else if (registry::manifest_kind(it->path())) {
            entries.push_back({name, true});
        }
    }
    // Directory order isn't specified, so sorting keeps listings stable. The comparison is by
    // character code, which puts Zoo before admin.
    std::sort(entries.begin(), entries.end(),
              [](const ResourceEntry& a, const ResourceEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace tavo::resources
