#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "config/record.hpp"
#include "proto/json_value.hpp"

namespace tavo {

using Rgb = std::array<std::uint8_t, 3>;

// The checked `[admin_tag]`: what admins show before their name. The chat
// resource gets it as JSON and also offers `colours` and `length` to admins.
struct AdminTag {
    bool enabled = true;
    std::string text = "Admin";
    Rgb color{230, 60, 60};
    bool brackets = true;
    bool bold = false;
    std::map<std::string, Rgb> colours;
    unsigned length = 16;

    // The tag of the settings, or the one-line message that stops start-up.
    static Result<AdminTag> from_config(const Config& config);
    // What the chat resource gets: "enabled", "text", "color", "brackets", "bold", "colours", "length".
    norv_net::proto::JsonValue to_json() const;
    bool operator==(const AdminTag&) const = default;
};

}  // namespace tavo
