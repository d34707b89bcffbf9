/*
 * Turns optional texts, an id and a run time into values for the bot's crowd and car, keeping no
 * state between calls, so the same inputs give the same result.
 */
#include "bot/population.hpp"

#include <algorithm>
#include <cmath>

#include "bot/path.hpp"
#include "cli.hpp"

namespace tavo::bot {

norv_net::Result<std::uint64_t> people_model(std::optional<std::string_view> env, std::uint64_t model) {
    // Text that is set but empty still goes to the parser; only an unset variable falls back.
    if (!env) return model != 0 ? model : kDefaultPeopleModel;
    std::string_view text = *env;
    if (text.starts_with("0x")) text.remove_prefix(2);
    if (text.starts_with("0X")) text.remove_prefix(2);
    return cli::parse_u64(text, 16);
}

std::optional<std::array<float, 3>> car_aim(float t, std::optional<std::string_view> damage,
                                            std::optional<std::string_view> steer) {
    std::optional<std::array<float, 3>> aim;
    // With damage 10 the first triple lasts through t = 10, the second through 20, the third from
    // then on.
    if (auto d = damage ? bot_path::read_f32(*damage) : std::nullopt) {
        if (t <= *d)
            aim = {1.0f, 0.0f, 65536.0f};
        else if (t <= 2 * *d)
            aim = {0.6f, 0.0f, 65795.0f};
        else
            aim = {0.6f, 0.0f, 82179.0f};
    }
    // Steering comes second, so it replaces the damage triple when both texts read.
    if (auto s = steer ? bot_path::read_f32(*steer) : std::nullopt) {
        float limited = std::isnan(*s) ? 0.0f : std::clamp(*s, -1.0f, 1.0f);
        auto r = static_cast<std::int32_t>(std::round(127 * limited));
        // Steer 0.5 gives round(63.5) = 64, so 2 * 64 + 257 = 385; the clamp keeps this within
        // 3..511.
        aim = {1.0f, static_cast<float>(2 * r + 257), 65536.0f};
    }
    return aim;
}

norv_net::proto::StateFields pedestrian_state(std::uint32_t id, std::uint64_t model, std::array<float, 3> centre,
                                              float t, bool cars) {
    const float m = static_cast<float>(id);
    const float a = m + 0.2f * t;
    // Radii run from 4 to 23: id 23 gets 3 + 4 = 7.
    const float radius = static_cast<float>(id % 20) + 4;
    norv_net::proto::StateFields s;
    s.pos = {centre[0] + radius * std::cos(a), centre[1] + radius * std::sin(a), centre[2]};
    s.heading = std::fmod(a * 57.29578f, 360.0f);
    s.long_b = model;
    s.vital = 200;
    s.seat = -128;
    if (cars) {
        s.flags = 0x1018;
        s.vehicle_key = kCarModel;
        s.seat = -1;
        s.scalar_a = 0.2f * radius;
        // The derivative of the position above, with length 0.2 * radius, matching scalar_a.
        s.vector_a = {-0.2f * radius * std::sin(a), 0.2f * radius * std::cos(a), 0};
    } else {
        s.flags = 0x0001;
        s.scalar_a = 1.2f;
    }
    return s;
}

}  // namespace tavo::bot
