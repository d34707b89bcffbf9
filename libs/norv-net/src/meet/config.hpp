#pragma once

// The introducer settings a host and a game both read from the environment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv_net::meet {

// The key under which the public introducer is listed on the server list (a build setting; none in ours, so no
// entry is ever taken for it and an introducer must be given directly).
std::string_view introducer_key();

struct MeetConfig {
    std::vector<std::string> stun_servers;  // "host:port", asked in this order
    // An introducer given directly: its address text ("host:port") and its certificate fingerprint.
    std::optional<std::pair<std::string, std::string>> introducer;
    // Both overrides are in force: knocks go toward any address.
    bool test_mode = false;

    bool operator==(const MeetConfig&) const = default;
};

// TAVO_STUN and TAVO_INTRODUCER ("address fingerprint") count only together; either alone leaves the built-in
// STUN servers and the server list's introducer.
MeetConfig config();

}  // namespace norv_net::meet
