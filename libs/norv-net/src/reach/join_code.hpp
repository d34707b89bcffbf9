#pragma once

// Join codes: the short public name of a server, made from its certificate
// fingerprint, that a host reads out and a player types ("tavo-04hm-asw9-nf6y").

#include <optional>
#include <string>
#include <string_view>

namespace norv_net::meet {

// The code of a fingerprint: the top 60 bits of its first 16 hex digits (0
// when they are missing or not hex).
std::string join_code(std::string_view fingerprint);
// The canonical code of a typed one (any case, blanks, dashes or underscores
// between, i and l for 1, o for 0), or nothing when it is no join code.
std::optional<std::string> parse_join_code(std::string_view typed);
// Whether the wanted text names the server of this key: the key itself in any
// case, or its join code.
bool code_matches(std::string_view wanted, std::string_view key);

}  // namespace norv_net::meet
