#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/records.hpp"
#include "base/result.hpp"

namespace tavo::main {

// "HH:MM" with blanks allowed around each number: sets hour and minute and
// clears the second; on an error the world is left as it was.
norv_net::Result<void> parse_hh_mm(std::string_view text, norv_net::proto::World& world);
// A weather name (hashed), "0x" and a hex value, or "none" (0).
norv_net::Result<std::uint32_t> parse_weather(std::string_view text);

}  // namespace tavo::main

namespace tavo::console {

// The one-line summary of the world the host reads after each change.
std::string world_status(const norv_net::proto::World& world);

}  // namespace tavo::console
