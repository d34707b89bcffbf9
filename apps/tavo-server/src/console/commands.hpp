#pragma once

// The server's own console commands: the world, the listings, object removal,
// the rules, the introducer count and the admins.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/command_table.hpp"
#include "proto/records.hpp"
#include "server/admin/admin.hpp"
#include "server/handle.hpp"
#include "weather/cycle.hpp"

namespace tavo::console {

// What a console command reaches besides the server handle.
struct ConsoleContext {
    std::filesystem::path settings_path;  // read again by `rules reload`
    std::filesystem::path admins_path;
    norv_net::server::AdminSet& admins;
    weather::Weather& weather;
    // The servers signed in to this one's introducer; empty when it introduces none.
    std::function<std::size_t()> hosts_signed_in;
};

// Adds the commands to the table; the handle and the context must outlive it.
void add_server_commands(CommandTable& table, const norv_net::server::ServerHandle& handle, ConsoleContext& context);

// A player named by "#3", "3" or a name (A to Z in any case). A name two players
// share finds neither: the host is asked for the number.
struct NoPlayer {};
struct SharedName {
    std::vector<std::uint32_t> numbers;
};
using FoundPlayer = std::variant<norv_net::proto::PlayerInfo, NoPlayer, SharedName>;
FoundPlayer find_player(const std::vector<norv_net::proto::PlayerInfo>& players, std::string_view argument);

}  // namespace tavo::console
