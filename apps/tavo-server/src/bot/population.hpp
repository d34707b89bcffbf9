#pragma once

// The arithmetic of what the bot adds to the world: the pedestrians' model and circles and the aim values its
// own car carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "proto/datagram.hpp"

namespace tavo::bot {

inline constexpr std::uint64_t kDefaultPeopleModel = 0x6a80c4af98380786;
inline constexpr std::uint64_t kCarModel = 0x3d45e1e69ec09232;

// The pedestrians' model: the environment's text when set (hex, "0x" and "0X" in front allowed), else the bot's
// own model when it has one, else the default. The error is the number parser's text.
norv_net::Result<std::uint64_t> people_model(std::optional<std::string_view> env, std::uint64_t model);

// The car's aim values at run time `t` for the damage and steering texts, or nothing when neither reads.
std::optional<std::array<float, 3>> car_aim(float t, std::optional<std::string_view> damage,
                                            std::optional<std::string_view> steer);

// The state of pedestrian `id` at run time `t`, circling the centre; seq and time are the caller's.
norv_net::proto::StateFields pedestrian_state(std::uint32_t id, std::uint64_t model, std::array<float, 3> centre,
                                              float t, bool cars);

}  // namespace tavo::bot
