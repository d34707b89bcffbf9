/*
 * Checks how the [admin_tag] settings become an AdminTag: which texts and colours are accepted,
 * the exact message for the rest, and the JSON made from the result. Both tests fill a Config and
 * pass it to AdminTag::from_config; the second then writes to_json out as text. The expected
 * strings are exact, so a change to a colour value, a message or the order of JSON keys shows up
 * here.
 */
#include <gtest/gtest.h>

#include "config/admin_tag.hpp"
#include "proto/json_write.hpp"

namespace tavo {
namespace {

// Stops before the refused value; each case adds it in quotes, just as it was typed. " Nope "
// keeps its spaces there, although spaces around an accepted colour are ignored.
const std::string kColourMessage =
    "[admin_tag] color: red, orange, yellow, green, blue, purple, pink, white, grey or \"#rrggbb\", not ";
const std::string kTextMessage = "[admin_tag] text: 1 to 16 characters, on one line";

TEST(AdminTag, FromConfigChecksTextThenColour) {
    struct Case {
        // White space at the ends is dropped, the wide space U+3000 included, but a tab or line
        // break inside is refused. The limit counts characters, not bytes: é takes two bytes in
        // UTF-8, and sixteen of them pass.
        std::optional<std::string> text;
        // Names match in any letter case, and "gray" equals "grey". A hex colour needs the # and
        // six hex digits, so "#+0b1c2" is refused for its sign.
        std::optional<std::string> color;
        std::string want_text;  // when accepted
        Rgb want_color;
        // Empty marks an accepted case. Where text and colour are both bad, as in "" with "nope",
        // the text's message is the one expected.
        std::string error;  // or the message
    } cases[] = {
        {std::nullopt, std::nullopt, "Admin", {230, 60, 60}, ""},
        {" \tDev\u3000", std::nullopt, "Dev", {230, 60, 60}, ""},
        {"Head Admin", std::nullopt, "Head Admin", {230, 60, 60}, ""},
        {"éééééééééééééééé", std::nullopt, "éééééééééééééééé", {230, 60, 60}, ""},
        {"aaaaaaaaaaaaaaaaa", std::nullopt, "", {}, kTextMessage},
        {"", std::nullopt, "", {}, kTextMessage},
        {"   ", std::nullopt, "", {}, kTextMessage},
        {"a\tb", std::nullopt, "", {}, kTextMessage},
        {"a\nb", std::nullopt, "", {}, kTextMessage},
        {"a\u0085b", std::nullopt, "", {}, kTextMessage},
        {"", "nope", "", {}, kTextMessage},
        {std::nullopt, " GRAY ", "Admin", {160, 160, 160}, ""},
        {std::nullopt, "Grey", "Admin", {160, 160, 160}, ""},
        {std::nullopt, "purple", "Admin", {170, 110, 240}, ""},
        {std::nullopt, "#A0B1C2", "Admin", {0xa0, 0xb1, 0xc2}, ""},
        {std::nullopt, " #a0b1c2 ", "Admin", {0xa0, 0xb1, 0xc2}, ""},
        {std::nullopt, "a0b1c2", "", {}, kColourMessage + "\"a0b1c2\""},
        {std::nullopt, "#a0b1c", "", {}, kColourMessage + "\"#a0b1c\""},
        {std::nullopt, "#a0b1cg", "", {}, kColourMessage + "\"#a0b1cg\""},
        {std::nullopt, "#+0b1c2", "", {}, kColourMessage + "\"#+0b1c2\""},
        {std::nullopt, "greyy", "", {}, kColourMessage + "\"greyy\""},
        {std::nullopt, " Nope ", "", {}, kColourMessage + "\" Nope \""},
        {std::nullopt, "", "", {}, kColourMessage + "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)") + " / " + c.color.value_or("(none)"));
        Config config;
        config.admin_tag.text = c.text;
        config.admin_tag.color = c.color;
        auto tag = AdminTag::from_config(config);
        if (c.error.empty()) {
            ASSERT_TRUE(tag.ok()) << tag.error();
            EXPECT_EQ(tag->text, c.want_text);
            EXPECT_EQ(tag->color, c.want_color);
        } else {
            ASSERT_FALSE(tag.ok());
            EXPECT_EQ(tag.error(), c.error);
        }
    }
}

std::string json_text(const norv_net::proto::JsonValue& value) {
    norv_net::proto::JsonWriter w;
    w.value(value);
    return std::move(w).take();
}

TEST(AdminTag, JsonOfTheDefaultsAndOfAGivenTable) {
    auto defaults = AdminTag::from_config(Config{});
    ASSERT_TRUE(defaults.ok());
    // Shared by both expected texts, since the list of named colours does not depend on the
    // settings.
    const std::string colours =
        "\"colours\":{\"blue\":[80,150,255],\"green\":[90,210,110],\"grey\":[160,160,160],\"orange\":[255,150,50],"
        "\"pink\":[245,120,200],\"purple\":[170,110,240],\"red\":[230,60,60],\"white\":[245,245,245],\"yellow\":[250,"
        "220,80]}";
    EXPECT_EQ(json_text(defaults->to_json()),
              "{\"enabled\":true,\"text\":\"Admin\",\"color\":[230,60,60],\"brackets\":true,"
              "\"bold\":false," +
                  colours + ",\"length\":16}");
    Config config;
    // Filled by position: enabled, text, color, brackets, bold. Each differs from its default, so
    // a setting that was ignored would show; the quotes in the text also test JSON escaping.
    config.admin_tag = {false, "Ann \"A\"", "#010203", false, true};
    auto tag = AdminTag::from_config(config);
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(json_text(tag->to_json()),
              "{\"enabled\":false,\"text\":\"Ann \\\"A\\\"\",\"color\":[1,2,3],\"brackets\":false,"
              "\"bold\":true," +
                  colours + ",\"length\":16}");
}

}  // namespace
}  // namespace tavo
