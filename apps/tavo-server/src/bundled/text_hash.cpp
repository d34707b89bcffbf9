/*
 * Hashes a default file's text independently of CRLF or LF line ends, and looks a path and hash up
 * in the list of known versions.
 */
#include "bundled/text_hash.hpp"

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "security/sha256.hpp"

namespace tavo::bundled {

std::string text_hash(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) end = bytes.size();
        text.append(bytes.substr(at, end - at));
        // For "a\r\nb" the first run is "a" and the next "\nb", so only the CR is lost; a CR
        // without an LF stays. After the last run `at` is one past the size, which ends the loop.
        at = end + 1;  // past the CR: the LF starts the next run
    }
    return norv_net::update::sha256_hex(norv_net::bytes_of(text));
}

bool known_hash(std::string_view known, std::string_view path, std::string_view hash) {
    while (!known.empty()) {
        std::size_t end = known.find('\n');
        std::string_view line = known.substr(0, end);
        known.remove_prefix(end == std::string_view::npos ? known.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t blank = line.find(' ');
        // A line without a blank, such as an empty one, is skipped, not taken as the end.
        if (blank == std::string_view::npos) continue;
        if (line.substr(0, blank) == path && norv_net::text::trim_white_space(line.substr(blank + 1)) == hash)
            return true;
    }
    return false;
}

}  // namespace tavo::bundled
