/*
 * Turns typed time and weather into world values, and a world into one status line for people.
 * Both sides agree that weather 0 means no weather is set: `parse_weather` gives it for "none",
 * and `world_status` shows it as each game's own.
 */
#include "config/world_text.hpp"

#include <charconv>
#include <cstdio>

#include "cli.hpp"
#include "base/text.hpp"
#include "weather/hash.hpp"

namespace tavo::main {

using norv_net::Err;
using norv_net::Result;

namespace {

// A decimal number of 0 to 255, an optional "+" before it.
bool read_u8(std::string_view text, std::uint8_t& out) {
    auto v = cli::parse_u64(text);
    // The range is checked before the cast, which would turn 256 into 0.
    if (!v || *v > 255) return false;
    out = static_cast<std::uint8_t>(*v);
    return true;
}

}  // namespace

// Splits at the first colon and writes to `world` only after every check, so a refused text leaves
// it unchanged. "300:00" fails as an hour, while "24:00" reads as two numbers and is then no time
// of day.
Result<void> parse_hh_mm(std::string_view text, norv_net::proto::World& world) {
    auto quoted = [&] { return "`" + std::string(text) + "`"; };
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Err{quoted() + " is not HH:MM"};
    std::uint8_t hour = 0, minute = 0;
    if (!read_u8(norv_net::text::trim_white_space(text.substr(0, colon)), hour)) return Err{quoted() + ": hour"};
    if (!read_u8(norv_net::text::trim_white_space(text.substr(colon + 1)), minute)) return Err{quoted() + ": minute"};
    if (hour > 23 || minute > 59) return Err{quoted() + " is no time of day"};
    world.hour = hour;
    world.minute = minute;
    world.second = 0;
    return {};
}

Result<std::uint32_t> parse_weather(std::string_view text) {
    std::string_view trimmed = norv_net::text::trim_white_space(text);
    if (trimmed.empty()) return Err{std::string("give a weather")};
    auto is_none = [](std::string_view t) {
        if (t.size() != 4) return false;
        for (std::size_t i = 0; i < 4; ++i) {
            // Folds ASCII capitals, so "NONE" matches too.
            char c = t[i] >= 'A' && t[i] <= 'Z' ? static_cast<char>(t[i] - 'A' + 'a') : t[i];
            if (c != "none"[i]) return false;
        }
        return true;
    };
    // Must come before the hash, or "none" would be taken as a weather name.
    if (is_none(trimmed)) return 0u;
    // Only a lower-case "0x" marks a number: "0X1A" is a name, as games hash it.
    if (trimmed.starts_with("0x")) {
        // The prefix is cut off because the base is passed: "0x1A" gives 26, and "0x100000000" is
        // one past the largest 32-bit value and refused.
        auto value = cli::parse_u64(trimmed.substr(2), 16);
        std::string why = !value                ? value.error()
                          : *value > UINT32_MAX ? std::string("number too large to fit in target type")
                                                : std::string();
        if (!why.empty()) return Err{std::string(trimmed) + ": " + why};
        return static_cast<std::uint32_t>(*value);
    }
    return weather::hash_of(trimmed);
}

}  // namespace tavo::main

namespace tavo::console {

namespace {

// The shortest decimal that reads back as the same double, never with an exponent.
std::string shortest_fixed(double x) {
    // Room for any finite double without an exponent: the largest takes 309 digits, and the
    // smallest, near 5e-324, takes 326 characters.
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace

std::string world_status(const norv_net::proto::World& world) {
    // Fits even two values of 255: "255:255" is seven characters and the ending null.
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02u:%02u", unsigned{world.hour}, unsigned{world.minute});
    std::string speed = world.ms_per_minute == 0 ? "stopped" : std::to_string(world.ms_per_minute) + " ms a minute";
    std::string weather = "each game's own";
    if (world.weather != 0) {
        // Eight hex digits and the ending null. A weather set by name shows as its hash, since the
        // name is not kept.
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(world.weather));
        weather = hex;
    }
    // Traffic and people that are not set show as 1.
    return std::string(clock) + " (" + speed + "), weather " + weather + ", ambient " + (world.ambient ? "on" : "off") +
           ", traffic " + shortest_fixed(world.traffic.value_or(1)) + ", people " +
           shortest_fixed(world.people.value_or(1));
}

}  // namespace tavo::console
