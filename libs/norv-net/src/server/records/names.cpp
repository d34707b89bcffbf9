/*
 * Screens player names and keeps the registry of character names. `check` splits a name into words
 * folded to a to z and compares them with built-in lists, while has_listed_word uses another fold
 * for the owner's words. The registry is loaded and rewritten by registry_load, changed in memory
 * by `claim`, and saved by writing the copy that `unsaved` returns. Copies share one
 * RegistryWriter, whose count of written changes tells which copy is newer. `claim` and `unsaved`
 * take no lock themselves, so the caller must hold the state lock around them.
 */
#include "server/records/names.hpp"

#include <unicode/uchar.h>

#include <array>

#include "base/files.hpp"
#include "proto/json_read.hpp"
#include "proto/read.hpp"
#include "server/records/record_list.hpp"
#include "base/text.hpp"

namespace norv_net::names {

// Compiled in from names_words.txt.
extern const std::string_view kWordLists;

// Parsed on the first call and kept until the program ends, so references into the lists stay
// valid. The language makes this initialisation happen once even when threads race. Lines before
// the first heading are dropped, because `into` is still null.
const WordLists& word_lists() {
    static const WordLists parsed = [] {
        WordLists out;
        std::vector<std::string>* into = nullptr;
        std::string_view rest = kWordLists;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // A last line without a newline gives npos: substr has then taken all that is left,
            // and removing the whole rest ends the loop.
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
    // For example, "moon" squeezes to the three letters "mon" and is not looked for in that form,
    // while "balloon" squeezes to the five letters "balon" and is.
    return squeezed == root || squeezed.size() >= 5;
}

// `part` must not be empty, or the search would never advance. The word lists meet this because
// empty lines are skipped when they are parsed.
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

// Cuts at most one leading exception, the first in list order that fits, and then blanks the
// general exceptions wherever they stand. Each is tried as listed and squeezed, because
// has_banned_root passes the word in both forms.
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

// Searches for roots and compounds anywhere inside the word, once as written and once with repeats
// collapsed. Exceptions are removed from each form before the search, so a root that occurs only
// within an exception does not count.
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

// Matches the whole word only, with an optional plural "s". A listed "hat" also catches "haaat",
// but a listed "moo" does not catch "mo", because the squeezed comparison is limited to entries
// without a repeated letter.
bool is_short_word(std::string_view word) {
    std::string squeezed = squeeze(word);
    for (const std::string& s : word_lists().short_words) {
        if (word == s || word == s + "s") return true;
        if (squeeze(s) == s && squeezed == s) return true;
    }
    return false;
}

// Unlike has_banned_root, this compares the whole word and leaves out compounds and exceptions.
// swapped_root uses it on the words it builds.
bool exact_words(std::string_view word) {
    std::string squeezed = squeeze(word);
    for (const std::string& r : word_lists().banned_roots) {
        if (word == r || word == r + "s") return true;
        std::string r_squeezed = squeeze(r);
        if (squeezed_counts(r, r_squeezed) && squeezed == r_squeezed) return true;
    }
    return false;
}

std::optional<std::size_t> first_vowel(std::string_view word) {
    std::size_t at = word.find_first_of("aeiouy");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// A compound split over two words counts only when it starts with the first word.
bool split_compound(std::string_view x, std::string_view y) {
    // Tries the pair as written, then squeezed. With a compound "rainbow", "rain" and "bows"
    // match, since letters may follow the compound; "rainbow" and "x" do not, since the first word
    // already holds all of it and has_banned_root finds that case.
    for (auto [p, q] : {std::pair<std::string, std::string>(x, y), {squeeze(x), squeeze(y)}}) {
        std::string joined = p + q;
        for (const std::string& c : word_lists().compounds) {
            if (p.size() < c.size() && joined.starts_with(c)) return true;
        }
    }
    return false;
}

// Initial letters, or leading consonants, swapped between two words.
bool swapped_root(std::string_view x, std::string_view y) {
    // The cut is at least one letter, even for a word that starts with a vowel, and covers the
    // whole word when it has no vowel.
    auto lead = [](std::string_view w) { return std::max<std::size_t>(1, first_vowel(w).value_or(w.size())); };
    // For "stone" and "bring" the first cut gives "btone" and "sring", the second "brone" and
    // "sting".
    const std::array<std::pair<std::size_t, std::size_t>, 2> cuts{{{1, 1}, {lead(x), lead(y)}}};
    for (auto [cx, cy] : cuts) {
        // An empty word still gets a cut of 1, and substr would throw on a start past its end.
        if (cx > x.size() || cy > y.size()) continue;
        // Equal starts would only give back the same two words, which `check` has already
        // searched.
        if (x.substr(0, cx) == y.substr(0, cy)) continue;
        std::string first = std::string(y.substr(0, cy)) + std::string(x.substr(cx));
        std::string second = std::string(x.substr(0, cx)) + std::string(y.substr(cy));
        if (exact_words(first) || exact_words(second)) return true;
    }
    return false;
}

// Any Unicode letter or numeric character counts, so an accented letter or "½" continues a word
// instead of ending it.
bool is_alphanumeric(char32_t c) {
    auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Besides control characters, this covers the Unicode line and paragraph separators and the marks,
// embeddings, overrides and isolates that change text direction, which could break the welcome
// line or reorder what surrounds it.
bool breaks_welcome(char32_t c) {
    return text::is_control(c) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool is_listed_word_form(std::string_view word) {
    if (word.empty() || word.size() > 32) return false;
    for (char c : word) {
        if (!is_lower(c) && !is_upper(c) && !is_digit(c)) return false;
    }
    return true;
}

}  // namespace

std::string fold_char(std::string_view text) {
    std::string out;
    text::for_each_char(text, [&](char32_t c, std::string_view) {
        // Lowered before the switch so that the default case only has to keep a to z. "H3ll0!"
        // becomes "helloi", while 2, 6 and non-ASCII characters vanish.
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

std::string squeeze(std::string_view text) {
    std::string out;
    std::string_view previous;
    // Compares whole characters by their bytes, so a repeated multi-byte character collapses too
    // and is never cut in the middle.
    text::for_each_char(text, [&](char32_t, std::string_view bytes) {
        if (bytes != previous) out += bytes;
        previous = bytes;
    });
    return out;
}

std::string fold_listed_word(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Each digit is followed by its letter, so a digit found at `at` has its replacement at
        // `at + 1`. The is_digit test below keeps letters in this table from being replaced. 2 and
        // 6 are not in it and stay: "B00k2" becomes "book2" and, squeezed, "bok2".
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

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    bool after_single = false;
    auto end_word = [&] {
        if (current.empty()) return;
        std::string folded = fold_char(current);
        current.clear();
        // A piece such as "26" folds to nothing and leaves after_single alone, so "a 2 b" still
        // joins to "ab".
        if (folded.empty()) return;
        // Joins spelled-out words: "a b c dog" gives "abc" and "dog". The flag stays set after a
        // join, so the run can go on.
        if (folded.size() == 1 && after_single && !words.empty()) {
            words.back() += folded;
            return;
        }
        after_single = folded.size() == 1;
        words.push_back(std::move(folded));
    };
    for (char c : text) {
        if (is_lower(c) || is_upper(c) || is_digit(c)) {
            // Only a step from lower to upper case splits: "BigDog" gives "big" and "dog", while
            // "BIGdog" stays one word. `current` holds the unfolded characters because this test
            // needs their case.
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

// Single words are tested first, then each pair of neighbours, for words hidden across a gap or by
// swapped letters.
bool check(std::string_view text) {
    std::vector<std::string> words = split_words(text);
    for (const std::string& w : words) {
        if (has_banned_root(w) || is_short_word(w)) return true;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (split_compound(words[i - 1], words[i]) || swapped_root(words[i - 1], words[i])) return true;
    }
    return false;
}

bool has_listed_word(const NameRules& rules, std::string_view text) {
    if (rules.words.empty()) return false;
    std::string run;
    bool found = false;
    auto end_run = [&] {
        // The whole run must equal a listed word after folding; a listed word inside a longer one
        // does not count. The set has to hold words in this same fold, as check_names_file stores
        // them.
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
    // Text that ends in a letter or digit has no separator to close its last run.
    end_run();
    return found;
}

// With the filter off, names_text is ignored and the word set stays empty, but the welcome line is
// checked all the same. One bad line refuses the whole file instead of being skipped.
Result<NameRules> check_names_file(std::string_view welcome, std::string_view names_text, bool filter) {
    NameRules rules;
    rules.filter = filter;
    if (filter) {
        static constexpr std::string_view kBom = "\xEF\xBB\xBF";
        // The UTF-8 byte order mark is not a letter or digit and would make the first word fail
        // the form test.
        while (names_text.starts_with(kBom))
            names_text.remove_prefix(kBom.size());
        while (!names_text.empty()) {
            std::size_t end = names_text.find('\n');
            std::string_view line = names_text.substr(0, end);
            names_text.remove_prefix(end == std::string_view::npos ? names_text.size() : end + 1);
            if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            // Cuts a trailing "#" remark before trimming; without a "#", find returns npos and the
            // line stays whole. Lines holding nothing else then count as empty.
            line = text::trim_white_space(line.substr(0, line.find('#')));
            if (line.empty()) continue;
            if (!is_listed_word_form(line)) {
                return Err{std::string("Use one word of up to 32 letters or digits per line in names.txt.")};
            }
            // Words with the same fold share one entry: "b00k" and "book" are both kept as "bok".
            rules.words.insert(fold_listed_word(line));
        }
    }
    bool broken = false;
    text::for_each_char(welcome, [&](char32_t c, std::string_view) { broken = broken || breaks_welcome(c); });
    // The length is counted before trimming, so blanks at the ends count towards the 160.
    if (broken || text::char_count(welcome) > 160) {
        return Err{std::string("welcome must be one line of up to 160 characters.")};
    }
    rules.welcome = std::string(text::trim_white_space(welcome));
    return rules;
}

// A candidate that is absent, empty after cleaning or caught by a filter gives way to the next
// one. The filters see the cleaned and shortened name, exactly the text that is returned.
std::optional<std::string> collect(std::span<const std::optional<std::string>> candidates, const NameRules& rules) {
    for (const std::optional<std::string>& candidate : candidates) {
        if (!candidate) continue;
        std::string kept;
        text::for_each_char(text::trim_white_space(*candidate), [&](char32_t c, std::string_view) {
            if (text::is_control(c)) return;
            text::append_utf8(kept, c);
        });
        // Trimmed again because the cut at 32 characters can leave a blank at the end.
        std::string name(text::trim_white_space_end(text::first_chars(kept, 32)));
        if (name.empty() || check(name) || has_listed_word(rules, name)) continue;
        return name;
    }
    return std::nullopt;
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return text::lower_ascii(a) == text::lower_ascii(b);
}

// One JSON object whose values are all strings.
Result<std::map<std::string, std::string>> decode_registry(std::string_view text) {
    auto document = proto::read_json(text);
    if (!document) return Err{std::move(document).error()};
    std::map<std::string, std::string> members;
    if (auto read = proto::Kind<std::map<std::string, std::string>>::read(*document, members); !read) {
        return Err{std::move(read).error()};
    }
    return members;
}

NetError io_error(std::string_view what, const std::filesystem::path& path, std::string_view why) {
    return NetError::io(std::string(what) + " character names: " + path.string() + ": " + std::string(why));
}

// The whole file; nothing when it does not exist. Far more than a registry of every player ever seen.
constexpr std::size_t kMaxRegistryBytes = 16 << 20;

// A missing file is a success without text, while any other failure is an error. registry_load
// depends on the difference: if a failed read looked like a missing file, it would overwrite the
// saved names with an empty registry.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
    auto bytes = files::read(path, kMaxRegistryBytes);
    if (bytes) return std::optional<std::string>(std::string(text_of(*bytes)));
    if (bytes.error().missing()) return std::optional<std::string>();
    return Err{bytes.error().text()};
}

// Keys are hex digits and names only letters, digits, blanks, "-" and "_",
// so each stands in its JSON string as it is.
std::string encode_registry(const std::map<std::string, std::string>& entries) {
    std::string text = "{";
    for (const auto& [key, name] : entries) {
        // Text longer than the opening brace means an entry has already been written, so a comma
        // is due.
        if (text.size() > 1) text += ',';
        text += '"' + key + "\":\"" + name + '"';
    }
    return text + "}\n";
}

}  // namespace

std::filesystem::path registry_path(const std::filesystem::path& key_path) {
    std::filesystem::path path = key_path;
    // replace_extension adds the dot itself: "host.key" becomes "host.character-names.json".
    path.replace_extension("character-names.json");
    return path;
}

std::optional<std::string> valid_character_name(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    if (text.size() < 3 || text.size() > 16) return std::nullopt;
    // This also makes `text[i - 1]` below valid: the first character is not a blank, so a blank
    // has an index of at least 1.
    if (!is_ascii_alnum(text.front()) || !is_ascii_alnum(text.back())) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!is_ascii_alnum(c) && c != ' ' && c != '-' && c != '_') return std::nullopt;
        if (c == ' ' && text[i - 1] == ' ') return std::nullopt;
    }
    // Refused in any case; "player" is also what fill_welcome shows when a name comes out empty.
    if (same_ignoring_case(text, "player") || same_ignoring_case(text, "unnamed")) return std::nullopt;
    return std::string(text);
}

NetResult<void> registry_write(const std::filesystem::path& path, const std::map<std::string, std::string>& entries) {
    auto written = files::replace(path, bytes_of(encode_registry(entries)), files::Mode::exactly(0644));
    if (!written) return Err{NetError::io(written.error().where.string() + ": " + os_error(written.error().code))};
    return {};
}

NetResult<CharacterNames> registry_load(const std::filesystem::path& path) {
    auto text = read_whole(path);
    if (!text) return Err{io_error("read", path, text.error())};
    CharacterNames registry{path, {}};
    if (*text) {
        auto members = decode_registry(**text);
        if (!members) return Err{io_error("read", path, members.error())};
        std::set<std::string> seen;
        for (const auto& [key, name] : *members) {
            // The key must already be in the form lower_key returns and the name must come through
            // validation unchanged; an empty result compares unequal. `seen` holds lowered names,
            // so two that differ only in case clash. One bad entry fails the load before anything
            // is written, leaving the file as it was.
            bool valid = server::record_list::lower_key(key) == key && valid_character_name(name) == name &&
                         seen.insert(text::lower_ascii(name)).second;
            if (!valid) return Err{io_error("read", path, "invalid character name entry")};
        }
        registry.entries = std::move(*members);
    }
    // A missing file is made, and one in another form rewritten in ours.
    if (auto written = registry_write(path, registry.entries); !written) {
        return Err{io_error("write", path, written.error().text)};
    }
    return registry;
}

Result<std::string> claim(CharacterNames& registry, std::string_view key, std::string_view requested) {
    std::optional<std::string> name = valid_character_name(requested);
    if (!name) {
        return Err{
            std::string("Character name required: choose 3-16 characters; use letters, numbers, spaces, _ or -.")};
    }
    if (check(*name)) return Err{std::string(kNameNotAllowed)};
    // Only a verified key may hold a name: anything else would break the registry file.
    std::optional<std::string> owner = server::record_list::lower_key(key);
    if (!owner) return Err{std::string("Character name registry unavailable. Try again later.")};
    // Claiming the same name again changes nothing and leaves the count alone, so no new write is
    // caused. A change of case alone goes on to the update below, where the player's own entry is
    // not treated as a clash.
    if (auto held = registry.entries.find(*owner); held != registry.entries.end() && held->second == *name) {
        return *name;
    }
    for (const auto& [other, taken] : registry.entries) {
        if (other != *owner && same_ignoring_case(taken, *name)) {
            return Err{std::string("Character name taken: choose a different name.")};
        }
    }
    // Replaces any earlier name of this key, which frees that name for others.
    registry.entries[*owner] = *name;
    // Has to go with every change to the entries, because `unsaved` compares only this count.
    ++registry.changes;
    return *name;
}

std::optional<RegistryCopy> unsaved(const CharacterNames& registry) {
    // With 3 changes and 2 written, a copy is returned. If its write fails, the written count
    // stays at 2 and the next call offers the registry again.
    if (registry.changes <= registry.writer->written()) return std::nullopt;
    return RegistryCopy{registry.path, registry.entries, registry.changes, registry.writer};
}

NetResult<void> RegistryWriter::write(const std::filesystem::path& path,
                                      const std::map<std::string, std::string>& entries, std::uint64_t changes) {
    std::lock_guard guard(lock_);
    // Copies can arrive out of order. If copy 5 is written before copy 4, copy 4 returns success
    // without touching the file, which already holds the later state.
    if (changes <= written_.load()) return {};
    if (auto done = registry_write(path, entries); !done) return done;
    // Stored only after the file was replaced, so a failed write still counts as unsaved.
    written_.store(changes);
    return {};
}

std::optional<proto::ServerMsg> fill_welcome(const NameRules& rules, std::string_view player_name) {
    if (rules.welcome.empty()) return std::nullopt;
    std::string shown(text::trim_white_space(text::name_chars(player_name, 32)));
    if (shown.empty()) shown = "player";
    std::string filled;
    std::string_view rest = rules.welcome;
    // Steps past the six characters of each "{name}" and never searches the inserted text, so a
    // player name that contains "{name}" is not expanded again.
    for (std::size_t at; (at = rest.find("{name}")) != std::string_view::npos; rest.remove_prefix(at + 6)) {
        filled.append(rest.substr(0, at));
        filled += shown;
    }
    filled.append(rest);
    // The limit of 200 characters applies after filling, since repeated placeholders can make the
    // line much longer than the welcome setting.
    proto::JsonValue line(proto::JsonValue::Object{{"kind", "system"}, {"text", text::first_chars(filled, 200)}});
    return proto::ServerMsg(proto::ServerMsg::Event{"chat:add", {std::move(line)}});
}

}  // namespace norv_net::names
