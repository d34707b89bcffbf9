#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "bot/bot.hpp"

namespace tavo::bot {

// The `bot` subcommand after its options were checked: starts up, joins, plays to the end on this thread and
// gives the exit status (1 for a start-up failure, a refused join or a lost connection).
int run_bot(const Command::Bot& options, const main::BotRun& run);

// `--at`: the first three comma-separated pieces as floats, each 0 when missing or unreadable.
std::array<float, 3> centre_of(std::string_view at);
// The default key file for a name, or nothing when the name is no plain file name.
std::optional<std::string> default_key_file(std::string_view name);

}  // namespace tavo::bot
