#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The few Unicode rules the settings side needs: texts that hosts and admins
// write are measured in characters and trimmed of Unicode white space.
namespace tavo::utf8 {

bool valid(std::string_view text);
// The character that starts at `at`, and moves `at` past it; nothing for a
// byte that starts no valid character (then `at` moves one byte).
std::optional<char32_t> next(std::string_view text, std::size_t& at);
// Characters (Unicode scalar values) in valid UTF-8 text.
std::size_t length(std::string_view text);
bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// The text without Unicode white space at both ends.
std::string_view trim(std::string_view text);
void append(std::string& out, char32_t c);

}  // namespace tavo::utf8
