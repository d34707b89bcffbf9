#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts that players and admins supply are measured in characters (Unicode
// scalar values), never bytes, so a cut never splits a character.
namespace norv_net::text {

// Calls f(code_point, bytes) for each character of UTF-8 text; a byte that
// does not start a well-formed sequence stands alone as U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& f);

// Every character except the C0 and C1 controls, U+2028 to U+202E and
// U+2066 to U+2069, cut after n kept characters.
std::string clean_text(std::string_view text, std::size_t n);
// Only ASCII letters, digits, blank, "-" and "_", cut after n kept characters.
std::string name_chars(std::string_view text, std::size_t n);
// Trimmed of white space, without control characters, cut after n characters.
std::string sanitize_limited(std::string_view text, std::size_t n);
// The first n characters, or the whole text when it is shorter.
std::string first_chars(std::string_view text, std::size_t n);
std::size_t char_count(std::string_view text);
// Whether the bytes are well-formed UTF-8 throughout.
bool is_utf8(std::string_view text);
// The text with each byte that does not start a well-formed sequence written
// as U+FFFD; well-formed UTF-8 comes back as it is.
std::string repair_utf8(std::string_view text);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// Text from outside (a peer, a file, the system) as it may stand in a log
// line or an error text: control characters, the line and bidirectional
// controls and bytes that are not UTF-8 are written as escapes (\n, \t, \r,
// \0, \u{1b}, \u{2028}, \x{ff}), a backslash as \\, and after `max_chars`
// characters the text is cut, the cut marked with "…". With `quoted` a double
// quote is escaped too, for text shown between double quotes.
void append_outside(std::string& out, std::string_view text, std::size_t max_chars = 200, bool quoted = false);
std::string outside(std::string_view text, std::size_t max_chars = 200);

// Unicode White_Space.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// A to Z as a to z; every other byte as it is.
std::string lower_ascii(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// ---

namespace detail {
// Decodes one character at the start of text; returns its length in bytes (at least 1).
std::size_t decode(std::string_view text, char32_t& c);
}  // namespace detail

template <class F>
void for_each_char(std::string_view text, F&& f) {
    while (!text.empty()) {
        char32_t c;
        std::size_t len = detail::decode(text, c);
        f(c, text.substr(0, len));
        text.remove_prefix(len);
    }
}

}  // namespace norv_net::text
