/*
 * Matches a path against a pattern on two levels with one matcher. glob() cuts both texts at "/"
 * and matches the lists of segments, where "**" takes any run of them; any other pair of segments
 * goes to segment_match, which runs the same matcher over characters with "*" as the wildcard.
 */
#include "fivem/glob.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace tavo::fivem {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Empty text gives one empty segment, and "a//b" gives "a", "" and "b". The views point into the
// caller's text.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        std::size_t slash = text.find('/');
        out.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        text.remove_prefix(slash + 1);
    }
}

// The greedy match with one way back, to just after the last wildcard: enough
// when the wildcard takes any run and every other item takes exactly one.
// Serves both levels: "*" over characters, "**" over folders.
template <class Item, class IsWild, class Same>
bool wildcard_match(std::span<const Item> pattern, std::span<const Item> items, IsWild is_wild, Same same) {
    std::size_t p = 0, i = 0;
    std::size_t back_p = std::string_view::npos, back_i = 0;
    while (i < items.size()) {
        if (p < pattern.size() && is_wild(pattern[p])) {
            // A wildcard takes nothing at first and replaces the earlier way back.
            back_p = ++p;
            back_i = i;
        } else if (p < pattern.size() && same(pattern[p], items[i])) {
            ++p;
            ++i;
        } else if (back_p != std::string_view::npos) {
            // The wildcard takes one more item and the rest is tried again: "*ab" on "aab" fails
            // at the second "a", returns, and matches from there.
            p = back_p;
            i = ++back_i;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && is_wild(pattern[p]))
        ++p;
    return p == pattern.size();
}

bool segment_match(std::string_view pattern, std::string_view name) {
    return wildcard_match<char>(
        pattern, name, [](char c) { return c == '*'; }, [](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

bool glob(std::string_view pattern, std::string_view path) {
    if (pattern.size() > kMaxPatternBytes ||
        static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '*')) > kMaxPatternStars)
        return false;
    std::vector<std::string_view> wanted = segments(pattern);
    std::vector<std::string_view> names = segments(path);
    return wildcard_match<std::string_view>(
        wanted, names, [](std::string_view s) { return s == "**"; }, segment_match);
}

}  // namespace tavo::fivem
