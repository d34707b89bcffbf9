/*
 * Checks the admin tag settings and turns them into the value the chat resource receives as JSON.
 * AdminTag::from_config starts from the defaults of the struct and overwrites only what the
 * settings give, so an absent key keeps its default. Text and colour can be refused, and the first
 * refusal ends the check with a one-line message. to_json then writes the finished tag together
 * with the named colours and the length limit that from_config worked with.
 */
#include "config/admin_tag.hpp"

#include <string_view>

#include "base/text.hpp"

namespace tavo {

namespace text = norv_net::text;

namespace {

struct NamedColour {
    std::string_view name;
    Rgb rgb;
};

// In the order the colour message lists them.
constexpr NamedColour kTagColours[] = {
    {"red", {230, 60, 60}},    {"orange", {255, 150, 50}}, {"yellow", {250, 220, 80}},
    {"green", {90, 210, 110}}, {"blue", {80, 150, 255}},   {"purple", {170, 110, 240}},
    {"pink", {245, 120, 200}}, {"white", {245, 245, 245}}, {"grey", {160, 160, 160}},
};

// Gives -1 for anything but a hex digit, which colour_of takes as a refusal.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts a name or "#rrggbb" in either letter case, with white space around it ignored. "#FF8000"
// is lowered to "#ff8000" and read pair by pair: ff is 15 * 16 + 15 = 255, 80 is 128 and 00 is 0.
std::optional<Rgb> colour_of(std::string_view written) {
    std::string name(text::trim_white_space(written));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "gray") name = "grey";
    for (const auto& row : kTagColours) {
        if (row.name == name) return row.rgb;
    }
    // The size is checked first, so the indexes below, at most 6, stay inside the text.
    if (name.size() != 7 || name[0] != '#') return std::nullopt;
    Rgb rgb;
    for (std::size_t i = 0; i < 3; ++i) {
        int high = hex_digit(name[1 + 2 * i]), low = hex_digit(name[2 + 2 * i]);
        if (high < 0 || low < 0) return std::nullopt;
        rgb[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return rgb;
}

bool fits_on_one_line(std::string_view text, std::size_t most) {
    if (text.empty() || text::char_count(text) > most) return false;
    // The walk visits each character to the end, so the flag has to stay false once a control
    // character, such as a line break, was seen.
    bool one_line = true;
    text::for_each_char(text,
                        [&one_line](char32_t c, std::string_view) { one_line = one_line && !text::is_control(c); });
    return one_line;
}

norv_net::proto::JsonValue rgb_json(const Rgb& rgb) {
    return norv_net::proto::JsonValue::Array{std::uint64_t{rgb[0]}, std::uint64_t{rgb[1]}, std::uint64_t{rgb[2]}};
}

}  // namespace

Result<AdminTag> AdminTag::from_config(const Config& config) {
    const AdminTagConfig& table = config.admin_tag;
    AdminTag tag;
    for (const auto& row : kTagColours)
        tag.colours.emplace(std::string(row.name), row.rgb);
    if (table.enabled) tag.enabled = *table.enabled;
    if (table.text) {
        std::string_view text = text::trim_white_space(*table.text);
        // The limit counts characters rather than bytes and applies after trimming, so a text of
        // blanks alone is refused as empty.
        if (!fits_on_one_line(text, tag.length)) {
            return Err{"[admin_tag] text: 1 to " + std::to_string(tag.length) + " characters, on one line"};
        }
        tag.text = std::string(text);
    }
    if (table.color) {
        auto rgb = colour_of(*table.color);
        if (!rgb) {
            std::string message = "[admin_tag] color: ";
            // Walks the array instead of tag.colours, because the map would list the names
            // alphabetically.
            for (std::size_t i = 0; i < std::size(kTagColours); ++i) {
                if (i > 0) message += ", ";
                message += kTagColours[i].name;
            }
            return Err{message + " or \"#rrggbb\", not \"" + *table.color + "\""};
        }
        tag.color = *rgb;
    }
    if (table.brackets) tag.brackets = *table.brackets;
    if (table.bold) tag.bold = *table.bold;
    return tag;
}

norv_net::proto::JsonValue AdminTag::to_json() const {
    using norv_net::proto::JsonValue;
    JsonValue::Object named;
    for (const auto& [name, rgb] : colours)
        named.emplace_back(name, rgb_json(rgb));
    return JsonValue::Object{
        {"enabled", enabled},
        {"text", text},
        {"color", rgb_json(color)},
        {"brackets", brackets},
        {"bold", bold},
        {"colours", std::move(named)},
        {"length", std::uint64_t{length}},
    };
}

}  // namespace tavo
