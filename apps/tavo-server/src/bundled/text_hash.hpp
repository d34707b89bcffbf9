#pragma once

#include <string>
#include <string_view>

namespace tavo::bundled {

// The SHA-256 of the text with every CR before an LF dropped, as 64 lower-case
// hex digits: a file whose line ends were turned into LF is the same text.
std::string text_hash(std::string_view bytes);

// Whether a line of `known` ("{path} {hash}") names this path with this hash.
bool known_hash(std::string_view known, std::string_view path, std::string_view hash);

}  // namespace tavo::bundled
