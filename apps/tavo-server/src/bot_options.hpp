#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "proto/records.hpp"
#include "base/result.hpp"

namespace tavo {

// The fight rig's options; any of them given runs the rig instead of the bot.
struct FightOptions {
    bool isolated_fight = false;
    bool spar = false;
    bool echo_fight = false;
    std::optional<std::uint16_t> lag;
    std::optional<std::uint8_t> loss;

    // Appends the five options to a command definition.
    static void options(cli::Definition& command);
    static norv_net::Result<FightOptions> from_parsed(const cli::Matches& matches);
    bool operator==(const FightOptions&) const = default;
};

// `--weapon`: hex digits after any number of leading "0x".
norv_net::Result<std::uint64_t> parse_hex_hash(std::string_view text);
// `--hold`: "model[:bone]", the model in hex, the bone in decimal; no offset, no rotation.
norv_net::Result<norv_net::proto::Prop> parse_hold(std::string_view text);

}  // namespace tavo
