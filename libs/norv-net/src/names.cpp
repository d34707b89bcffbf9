/*
 * Screens names against compiled-in word lists and the owner's own list, and validates the welcome
 * line. For the built-in lists, check splits a name into folded words, tests each word alone, then
 * tests neighbouring pairs for compounds and swapped beginnings. The owner's words take a separate
 * path: check_names_file stores them through fold_listed_word and has_listed_word looks them up
 * through the same fold, so the two must stay in step. collect cleans each candidate and returns
 * the first that passes both filters.
 */
#include "names.hpp"

#include <unicode/uchar.h>

#include <array>

#include "text.hpp"

namespace norv_net::names {

// Compiled in from names_words.txt.
extern const std::string_view kWordLists;

// The lists are parsed on the first call and kept for the life of the program, so later calls
// return the same object. Words before the first section header are dropped. Lines are compared
// and stored untrimmed, and an unknown header would be stored as a word of the current section, so
// a new section needs its own branch here.
const WordLists& word_lists() {
    static const WordLists parsed = [] {
        WordLists out;
        std::vector<std::string>* into = nullptr;
        std::string_view rest = kWordLists;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.empty() || line[0] == '#') continue;
            if (line == "[SHORT_WORDS]") {
                into = &out.short_words;
            } else if (line == "[BANNED_ROOTS]") {
                into = &out.banned_roots;
            } else if (line == "[COMPOUNDS]") {
                into = &out.compounds;
            } else if (line == "[LEADING_EXCEPTIONS]") {
                into = &out.leading_exceptions;
            } else if (line == "[EXCEPTIONS]") {
                into = &out.exceptions;
            } else if (into) {
                into->emplace_back(line);
            }
        }
        return out;
    }();
    return parsed;
}

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Squeezing a short root would make it match ordinary words, so only roots
// without a run, or whose squeezed form is still long, are looked for squeezed.
bool squeezed_counts(std::string_view root, const std::string& squeezed) {
    // For example, "balloon" squeezes to "balon", which has five letters and counts, while "moon"
    // squeezes to "mon" and is looked for as written only.
    return squeezed == root || squeezed.size() >= 5;
}

// Puts one blank in place of each match and goes on after it, so "xclassyclassz" without "class"
// becomes "x y z". The part must not be empty, or the search would never move forward; the list
// parser ensures this by skipping empty lines.
void replace_all(std::string& text, std::string_view part) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(part, at)) != std::string::npos; at = found + part.size()) {
        out.append(text, at, found - at);
        out += ' ';
    }
    out.append(text, at);
    text = std::move(out);
}

// Removes at most one leading exception, the first in list order that fits, so a longer entry must
// stand before a shorter one that begins it. The other exceptions are then blanked wherever they
// occur. Both spellings of each exception are tried because callers pass squeezed words too.
std::string strip_exceptions(std::string_view word) {
    std::string t(word);
    for (const std::string& e : word_lists().leading_exceptions) {
        if (t.starts_with(e)) {
            t.erase(0, e.size());
            break;
        }
        std::string squeezed = squeeze(e);
        if (t.starts_with(squeezed)) {
            t.erase(0, squeezed.size());
            break;
        }
    }
    // The blank keeps a root from being found across the place where the exception stood.
    for (const std::string& e : word_lists().exceptions) {
        replace_all(t, e);
        replace_all(t, squeeze(e));
    }
    return t;
}

// Searches two views of the word, as folded and squeezed, each with its exceptions taken out first
// so that a harmless word containing a root is not caught. A root may stand anywhere in what
// remains.
bool has_banned_root(std::string_view word) {
    std::string as_written = strip_exceptions(word);
    std::string squeezed = strip_exceptions(squeeze(word));
    for (const auto* list : {&word_lists().banned_roots, &word_lists().compounds}) {
        for (const std::string& p : *list) {
            if (contains(as_written, p)) return true;
            std::string p_squeezed = squeeze(p);
            if (squeezed_counts(p, p_squeezed) && contains(squeezed, p_squeezed)) return true;
        }
    }
    return false;
}

// Short words must match the whole word, because inside longer words they would turn up by chance.
// With "cat" listed, "cats" and "caat" match but "catnip" does not. An entry that has a doubled
// letter itself is not compared squeezed.
bool is_short_word(std::string_view word) {
    std::string squeezed = squeeze(word);
    for (const std::string& s : word_lists().short_words) {
        if (word == s || word == s + "s") return true;
        if (squeeze(s) == s && squeezed == s) return true;
    }
    return false;
}

// Compares whole words with the roots, allowing a plural s. swapped_root uses it on the words it
// rebuilds, where a search inside the word would be too broad.
bool exact_words(std::string_view word) {
    std::string squeezed = squeeze(word);
    for (const std::string& r : word_lists().banned_roots) {
        if (word == r || word == r + "s") return true;
        std::string r_squeezed = squeeze(r);
        if (squeezed_counts(r, r_squeezed) && squeezed == r_squeezed) return true;
    }
    return false;
}

// Counts y as a vowel and expects lower case, which the folded words already are.
std::optional<std::size_t> first_vowel(std::string_view word) {
    std::size_t at = word.find_first_of("aeiouy");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// A compound split over two words counts only when it starts with the first word.
bool split_compound(std::string_view x, std::string_view y) {
    for (auto [p, q] : {std::pair<std::string, std::string>(x, y), {squeeze(x), squeeze(y)}}) {
        std::string joined = p + q;
        for (const std::string& c : word_lists().compounds) {
            // With "snowball" listed, "snow" and "balls" join to "snowballs" and match, since 4 is
            // less than 8. A compound that already fits inside the first word is left to
            // has_banned_root.
            if (p.size() < c.size() && joined.starts_with(c)) return true;
        }
    }
    return false;
}

// Initial letters, or leading consonants, swapped between two words.
bool swapped_root(std::string_view x, std::string_view y) {
    // The leading part is at least one letter, and the whole word when it has no vowel: 2 for
    // "trail", 1 for "apple", 3 for "hmm".
    auto lead = [](std::string_view w) { return std::max<std::size_t>(1, first_vowel(w).value_or(w.size())); };
    const std::array<std::pair<std::size_t, std::size_t>, 2> cuts{{{1, 1}, {lead(x), lead(y)}}};
    for (auto [cx, cy] : cuts) {
        if (cx > x.size() || cy > y.size()) continue;
        if (x.substr(0, cx) == y.substr(0, cy)) continue;
        // With the cut after the leading consonants, "trail" and "snack" become "snail" and
        // "track"; with the cut after one letter, "jelly" and "beans" become "belly" and "jeans".
        std::string first = std::string(y.substr(0, cy)) + std::string(x.substr(cx));
        std::string second = std::string(x.substr(0, cx)) + std::string(y.substr(cy));
        if (exact_words(first) || exact_words(second)) return true;
    }
    return false;
}

// Uses the Unicode properties rather than ASCII ranges, so has_listed_word keeps letters and
// digits of other scripts inside a word.
bool is_alphanumeric(char32_t c) {
    auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Matches control characters, line and paragraph separators, and the marks that change text
// direction, any of which could break the single line or reorder what is shown.
bool breaks_welcome(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Accepts ASCII letters and digits only, so the size in bytes is also the number of characters.
bool is_listed_word_form(std::string_view word) {
    if (word.empty() || word.size() > 32) return false;
    for (char c : word) {
        if (!is_lower(c) && !is_upper(c) && !is_digit(c)) return false;
    }
    return true;
}

}  // namespace

// Characters with no case here are dropped, including 2 and 6 and everything outside ASCII, so the
// result can be empty. "L33t" becomes "leet".
std::string fold_char(std::string_view text) {
    std::string out;
    text::for_each_char(text, [&](char32_t c, std::string_view) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        switch (c) {
        case '0':
            out += 'o';
            break;
        case '1':
        case '!':
        case '|':
            out += 'i';
            break;
        case '3':
            out += 'e';
            break;
        case '4':
        case '@':
            out += 'a';
            break;
        case '5':
        case '$':
            out += 's';
            break;
        case '7':
        case '+':
            out += 't';
            break;
        case '8':
            out += 'b';
            break;
        case '9':
            out += 'g';
            break;
        default:
            if (c >= 'a' && c <= 'z') out += static_cast<char>(c);
        }
    });
    return out;
}

// Compares whole characters rather than bytes, so a repeated multi-byte character collapses
// without being cut. Case matters: "Aa" stays as it is.
std::string squeeze(std::string_view text) {
    std::string out;
    std::string_view previous;
    text::for_each_char(text, [&](char32_t, std::string_view bytes) {
        if (bytes != previous) out += bytes;
        previous = bytes;
    });
    return out;
}

std::string fold_listed_word(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Each digit is followed by its letter. The is_digit test below is needed because the
        // letters are in the string too: without it an "o" would be found and turned into "1".
        // "C00L" becomes "cool" and then "col".
        static constexpr std::string_view kDigits = "0o1i3e4a5s7t8b9g";
        if (is_upper(c)) {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (std::size_t at = kDigits.find(c); is_digit(c) && at != std::string_view::npos) {
            out += kDigits[at + 1];
        } else {
            out += c;
        }
    }
    return squeeze(out);
}

// Letters are collected with their case intact, since the camel-case test needs it, and folded
// when the word ends. "BigDog" gives "big" and "dog", while "HTTPServer" stays one word because no
// lower-case letter stands before the S.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    bool after_single = false;
    auto end_word = [&] {
        if (current.empty()) return;
        std::string folded = fold_char(current);
        current.clear();
        if (folded.empty()) return;
        // Spelled-out names are put back together: "b a d" gives "b", then "ba", then "bad". The
        // flag stays set while single letters follow, and a longer word clears it.
        if (folded.size() == 1 && after_single && !words.empty()) {
            words.back() += folded;
            return;
        }
        after_single = folded.size() == 1;
        words.push_back(std::move(folded));
    };
    for (char c : text) {
        if (is_lower(c) || is_upper(c) || is_digit(c)) {
            if (is_upper(c) && !current.empty() && is_lower(current.back())) end_word();
            current += c;
        } else {
            // Bytes of non-ASCII characters end a word like any other separator.
            end_word();
        }
    }
    end_word();
    return words;
}

bool check(std::string_view text) {
    std::vector<std::string> words = split_words(text);
    for (const std::string& w : words) {
        if (has_banned_root(w) || is_short_word(w)) return true;
    }
    // Pairs are tried after every word has passed alone; a name of fewer than two words skips this
    // loop.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (split_compound(words[i - 1], words[i]) || swapped_root(words[i - 1], words[i])) return true;
    }
    return false;
}

// Looks up whole runs of letters and digits, not parts of them, and does not split camel case:
// "CoolDog" is looked up as "coldog".
bool has_listed_word(const NameRules& rules, std::string_view text) {
    if (rules.words.empty()) return false;
    std::string run;
    bool found = false;
    auto end_run = [&] {
        if (!run.empty() && rules.words.contains(fold_listed_word(run))) found = true;
        run.clear();
    };
    text::for_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (is_alphanumeric(c)) {
            run += bytes;
        } else {
            end_run();
        }
    });
    // A run that reaches the end of the text has no separator after it, so it is looked up here.
    end_run();
    return found;
}

Result<NameRules> check_names_file(std::string_view welcome, std::string_view names_text, bool filter) {
    NameRules rules;
    rules.filter = filter;
    if (filter) {
        static constexpr std::string_view kBom = "\xEF\xBB\xBF";
        while (names_text.starts_with(kBom))
            names_text.remove_prefix(kBom.size());
        while (!names_text.empty()) {
            std::size_t end = names_text.find('\n');
            std::string_view line = names_text.substr(0, end);
            names_text.remove_prefix(end == std::string_view::npos ? names_text.size() : end + 1);
            if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            // A # starts a comment anywhere in the line, so "cat # pet" leaves "cat", and a line
            // holding nothing but a comment is skipped.
            line = text::trim_white_space(line.substr(0, line.find('#')));
            if (line.empty()) continue;
            // One bad line refuses the whole file instead of being passed over.
            if (!is_listed_word_form(line)) {
                return Err{std::string("Use one word of up to 32 letters or digits per line in names.txt.")};
            }
            rules.words.insert(fold_listed_word(line));
        }
    }
    bool broken = false;
    // The welcome line is checked before it is trimmed, so a newline at its end is refused and
    // outer blanks count toward the 160 characters.
    text::for_each_char(welcome, [&](char32_t c, std::string_view) { broken = broken || breaks_welcome(c); });
    if (broken || text::char_count(welcome) > 160) {
        return Err{std::string("welcome must be one line of up to 160 characters.")};
    }
    rules.welcome = std::string(text::trim_white_space(welcome));
    return rules;
}

// Missing candidates are skipped, and nothing is returned when no candidate passes. The filters
// see the name after control characters are removed and it is cut to 32 characters, which is
// exactly the text returned.
std::optional<std::string> collect(std::span<const std::optional<std::string>> candidates, const NameRules& rules) {
    for (const std::optional<std::string>& candidate : candidates) {
        if (!candidate) continue;
        std::string kept;
        text::for_each_char(text::trim_white_space(*candidate), [&](char32_t c, std::string_view) {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
            text::append_utf8(kept, c);
        });
        // Cutting at 32 characters can leave a blank at the end, hence the second trim.
        std::string name(text::trim_white_space_end(text::first_chars(kept, 32)));
        if (name.empty() || check(name) || has_listed_word(rules, name)) continue;
        return name;
    }
    return std::nullopt;
}

}  // namespace norv_net::names
