/*
 * Settles the settings that depend on one another and puts host-written texts into the form the
 * rest of start-up compares and uses. The functions keep no state and take what they need as
 * arguments, so they can be called in any order, except that listing_tags relies on its own order
 * of dropping and adding tags. Those that can refuse input return a message naming the flag at
 * fault, while the others accept whatever they get.
 */
#include "config/prepare.hpp"

#include <algorithm>
#include <filesystem>

#include "config/side_files.hpp"
#include "base/text.hpp"

namespace tavo::main {

using norv_net::Err;
using norv_net::Result;
namespace text = norv_net::text;

namespace {

// Both letter cases pass, so callers lower the text themselves to make equal keys compare equal.
bool is_key(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Replaces only the last extension, or adds one where there is none: "data/server.key" with
// "story.key" gives "data/server.story.key".
std::string with_extension(std::string_view path, std::string_view extension) {
    return std::filesystem::path(path).replace_extension(extension).string();
}

void drop(std::vector<std::string>& tags, std::string_view a, std::string_view b) {
    std::erase_if(tags, [&](const std::string& tag) { return tag == a || tag == b; });
}

// Decimal digits after at most one "+", leading zeros allowed.
std::optional<std::uint16_t> read_port(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v is at most 65535 before the next step and 65535 * 10 + 9
        // fits in 32 bits however long the text is.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

// With neither value set, both stay unset, so the caller can still tell that nothing was chosen.
// Everyone with a site keeps both as given.
ListSite settle_list_site(std::optional<Who> who, std::optional<std::string> site, std::string_view default_site) {
    if (!site) {
        if (who == Who::everyone) site = std::string(default_site);
    } else if (!who) {
        who = Who::everyone;
    } else if (*who != Who::everyone) {
        site.reset();
    }
    return {who, std::move(site)};
}

std::string certificate_path(std::string_view key_path) {
    // Strips each trailing ".key", so "server.key" and "server.key.key" both give "server.cert". A
    // path with another ending keeps it: "server.pem" gives "server.pem.cert".
    while (key_path.ends_with(".key"))
        key_path.remove_suffix(4);
    return std::string(key_path) + ".cert";
}

std::string story_key_path(std::string_view key_path) { return with_extension(key_path, "story.key"); }

std::string registry_path(std::string_view key_path) { return with_extension(key_path, "character-names.json"); }

Result<PublicAddress> split_public(std::string_view given) {
    auto refused = [&] { return Err{"--public " + std::string(given) + ": the port"}; };
    std::string_view host = given, port;
    // "[v6]:port" gives the address its port; any other text with colons in
    // it is a bare IPv6 address.
    if (std::size_t close = given.rfind("]:"); given.starts_with('[') && close != std::string_view::npos) {
        // For "[::1]:30120" close is 4, so the host is the 3 characters after the bracket, "::1",
        // and the port starts at index 6.
        host = given.substr(1, close - 1);
        port = given.substr(close + 2);
    } else if (std::count(given.begin(), given.end(), ':') == 1) {
        std::size_t colon = given.find(':');
        host = given.substr(0, colon);
        port = given.substr(colon + 1);
    } else {
        // Texts without a port arrive here unchanged, so a bracketed address without one keeps its
        // brackets.
        return PublicAddress{std::string(given), 0};
    }
    auto number = read_port(port);
    // A colon with nothing after it is refused, because read_port needs at least one digit. A
    // written port of 0 passes and equals having none.
    if (!number) return refused();
    return PublicAddress{std::string(host), *number};
}

std::vector<std::string> split_tags(std::string_view tags_text) {
    std::vector<std::string> tags;
    while (true) {
        std::size_t comma = tags_text.find(',');
        // Without a further comma, substr takes the whole rest, so the last tag is handled before
        // the loop returns.
        std::string_view tag = text::trim_white_space(tags_text.substr(0, comma));
        if (!tag.empty()) tags.emplace_back(tag);
        if (comma == std::string_view::npos) return tags;
        tags_text.remove_prefix(comma + 1);
    }
}

void drop_reserved_tags(std::vector<std::string>& tags) { drop(tags, "fluxer-required", "first-join-v1"); }

void drop_story_tags(std::vector<std::string>& tags) { drop(tags, "story", "freeroam"); }

std::vector<std::string> listing_tags(std::string_view tags_text, bool first_join, bool fluxer_required,
                                      bool list_story) {
    std::vector<std::string> tags = split_tags(tags_text);
    // Reserved tags go before the program's own are added, so a host can't claim them and the ones
    // set below survive. Both are inserted at the front, which puts "fluxer-required" ahead of
    // "first-join-v1" when both apply.
    drop_reserved_tags(tags);
    if (first_join) tags.insert(tags.begin(), "first-join-v1");
    if (fluxer_required) tags.insert(tags.begin(), "fluxer-required");
    if (list_story) drop_story_tags(tags);
    return tags;
}

std::set<std::string> admin_entries(const std::set<std::string>& from_file, const std::vector<std::string>& from_flags) {
    std::set<std::string> entries;
    // Only keys are lowered. Other entries keep their letter case, and the set merges a key given
    // in both places even when its case differs.
    auto add = [&](const std::string& entry) { entries.insert(is_key(entry) ? text::lower_ascii(entry) : entry); };
    for (const auto& entry : from_file)
        add(entry);
    for (const auto& entry : from_flags)
        add(entry);
    return entries;
}

Result<std::vector<std::string>> trust_keys(const std::vector<std::string>& given) {
    std::vector<std::string> keys;
    for (const auto& typed : given) {
        // Trimming and lowering come before the check, so the refusal shows the key in that form.
        // Order and duplicates are kept.
        std::string key = text::lower_ascii(text::trim_white_space(typed));
        if (!is_key(key)) return Err{"--fluxer-trust " + key + ": a key is 64 hex digits"};
        keys.push_back(std::move(key));
    }
    return keys;
}

std::optional<norv_net::names::NameRules> rules_after_reload(const Result<std::optional<Config>, std::string>& loaded,
                                                             const std::filesystem::path& settings_path) {
    // The outer test catches a file that failed to load, the inner one a load that succeeded
    // without finding a settings file.
    if (!loaded || !*loaded) return std::nullopt;
    auto rules = config::load_names(**loaded, settings_path);
    if (!rules) return std::nullopt;
    return std::move(*rules);
}

}  // namespace tavo::main
