#pragma once

// The server's own console commands: the world, the listings, object removal,
// the rules status, the introducer count and the admins. A line whose first
// word is none of them gives no reply, and the run loop hands it on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/records.hpp"
#include "server/admin/admin.hpp"
#include "server/handle.hpp"
#include "weather/cycle.hpp"

namespace tavo::console {

// What a console command reaches besides the server handle.
struct ConsoleContext {
    std::filesystem::path admins_path;
    norv_net::server::AdminSet& admins;
    weather::Weather& weather;
    // The servers signed in to this one's introducer; empty when it introduces none.
    std::function<std::size_t()> hosts_signed_in;
};

// None: not a command of this handler. An empty text: handled, nothing to print.
std::optional<std::string> run_console_command(const norv_net::server::ServerHandle& handle, ConsoleContext& context,
                                               std::string_view line);

// A player named by "#3", "3" or a name (A to Z in any case). A name two players
// share finds neither: the host is asked for the number.
struct NoPlayer {};
struct SharedName {
    std::vector<std::uint32_t> numbers;
};
using FoundPlayer = std::variant<norv_net::proto::PlayerInfo, NoPlayer, SharedName>;
FoundPlayer find_player(const std::vector<norv_net::proto::PlayerInfo>& players, std::string_view argument);

}  // namespace tavo::console
