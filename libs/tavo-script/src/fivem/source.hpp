#pragma once

// FiveM's Lua differs from what the host compiles in a few forms: a
// backquoted word is a compile-time hash of a game name, locals may carry
// `<const>` and `<close>`, and files often begin with a byte-order mark. One
// pass rewrites exactly these and copies every other byte, so line numbers
// in error messages stay those of the file. On the way it collects the names
// a script calls and defines, so the server can say which functions it lacks.
// Plain text: nothing here knows a Lua state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::fivem {

struct PreparedSource {
    // Valid UTF-8: an invalid sequence is written as U+FFFD.
    std::string text;
    // In order of appearance, repeats kept.
    std::vector<std::string> called;
    std::vector<std::string> defined;

    bool operator==(const PreparedSource&) const = default;
};

PreparedSource prepare_source(std::string_view text);

// Just past the first "]", `level` times "=", "]" at or after `from`; the text's end when there is none.
std::size_t long_bracket_end(std::string_view text, std::size_t from, std::size_t level);

// norv_net::name_hash of the text, an invalid UTF-8 sequence counted as
// U+FFFD's bytes, read as a signed number.
std::int32_t joaat(std::string_view text);

}  // namespace tavo::fivem
