#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "args.hpp"
#include "proto/json_value.hpp"
#include "base/result.hpp"

namespace tavo::main {

// The bot's options as the headless client takes them, once checked.
struct BotRun {
    std::uint64_t model = 0;  // 0: the receiver's own
    std::uint32_t hat = 0;    // 0: none
    // Standing is what a bot that holds something and does not walk does too.
    bool stand = false;
    std::optional<std::string> event;
    norv_net::proto::JsonValue event_args;  // an array
    float event_every = 0;                  // 0: once
};

// Whether the options ask for the fight rig instead of the bot.
bool wants_fight_rig(const FightOptions& fight);
// The options checked in the bot's order; a refusal is the text to print.
norv_net::Result<BotRun> check_bot(const Command::Bot& bot);

}  // namespace tavo::main
