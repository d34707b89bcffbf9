#pragma once

// How the resources thread reads a command line and a console line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::resources {

struct CommandWords {
    // The first word, lower-cased in full Unicode.
    std::string name;
    std::vector<std::string> args;
    // The line trimmed, without its leading slashes, as the command receives it.
    std::string line;
};

// Trimmed, every leading '/' removed, split at runs of Unicode white space;
// nothing when no word is left.
std::optional<CommandWords> command_words(std::string_view line);

// Full Unicode lower-casing, in no particular language.
std::string unicode_lower(std::string_view text);

// A console line: the word before the first blank (U+0020) and the trimmed rest.
struct ConsoleWords {
    std::string_view word;
    std::string_view rest;
};
ConsoleWords console_words(std::string_view line);

}  // namespace tavo::resources
