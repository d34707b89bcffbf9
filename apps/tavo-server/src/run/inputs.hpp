#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/admin_tag.hpp"
#include "config/prepare.hpp"
#include "config/record.hpp"
#include "proto/records.hpp"
#include "security/identity.hpp"
#include "server/records/names.hpp"

namespace tavo::main {

// What start-up knows of the server's listing; the run loop adds the port it
// listens on and the certificate's fingerprint.
struct ListingPlan {
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::optional<PublicAddress> address;
    std::uint64_t max_players = 0;
    std::uint32_t protocol = 11;
    std::uint16_t port = 0;  // the public port, or 0 until the run loop knows its own
    std::optional<norv_net::IdentityKey> story_key;
    std::optional<std::string> site;  // none: not listed
};

// Everything start-up hands the run loop.
struct RunLoopInputs {
    norv_net::proto::World world;
    // The weather cycle picks the starting weather; `world.weather` is the fixed one otherwise.
    bool weather_cycle = false;
    std::string bind;
    norv_net::IdentityKey identity;  // also the listing's signing key
    std::string certificate_path;
    std::vector<std::string> fluxer_trust;
    bool fluxer_required = false;
    std::filesystem::path admins_path;
    std::set<std::string> admins;
    norv_net::names::NameRules join_rules;
    AdminTag admin_tag;
    std::string resources;
    bool update_resources = true;
    std::filesystem::path settings_path;
    bool settings_required = false;
    // The `[database]` table; its files go into the folder "data" beside the settings.
    Settings database;
    ListingPlan listing;
    std::string heartbeat_site;
    std::optional<std::string> registry_path;
    std::optional<PublicAddress> public_address;
    bool open_port = true;
    bool introduce = false;
    bool held = false;
    bool own_peds = false;
    std::optional<Who> who;
    std::uint32_t min_build = 0;
    OldBuilds old_builds = OldBuilds::warn;
    std::uint64_t max_players = 0;
};

}  // namespace tavo::main
