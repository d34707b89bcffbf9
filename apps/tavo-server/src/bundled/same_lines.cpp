#include "bundled/same_lines.hpp"

namespace tavo::bundled {

namespace {

// Takes the next line off the front of the text, without its line end.
std::string_view next_line(std::string_view& text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

bool same_lines(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        if (next_line(a) != next_line(b)) return false;
    }
    return a.empty() && b.empty();
}

}  // namespace tavo::bundled
