#pragma once

// One introducer message read under a time limit, as both ends of the introducer protocol read.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/say.hpp"
#include "proto/stream.hpp"

namespace norv_net::meet {

inline constexpr std::chrono::seconds kSayWait{5};
inline constexpr std::string_view kNoAnswer = "the introducer didn't answer";

// The message, nothing at the end of the stream, the reader's error, or "the introducer didn't answer" once the
// deadline passes first.
asio::awaitable<NetResult<std::optional<proto::Say>>> read_say(proto::RecvStream& stream, Clock::time_point deadline,
                                                               const Clock& clock = steady_clock());

}  // namespace norv_net::meet
