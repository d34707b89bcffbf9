/*
 * Rewrites a Lua source in one pass from start to end and collects the names it calls and defines.
 * Each step takes one token at `at_`, copies or replaces it in `out_`, and notes it in `prev_`.
 * White space, comments and dropped attributes leave `prev_` alone, so a word is judged by the
 * last token that counts. Names are sorted by that token, the character that follows and the state
 * of the function header being read. There is no parser behind this, so the sorting rests on
 * neighbouring tokens alone.
 */
#include "fivem/source.hpp"

#include "base/name_hash.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace tavo::fivem {

namespace {

constexpr std::string_view kQuote = "\"";
constexpr std::string_view kDots = "..";

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the name of a function is read: none, its name, its parameter list.
enum class FunctionState { none, name, parameters };

class Pass {
public:
    // Room for a few hashes longer than their words.
    explicit Pass(std::string_view src) : src_(src) { out_.reserve(src.size() + 64); }

    PreparedSource run() {
        // The mark is skipped by starting after its three bytes.
        if (src_.size() > 2 && src_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
        while (at_ < src_.size())
            step();
        // The repair comes last and covers the whole output. The scan can work on raw bytes before
        // it because every character it looks for is ASCII.
        if (!norv_net::text::is_utf8(out_)) out_ = norv_net::text::repair_utf8(out_);
        return PreparedSource{std::move(out_), std::move(called_), std::move(defined_)};
    }

private:
    // Reading past the end gives '\0', which matches none of the characters looked for, so
    // look-ahead loops stop there without their own bounds check.
    char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }

    // Moves forward by copying. The places that set `at_` directly are those that drop or replace
    // bytes.
    void copy_to(std::size_t end) {
        out_.append(src_.substr(at_, end - at_));
        at_ = end;
    }

    // The level of a long bracket opening at `i` ("[[" is 0, "[==[" is 2), or -1.
    long long_bracket_level(std::size_t i) const {
        if (at(i) != '[') return -1;
        std::size_t j = i + 1;
        while (at(j) == '=')
            ++j;
        return at(j) == '[' ? static_cast<long>(j - i - 1) : -1;
    }

    void step() {
        char c = src_[at_];
        if (is_space(c)) {
            std::size_t end = at_ + 1;
            while (end < src_.size() && is_space(src_[end]))
                ++end;
            return copy_to(end);
        }
        if (c == '"' || c == '\'') return quoted(c);
        if (c == '`') return backquoted();
        if (c == '-' && at(at_ + 1) == '-') return comment();
        // The content begins after both brackets and the signs between them: "[==[" has level 2,
        // so it starts 4 bytes on.
        if (long level = long_bracket_level(at_); level >= 0) {
            copy_to(long_bracket_end(src_, at_ + static_cast<std::size_t>(level) + 2, static_cast<std::size_t>(level)));
            prev_ = kQuote;
            return;
        }
        // Both attributes are 7 bytes long and are dropped without a trace in `prev_`: `local x
        // <const> = 5` becomes `local x  = 5`, and the token before `=` is still `x`.
        if (c == '<' && !prev_.empty()) {
            std::string_view next = src_.substr(at_, 7);
            if (next == "<const>" || next == "<close>") {
                at_ += 7;
                return;
            }
        }
        if (is_word_char(c)) return word();
        punctuation(c);
    }

    // A reverse solidus makes the next byte ordinary; a line feed ends the string unclosed.
    void quoted(char quote) {
        std::size_t i = at_ + 1;
        while (i < src_.size() && src_[i] != '\n') {
            if (src_[i] == '\\') {
                // The skipped byte may be the quote or a line feed, so neither ends the string
                // after a reverse solidus. The step can also pass the end of the text, which the
                // std::min below takes back.
                i += 2;
                continue;
            }
            if (src_[i++] == quote) break;
        }
        copy_to(std::min(i, src_.size()));
        prev_ = kQuote;
    }

    // A backquoted word is a hash; one with a line feed, "\" or "{" is left for the interpolation step.
    void backquoted() {
        std::size_t i = at_ + 1;
        bool plain = true;
        while (i < src_.size() && src_[i] != '`') {
            char c = src_[i];
            if (c == '\n' || c == '{') plain = false;
            if (c == '\\') {
                plain = false;
                ++i;
            }
            ++i;
        }
        // With no closing backquote the content runs to the end of the text, and both ends are
        // clamped to it.
        std::size_t content_end = std::min(i, src_.size());
        std::size_t end = std::min(i + 1, src_.size());
        if (plain) {
            // The hash may be negative. Without the parentheses a minus sign before it would form
            // `--` and start a comment, and `^` would bind tighter than the sign.
            out_ += '(';
            out_ += std::to_string(joaat(src_.substr(at_ + 1, content_end - at_ - 1)));
            out_ += ')';
            at_ = end;
        } else {
            copy_to(end);
        }
        prev_ = kQuote;
    }

    void comment() {
        // The bracket is looked for right after the two dashes. "--[==[" is 4 + 2 = 6 bytes, so
        // the search for its end starts there.
        if (long level = long_bracket_level(at_ + 2); level >= 0) {
            copy_to(long_bracket_end(src_, at_ + 4 + static_cast<std::size_t>(level), static_cast<std::size_t>(level)));
            return;
        }
        // The line feed is not part of the comment; the next step copies it as white space.
        std::size_t end = src_.find('\n', at_);
        copy_to(end == std::string_view::npos ? src_.size() : end);
    }

    // The first byte at or after `i` that is not white space, or '\0' at the end.
    char next_significant(std::size_t& i) const {
        // `i` is moved along for the caller, who can go on looking from the character returned.
        while (i < src_.size() && is_space(src_[i]))
            ++i;
        return at(i);
    }

    void word() {
        std::size_t end = at_;
        while (end < src_.size() && is_word_char(src_[end]))
            ++end;
        // Numbers are read as words too; classify sorts them out by their first digit.
        std::string_view word = src_.substr(at_, end - at_);
        classify(word, end);
        copy_to(end);
        prev_ = word;
    }

    // A word after "." or ":" is a field or method and is not recorded. In `function a.b(x, y)`,
    // `a` is defined because it follows `function`, `b` is skipped, and `x` and `y` are defined as
    // parameters.
    void classify(std::string_view word, std::size_t end) {
        bool free = prev_ != "." && prev_ != ":" && !(word[0] >= '0' && word[0] <= '9');
        if (word == "function") function_ = FunctionState::name;
        if (!free) return;
        if (function_ == FunctionState::parameters || prev_ == "," || prev_ == "for" || prev_ == "local" ||
            prev_ == "function") {
            defined_.emplace_back(word);
            return;
        }
        std::size_t i = end;
        char next = next_significant(i);
        // `x = 1` defines `x`, while `x == 1` does not and falls through to the call test, where
        // '=' matches nothing.
        if (next == '=') {
            ++i;
            if (next_significant(i) != '=') {
                defined_.emplace_back(word);
                return;
            }
        }
        // Lua allows a call with a string and no parentheses, so `f"text"` counts as well as
        // `f("text")`.
        if (next == '(' || next == '"' || next == '\'') called_.emplace_back(word);
    }

    void punctuation(char c) {
        std::string_view self = src_.substr(at_, 1);
        // Two dots in a row become "..", so in `a..b` the word `b` is a name of its own, not a
        // field of `a`.
        prev_ = c == '.' && prev_ == "." ? kDots : self;
        if (function_ == FunctionState::name) {
            if (c == '(')
                function_ = FunctionState::parameters;
            else if (c != '.' && c != ':')
                function_ = FunctionState::none;
        } else if (function_ == FunctionState::parameters && c != '.' && c != ',') {
            // Dots and commas belong to a parameter list such as `(a, ...)`; other punctuation,
            // normally the closing parenthesis, ends it.
            function_ = FunctionState::none;
        }
        copy_to(at_ + 1);
    }

    // `prev_` points into this text or at a constant, not into `out_`, whose storage may move as
    // it grows. The text must therefore outlive the pass.
    std::string_view src_;
    std::size_t at_ = 0;
    std::string out_;
    // The last significant token: a word, one punctuation character, ".." or a quote for any string.
    std::string_view prev_;
    FunctionState function_ = FunctionState::none;
    std::vector<std::string> called_;
    std::vector<std::string> defined_;
};

}  // namespace

PreparedSource prepare_source(std::string_view text) { return Pass(text).run(); }

std::size_t long_bracket_end(std::string_view text, std::size_t from, std::size_t level) {
    std::size_t p = from;
    while ((p = text.find(']', p)) != std::string_view::npos) {
        std::size_t q = p + 1;
        while (q < text.size() && text[q] == '=')
            ++q;
        if (q < text.size() && text[q] == ']' && q - p - 1 == level) return q + 1;
        // The search resumes at `q`, which may itself be a "]" that opens the right closer. In
        // "]]=]" with level 1 the try at 0 fails, the one at 1 fits, and the result is 4.
        p = q;
    }
    return text.size();
}

// Hashes from 2^31 up come out negative: 4294967295 becomes -1.
std::int32_t joaat(std::string_view text) {
    return static_cast<std::int32_t>(norv_net::name_hash(norv_net::text::repair_utf8(text)));
}

}  // namespace tavo::fivem
