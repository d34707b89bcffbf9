#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "bot_options.hpp"
#include "fight_rig/rig.hpp"

namespace tavo::fight_rig {

// The first two start-up checks: the options and the server text, then the pinned key (`TAVO_FIGHT_PEER`, none
// when unset). A refusal is the text to print.
norv_net::Result<Fight> check_start(const FightOptions& options, std::string_view server,
                                    std::optional<std::string_view> peer_key);

// The rig instead of the bot: checks, joins as "sparring", fights on this thread to the end and gives the exit
// status (0 for a fight run to its end, 1 for a refusal or a stop).
int run(const FightOptions& options, std::string_view server);

}  // namespace tavo::fight_rig
