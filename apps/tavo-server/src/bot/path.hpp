#pragma once

// A recorded path: the states a game's recorder wrote, one row each, played back in a loop.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/datagram.hpp"

namespace tavo::bot_path {

// One row: the state to send, plus its time from the start of the recording.
struct PathPoint {
    std::uint64_t time_ms = 0;
    norv_net::proto::StateFields state;
};

inline constexpr std::uint16_t kInVehicle = 0x0008;

// The rows of a file, smoothed and with velocities; the error names the file (and line and column).
norv_net::Result<std::vector<PathPoint>> load(const std::string& file);
// The same from the file's text, `file` naming it in errors.
norv_net::Result<std::vector<PathPoint>> parse(std::string_view file, std::string_view text);
// The point at `time_ms`, the path looping; needs at least one point.
PathPoint sample(const std::vector<PathPoint>& points, std::uint64_t time_ms);
// A decimal 32-bit float as the path file and the command line write them; out of range is an infinity.
std::optional<float> read_f32(std::string_view text);

}  // namespace tavo::bot_path
