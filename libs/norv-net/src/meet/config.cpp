/*
 * Builds the introducer settings from two environment variables, or from the built-in STUN servers
 * when the pair is not complete.
 */
#include "meet/config.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "net/socket.hpp"

namespace norv_net::meet {

namespace {

// Set, valid UTF-8 and not empty.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    if (!text::is_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string_view introducer_key() { return TAVO_INTRODUCER_KEY; }

MeetConfig config() {
    MeetConfig out;
    auto stun = variable("TAVO_STUN");
    auto given = variable("TAVO_INTRODUCER");
    // A missing variable and one without a space both give npos, so the test below covers both.
    std::size_t blank = given ? given->find(' ') : std::string::npos;
    if (stun && blank != std::string::npos) {
        std::string_view rest = *stun;
        // "a:1,b:2" gives "a:1", then "b:2"; the last piece has no comma and ends the loop.
        for (;;) {
            std::size_t comma = rest.find(',');
            out.stun_servers.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        // Split at the first space; whatever follows it is the fingerprint.
        out.introducer.emplace(given->substr(0, blank), given->substr(blank + 1));
        out.test_mode = true;
        return out;
    }
    out.stun_servers = socket::built_in_stun_servers();
    return out;
}

}  // namespace norv_net::meet
