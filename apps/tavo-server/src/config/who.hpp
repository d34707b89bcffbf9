#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.hpp"

// The who choice: the wizard's questions, and the answer words that the
// wizard, the console's `who` and the command line share.
namespace tavo::who {

// The name the server is listed under when the host gives none.
extern const std::string_view kDefaultName;

struct Answers {
    Who who = Who::home;
    std::string name;
    bool operator==(const Answers&) const = default;
};

// Asks who may join and the listing name. Nothing when the input ended or
// failed at a question: the host closed the window, so nothing is saved.
std::optional<Answers> ask(std::istream& in, std::ostream& out, std::string_view default_name);

// "1"/"home", "2"/"friends"/"private", "3"/"everyone", blanks and case aside.
std::optional<Who> parse_choice(std::string_view text);

// A value as the command line's help lists it.
struct Description {
    std::string_view name;
    std::string_view help;
    std::vector<std::string_view> aliases;
};
Description describe(Who who);

}  // namespace tavo::who
