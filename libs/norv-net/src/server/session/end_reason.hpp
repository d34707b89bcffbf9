#pragma once

// Why a joined session ended, as its last log line says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/client_msg.hpp"

namespace norv_net::server::session {

inline constexpr std::string_view kAway = "away for a moment";

// The end reason a bye gives: its code tells a closed game from a crash.
std::string bye_reason(std::optional<std::uint32_t> code);

// The end reason of a hello or proof after the join. Such a message can carry a pass of kilobytes, so only the
// first 512 bytes of its readable form are shown, cut on a character boundary.
std::string out_of_turn(const proto::ClientMsg& msg);

}  // namespace norv_net::server::session
