/*
 * Holds a two-question console dialogue and maps typed words to a `Who`. `ask` reads both lines
 * through `answer`, hands the first to `parse_choice` and the second to `listing_name`, and gives
 * up as soon as one can't be read. `describe` goes the other way, from a value to its words.
 */
#include "config/who.hpp"

#include <istream>
#include <ostream>

#include "base/text.hpp"

namespace tavo::who {

namespace text = norv_net::text;

const std::string_view kDefaultName = "my tavo server";

namespace {

constexpr std::size_t kNameChars = 48;

// Writes the prompt and reads the answer, trimmed. Nothing at the end of input
// or on a read error; bytes that are not UTF-8 count as a read error.
std::optional<std::string> answer(std::istream& in, std::ostream& out, std::string_view prompt) {
    // Flushed so that the prompt is out before the read blocks.
    out << prompt << std::flush;
    std::string line;
    // A blank line succeeds with an empty string, which `ask` takes as the default; only nothing
    // means the input is over.
    if (!std::getline(in, line) || !text::is_utf8(line)) return std::nullopt;
    return std::string(text::trim_white_space(line));
}

// Control characters go before the cut, so they use up none of the 48. The default name is
// returned as it is, neither filtered nor cut.
std::string listing_name(std::string_view typed, std::string_view default_name) {
    std::string kept;
    text::for_each_char(typed, [&](char32_t c, std::string_view bytes) {
        if (!text::is_control(c)) kept += bytes;
    });
    std::string name = text::first_chars(kept, kNameChars);
    return name.empty() ? std::string(default_name) : name;
}

}  // namespace

std::optional<Answers> ask(std::istream& in, std::ostream& out, std::string_view default_name) {
    out << "\nWho should be able to join your server?\n\n"
           "  1  home      - you, and people in your home\n"
           "  2  friends   - private: people you send an invite code to, not on the public list\n"
           "  3  everyone  - anyone: it goes on the public server list\n\n"
           "No tunnel is needed for any of them.\n\n";
    std::optional<Who> who;
    while (!who) {
        auto typed = answer(in, out, "1, 2 or 3 [1]: ");
        if (!typed) return std::nullopt;
        // An unknown word leaves `who` empty and the question is asked again; a blank answer is
        // home.
        who = typed->empty() ? Who::home : parse_choice(*typed);
    }
    auto typed = answer(in, out, "Its name [" + std::string(default_name) + "]: ");
    if (!typed) return std::nullopt;
    out << "\nSaved in server.toml. Type `who` in the server to change it.\n\n" << std::flush;
    return Answers{*who, listing_name(*typed, default_name)};
}

// An empty text is no choice here; the blank default belongs to `ask`. " Private " gives friends.
std::optional<Who> parse_choice(std::string_view typed) {
    std::string word = text::lower_ascii(text::trim_white_space(typed));
    if (word == "1" || word == "home") return Who::home;
    if (word == "2" || word == "friends" || word == "private") return Who::friends;
    if (word == "3" || word == "everyone") return Who::everyone;
    return std::nullopt;
}

Description describe(Who who) {
    switch (who) {
        case Who::home:
            return {"home", "People on this PC and in this home", {}};
        case Who::friends:
            return {"friends", "People given the invite code: private, not on the public list", {"private"}};
        case Who::everyone:
            return {"everyone", "Anyone: on the public server list", {}};
    }
    // Reached only by a value outside the enum.
    return {};
}

}  // namespace tavo::who
