#pragma once

// The console's commands found by their word. The run loop fills the table
// with the built-in commands and those of its services, and answers each line
// from it. The table belongs to the run loop: what the resources thread adds
// later comes to the run loop as a message and is added there.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::console {

// A console line split once: trimmed, its first word up to the first white
// space, and the rest after it, trimmed.
struct Line {
    std::string_view text;  // the whole line, trimmed
    std::string_view word;
    std::string_view rest;
    bool spaced = true;  // the word ends at a plain space or at the line's end
};
Line split(std::string_view line);

struct Reply {
    std::string text;
    bool with_time = true;  // a log line; false: the text and a line end
};

// How a command's word must end. The server's own commands take a word only
// before a plain space, so "time\t12:00" is no `time`; the run loop's take
// any white space after it.
enum class WordEnd { white_space, space };

// None: the line is not the command's after all (`restart` with a resource's
// folder after it) and goes on to the resources.
using Command = std::function<std::optional<Reply>(const Line&)>;

class CommandTable {
public:
    // False when the word has a command already, which keeps it.
    bool add(std::string word, Command command, WordEnd end = WordEnd::white_space);
    // None when no command takes the line. An empty line is taken, with nothing to print.
    std::optional<Reply> run(std::string_view line) const;

private:
    struct Entry {
        Command command;
        WordEnd end;
    };
    std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace tavo::console
