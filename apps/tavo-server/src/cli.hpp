#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// A small command-line parser: long options only, subcommands, positional
// arguments, value checks of the program's own, and the exact exit
// behaviour the host relies on (help on standard output and status 0, a
// usage error on standard error with the usage line and status 2).
namespace tavo::cli {

// Turns the text of a value into its typed value, or gives the reason it is refused.
using Check = std::function<norv_net::Result<std::any>(std::string_view)>;

// One value of a fixed-choice option, as help lists it.
struct Choice {
    std::string name;
    std::string help;
    bool hidden = false;  // accepted, but not listed
};

struct Option {
    enum class Takes { flag, value, optional_value };

    std::string id;         // the field it fills
    std::string long_name;  // without the two dashes
    Takes takes = Takes::flag;
    std::string value_name;
    std::string help;
    std::optional<std::string> default_text;  // checked like a given value
    std::string alone_value;                  // what an optional value stands for when none follows
    Check check;                              // none: the text as it is
    std::vector<Choice> choices;              // listed in help and in a refusal
    bool repeatable = false;
    bool hyphen_values = false;  // a following word that begins with "-" is its value
    std::vector<std::string> requires_ids;
    std::vector<std::string> conflicts_ids;
};

struct Positional {
    std::string id;
    std::string value_name;
    std::string help;
    bool required = true;
};

// What the parser knows of one command: its name, help, options, positionals and subcommands.
struct Definition {
    std::string name;
    std::string about;  // the line that help starts with, and the parent's list shows
    bool hidden = false;
    std::vector<Option> options;
    std::vector<Positional> positionals;
    std::vector<Definition> subcommands;

    Option& add(Option option);
};

// An option that takes no value; its long name is the id with "-" for "_".
Option flag(std::string id, std::string help);
// An option that takes a value, shown as the id in capitals.
Option value(std::string id, std::string help, std::optional<std::string> default_text = {}, Check check = {});
Definition command(std::string name, std::string about, std::vector<Positional> positionals = {});

// What a parse found, defaults included.
struct Matches {
    std::map<std::string, std::vector<std::any>> values;
    std::set<std::string> given;  // ids whose value came from the command line
    std::string subcommand;       // empty: none
    std::unique_ptr<Matches> subcommand_matches;

    bool was_given(const std::string& id) const { return given.count(id) > 0; }
    // The value of an id, or nothing when it has none.
    template <class T>
    std::optional<T> get(const std::string& id) const {
        auto found = values.find(id);
        if (found == values.end() || found->second.empty()) return std::nullopt;
        return std::any_cast<T>(found->second.back());
    }
    template <class T>
    std::vector<T> all(const std::string& id) const {
        std::vector<T> out;
        if (auto found = values.find(id); found != values.end()) {
            for (const auto& v : found->second)
                out.push_back(std::any_cast<T>(v));
        }
        return out;
    }
};

// The end of a parse that is not a match: the text to print and the exit status.
struct Exit {
    int status;  // 0 after help (standard output), 2 after an error (standard error)
    std::string text;
};

// Value checks for numbers, with the refusal texts of the standard parsers
// ("invalid digit found in string", "12 is not in 0..=10", ...).
norv_net::Result<std::uint64_t> parse_u64(std::string_view text, int radix = 10);
norv_net::Result<std::int64_t> parse_i64(std::string_view text);
// A decimal integer from `least` to `most`, as a T.
template <class T>
Check ranged(std::int64_t least, std::int64_t most) {
    return [least, most](std::string_view text) -> norv_net::Result<std::any> {
        auto v = parse_i64(text);
        if (!v) return norv_net::Err{v.error()};
        if (*v < least || *v > most) {
            return norv_net::Err{std::to_string(*v) + " is not in " + std::to_string(least) + ".." + "=" +
                                 std::to_string(most)};
        }
        return std::any(static_cast<T>(*v));
    };
}
// A decimal float with an optional sign and exponent, or a word for infinity or not-a-number.
norv_net::Result<double> parse_f64(std::string_view text);
Check u64_value();
// A 32-bit float: decimal, exponent form, and the words for infinity and not-a-number.
Check f32_value();

norv_net::Result<Matches, Exit> parse(const Definition& root, const std::vector<std::string>& args);

// A usage error of the subcommand at `path` (names below the root), as the parser prints it.
Exit usage_error(const Definition& root, const std::vector<std::string>& path, std::string_view message);

}  // namespace tavo::cli
