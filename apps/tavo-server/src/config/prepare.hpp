#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"
#include "server/records/names.hpp"

// How start-up turns the merged settings into what the run loop is given.
namespace tavo::main {

// Being listed and `who` everyone go together: a list site makes an unset
// who everyone and is dropped for home and friends; everyone without a site
// is listed on the built-in one.
struct ListSite {
    std::optional<Who> who;
    std::optional<std::string> site;
    bool operator==(const ListSite&) const = default;
};
ListSite settle_list_site(std::optional<Who> who, std::optional<std::string> site, std::string_view default_site);

// The files named after the identity key's path.
std::string certificate_path(std::string_view key_path);
std::string story_key_path(std::string_view key_path);
std::string registry_path(std::string_view key_path);

// `--public`: a host and an optional port (0: none).
struct PublicAddress {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const PublicAddress&) const = default;
};
norv_net::Result<PublicAddress> split_public(std::string_view text);

// The listing's tags: the host's, cut at ",", trimmed, empty ones dropped,
// with the tags only the program sets put in front of them.
std::vector<std::string> split_tags(std::string_view text);
void drop_reserved_tags(std::vector<std::string>& tags);
void drop_story_tags(std::vector<std::string>& tags);
std::vector<std::string> listing_tags(std::string_view text, bool first_join, bool fluxer_required, bool list_story);

// The admin entries of `admins.txt` and `--admin`, keys in lower case.
std::set<std::string> admin_entries(const std::set<std::string>& from_file, const std::vector<std::string>& from_flags);

// The Fluxer trust keys trimmed and in lower case, or the refusal of the first bad one.
norv_net::Result<std::vector<std::string>> trust_keys(const std::vector<std::string>& given);

// The join rules of a settings file read again (`rules reload`): none when
// the file or its names.txt can't be read, so the rules in force stay.
std::optional<norv_net::names::NameRules> rules_after_reload(
    const norv_net::Result<std::optional<Config>, std::string>& loaded, const std::filesystem::path& settings_path);

}  // namespace tavo::main
