/*
 * Rewrites Luau source into Lua 5.4 text by splicing edits into it, so line feeds stay and error
 * lines still match the source. convert runs the Lexer, whose tokens are offsets into the text,
 * and hands them to Pass. Its scan walks the tokens once from left to right and records edits,
 * while look-ahead readers such as expr_end and read_type only find where a construct ends; run
 * then sorts the edits and applies them together. A construct that is refused comes back as an
 * error with its line, and malformed text is mostly passed on for Lua to report.
 */
#include "script/luau_source.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace tavo::script {
namespace {

using norv_net::Err;
using norv_net::Result;

// scan tests for the range InterpSimple to InterpEnd, so these four must stay adjacent, with those
// two at the ends.
enum class Kind : std::uint8_t {
    Name,  // names and keywords alike
    Number,
    String,        // quoted or long-bracket
    InterpSimple,  // `text`
    InterpBegin,   // `text{
    InterpMid,     // }text{
    InterpEnd,     // }text`
    Op,
    Error,  // an unfinished string: left for Lua to report
    Eof,
};

// Offsets are bytes of the source and `end` is one past the token, so a text must fit 32-bit
// offsets. `line` is where the token starts, even when it spans several.
struct Token {
    Kind kind;
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t line;
};

// Deeper nesting than this is refused rather than recursed into; Lua itself
// stops at 200 C levels.
constexpr int kMaxDepth = 200;

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Refusal {
    std::uint32_t line;
    std::string what;
};

class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    // The tokens, ending with Eof; or the refusal of an unclosed interpolation.
    Result<std::vector<Token>, Refusal> run() {
        std::vector<Token> out;
        while (true) {
            skip_space_and_comments();
            if (pos_ >= src_.size()) break;
            out.push_back(next());
            // The unfinished string may have swallowed the brace that closes the interpolation, so
            // the line reported is that of the innermost open "{". Outside an interpolation the
            // Error token is kept and Lua reports it.
            if (out.back().kind == Kind::Error && !interp_depths_.empty()) {
                return Err{Refusal{interp_lines_.back(), "an interpolated string with an unclosed brace"}};
            }
        }
        if (!interp_depths_.empty()) {
            return Err{Refusal{interp_lines_.back(), "an interpolated string with an unclosed brace"}};
        }
        out.push_back(Token{Kind::Eof, static_cast<std::uint32_t>(src_.size()),
                            static_cast<std::uint32_t>(src_.size()), line_});
        return out;
    }

private:
    char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }

    // The level of a long bracket opening at `i` ("[[" is 0, "[==[" is 2), or -1.
    int long_bracket_level(std::size_t i) const {
        if (at(i) != '[') return -1;
        std::size_t j = i + 1;
        while (at(j) == '=') ++j;
        return at(j) == '[' ? static_cast<int>(j - i - 1) : -1;
    }

    // Past the long bracket's closing "]==]"; counts the lines inside.
    void skip_long_bracket(int level) {
        // Steps over the opening bracket: "[==[" has level 2 and four characters. An unclosed
        // bracket runs to the end of the text.
        pos_ += static_cast<std::size_t>(level) + 2;
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == '\n') ++line_;
            if (c == ']') {
                std::size_t j = pos_ + 1;
                while (at(j) == '=') ++j;
                if (at(j) == ']' && static_cast<int>(j - pos_ - 1) == level) {
                    pos_ = j + 1;
                    return;
                }
            }
            // Only one character is passed after a failed match, because that match's last "]" may
            // begin the real close: in "]=]]" at level 0 the close starts at the third character.
            ++pos_;
        }
    }

    void skip_space_and_comments() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '-' && at(pos_ + 1) == '-') {
                int level = long_bracket_level(pos_ + 2);
                if (level >= 0) {
                    pos_ += 2;
                    skip_long_bracket(level);
                } else {
                    while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
                }
            } else {
                return;
            }
        }
    }

    Token make(Kind kind, std::size_t begin, std::uint32_t line) const {
        return Token{kind, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(pos_), line};
    }

    // A backquoted segment from just past its opening "`" or "}", up to and
    // including the "{" or "`" that ends it.
    Token interp_segment(std::size_t begin, std::uint32_t line, bool first) {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            // The escaped character is passed unread, so \` and \{ don't end the segment. This can
            // step past the end of the text, which std::min below puts right.
            if (c == '\\') {
                if (at(pos_ + 1) == '\n') ++line_;
                pos_ += 2;
                continue;
            }
            if (c == '\n') break;
            ++pos_;
            if (c == '`') return make(first ? Kind::InterpSimple : Kind::InterpEnd, begin, line);
            if (c == '{') {
                interp_depths_.push_back(0);
                interp_lines_.push_back(line_);
                return make(first ? Kind::InterpBegin : Kind::InterpMid, begin, line);
            }
        }
        pos_ = std::min(pos_, src_.size());
        return make(Kind::Error, begin, line);
    }

    // Needs pos_ on a character that is neither space nor comment, which run ensures before each
    // call.
    Token next() {
        std::size_t begin = pos_;
        std::uint32_t line = line_;
        char c = src_[pos_];
        if (is_name_start(c)) {
            while (is_name_char(at(pos_))) ++pos_;
            return make(Kind::Name, begin, line);
        }
        if (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1)))) {
            bool hex = c == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X');
            // Takes letters, digits, "_" and dots without judging them, so 0b1010 and 1_000 are
            // one token each for lua_number, and a malformed number reaches Lua whole.
            while (true) {
                char d = at(pos_);
                if ((d == 'e' || d == 'E' || ((d == 'p' || d == 'P') && hex)) &&
                    (at(pos_ + 1) == '+' || at(pos_ + 1) == '-')) {
                    pos_ += 2;
                } else if (is_name_char(d) || d == '.') {
                    ++pos_;
                } else {
                    break;
                }
            }
            return make(Kind::Number, begin, line);
        }
        if (c == '"' || c == '\'') {
            ++pos_;
            while (pos_ < src_.size()) {
                char d = src_[pos_];
                if (d == '\\') {
                    if (at(pos_ + 1) == '\n') ++line_;
                    pos_ += 2;
                    continue;
                }
                if (d == '\n') break;
                ++pos_;
                if (d == c) return make(Kind::String, begin, line);
            }
            pos_ = std::min(pos_, src_.size());
            return make(Kind::Error, begin, line);
        }
        if (c == '`') {
            ++pos_;
            return interp_segment(begin, line, true);
        }
        int level = long_bracket_level(pos_);
        if (level >= 0) {
            skip_long_bracket(level);
            return make(Kind::String, begin, line);
        }
        // Inside `x{ {1} }y` the inner "{" raises the count to 1 and its "}" lowers it to 0, so
        // the next "}" ends the expression and goes on with the text.
        if (c == '{' && !interp_depths_.empty()) {
            ++interp_depths_.back();
        } else if (c == '}' && !interp_depths_.empty()) {
            if (interp_depths_.back() == 0) {
                interp_depths_.pop_back();
                interp_lines_.pop_back();
                ++pos_;
                return interp_segment(begin, line, false);
            }
            --interp_depths_.back();
        }
        static constexpr std::string_view kLong[] = {"...", "//=", "..=", "::", "==", "~=", "<=", ">=", "//", "..",
                                                     "->", "<<", ">>", "+=", "-=", "*=", "/=", "%=", "^="};
        // The first match wins, so a longer operator must stand before its own prefix: with ".."
        // ahead of "...", a vararg would split in two.
        for (std::string_view op : kLong) {
            if (src_.substr(pos_, op.size()) == op) {
                pos_ += op.size();
                return make(Kind::Op, begin, line);
            }
        }
        ++pos_;
        return make(Kind::Op, begin, line);
    }

    std::string_view src_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    // Per open interpolation, the braces open inside its expression, and the line of its "{".
    std::vector<int> interp_depths_;
    std::vector<std::uint32_t> interp_lines_;
};

// Replaces the bytes from `begin` to `end` of the source, not of the output, with `text`; equal
// offsets insert. Since offsets refer to the source, edits can be recorded in any order.
struct Edit {
    std::uint32_t begin;
    std::uint32_t end;
    std::string text;
    // At one offset: what closes a construct, then what opens one, then what replaces text.
    int phase;
    // The order constructs were found in; an inner one is found after its outer one.
    int seq;
};

// Repeat stands apart from Loop because continue is refused in it, and Function because continue
// must not reach a loop outside it.
enum class BlockKind : std::uint8_t { Loop, Repeat, Function, Other };

struct Block {
    BlockKind kind;
    // Set by while and for until their own `do` comes, which opens no second block.
    bool awaiting_do = false;
    int label = 0;
    // The block's own return, which must stay its last statement.
    std::size_t return_at = 0;
};

// What the last suffix of an assignment target is, for compound assignment.
struct Target {
    // `end`, `open` and `close` are token indexes, not byte offsets.
    std::size_t end;
    enum class Last : std::uint8_t { Name, Field, Index, Other } last;
    std::size_t open;   // the "." or "[" of a Field or Index
    std::size_t close;  // the name of a Field, the "]" of an Index
};

bool is_keyword(std::string_view s) {
    // `continue`, `type` and `export` are not here: Luau reads them as names unless their place
    // says otherwise, which name() decides.
    static constexpr std::string_view kWords[] = {"and",   "break", "do",     "else", "elseif", "end",
                                                  "false", "for",   "function", "goto", "if",     "in",
                                                  "local", "nil",   "not",    "or",   "repeat", "return",
                                                  "then",  "true",  "until",  "while"};
    return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

std::string_view compound_base(std::string_view op) {
    static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
        {"+=", "+"}, {"-=", "-"}, {"*=", "*"}, {"/=", "/"}, {"//=", "//"}, {"%=", "%"}, {"^=", "^"}, {"..=", ".."}};
    for (auto [compound, base] : kOps) {
        if (op == compound) return base;
    }
    return {};
}

bool is_binary_op(std::string_view s) {
    static constexpr std::string_view kOps[] = {"+",  "-",  "*",  "/",  "//", "%", "^", "..", "==", "~=", "<",
                                                "<=", ">",  ">=", "and", "or", "&", "|", "~",  "<<", ">>"};
    return std::find(std::begin(kOps), std::end(kOps), s) != std::end(kOps);
}

// A backquoted segment's text as the inside of a Lua double-quoted string.
std::string lua_string_body(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        // An escape is taken as a pair, so its second character is never read as a quote or as a
        // new escape. \` \{ and \} lose their backslash because Lua has no such escapes; the rest
        // go through as written.
        if (c == '\\' && i + 1 < segment.size()) {
            char d = segment[i + 1];
            if (d == '`' || d == '{' || d == '}') {
                out += d;
            } else {
                out += c;
                out += d;
            }
            ++i;
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// 0b literals in decimal and "_" separators dropped; nullopt when nothing changes.
std::optional<std::string> lua_number(std::string_view n) {
    bool binary = n.size() > 2 && n[0] == '0' && (n[1] == 'b' || n[1] == 'B');
    if (!binary && n.find('_') == std::string_view::npos) return std::nullopt;
    std::string digits;
    for (char c : n.substr(binary ? 2 : 0)) {
        if (c != '_') digits += c;
    }
    if (!binary) return digits;
    std::uint64_t value = 0;
    bool wide = false;
    for (char c : digits) {
        if (c != '0' && c != '1') return std::nullopt;  // malformed: Lua reports it
        if (value >> 63) wide = true;
        value = value << 1 | static_cast<std::uint64_t>(c - '0');
    }
    if (digits.empty()) return std::nullopt;
    // Luau reads a binary literal as an unsigned 64-bit integer made a double.
    if (wide || value > static_cast<std::uint64_t>(INT64_MAX)) {
        char buf[32];
        // Seventeen significant digits bring back the same double: a 1 followed by 63 zeros, 2^63,
        // gives 9.2233720368547758e+18, which Lua reads as a float.
        std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(value));
        return std::string(buf);
    }
    // 0b1010 comes out as 10.
    return std::to_string(value);
}

// One rewrite of one text: scan fills edits_ and perhaps refusal_, and run turns them into the
// result. run is to be called once, as edits, open blocks and counters are not reset.
class Pass {
public:
    Pass(std::string_view src, std::vector<Token> toks, bool only_interp)
        : src_(src),
          toks_(std::move(toks)),
          blanked_(toks_.size(), false),
          in_if_expression_(toks_.size(), false),
          only_interp_(only_interp) {}

    Result<std::string, Refusal> run() {
        scan();
        if (refusal_) return Err{std::move(*refusal_)};
        // The prelude holds no line feed, so line numbers stay. Its locals take tostring and pairs
        // at the start of the chunk, so a script that later gives those names another meaning
        // changes nothing in the rewritten code.
        if (uses_iter_ || uses_tostring_) {
            std::string prelude;
            if (uses_tostring_) prelude += "local __tostring = tostring; ";
            if (uses_iter_) {
                // Generalised iteration: a table iterates through its __iter, else as pairs would.
                prelude +=
                    "local __iter; do local type, getmetatable, pairs = type, getmetatable, pairs; "
                    "__iter = function(v, ...) if type(v) == \"table\" then local m = getmetatable(v) "
                    "if type(m) == \"table\" and m.__iter then return m.__iter(v) end return pairs(v) end "
                    "return v, ... end end; ";
            }
            // Phase 1 with seq -1 puts the prelude before whatever else opens at offset 0, since
            // other constructs count from 1.
            edits_.push_back(Edit{0, 0, std::move(prelude), 1, -1});
        }
        if (edits_.empty()) return std::string(src_);
        // In `a += if b then c else d` both constructs close after d. The assignment has the lower
        // seq, so its ")" must come second, and phase 0 therefore sorts by falling seq.
        std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
            if (a.begin != b.begin) return a.begin < b.begin;
            if (a.phase != b.phase) return a.phase < b.phase;
            return a.phase == 0 ? a.seq > b.seq : a.seq < b.seq;
        });
        std::string out;
        out.reserve(src_.size() + src_.size() / 8 + 256);
        std::size_t pos = 0;
        for (const Edit& e : edits_) {
            // Only unbalanced brackets make edits overlap: Lua's own parser
            // then says where the text is wrong better than a rewrite would.
            if (e.begin < pos) return std::string(src_);
            out.append(src_.substr(pos, e.begin - pos));
            out += e.text;
            pos = e.end;
        }
        out.append(src_.substr(pos));
        return out;
    }

private:
    // Reads past the end give the final Eof, which the Lexer adds to every list it returns, so
    // look-ahead can't leave the vector.
    const Token& tok(std::size_t i) const { return toks_[std::min(i, toks_.size() - 1)]; }
    std::string_view text(std::size_t i) const {
        const Token& t = tok(i);
        return src_.substr(t.begin, t.end - t.begin);
    }
    bool is(std::size_t i, std::string_view s) const {
        Kind k = tok(i).kind;
        return (k == Kind::Op || k == Kind::Name) && text(i) == s;
    }
    bool is_name(std::size_t i) const { return tok(i).kind == Kind::Name && !is_keyword(text(i)); }
    bool is_eof(std::size_t i) const { return tok(i).kind == Kind::Eof; }

    void refuse(std::size_t i, std::string what) {
        if (!refusal_) refusal_ = Refusal{tok(i).line, std::move(what)};
    }
    bool too_deep(std::size_t i, int depth) {
        if (depth <= kMaxDepth) return false;
        refuse(i, "an expression nested this deep");
        return true;
    }

    // Whether a statement may begin after token `prev` (npos: the chunk's start).
    bool statement_may_follow(std::size_t prev) const {
        // Luau needs no separator between statements, so this asks whether the previous token can
        // end one or lead into one. After `x = 1` a name begins a statement; after `return` or `=`
        // it belongs to an expression, which is also what makes `return if a then b else c` an
        // if-expression.
        if (prev == std::string_view::npos) return true;
        const Token& t = tok(prev);
        switch (t.kind) {
            case Kind::Number:
            case Kind::String:
            case Kind::InterpSimple:
            case Kind::InterpEnd:
                return true;
            case Kind::Name: {
                std::string_view s = text(prev);
                if (!is_keyword(s)) return true;
                // if_expression marks these before scan reaches what follows them, so a nested
                // `if` there is read as an expression too.
                if (in_if_expression_[prev]) return false;
                return s == "do" || s == "then" || s == "else" || s == "repeat" || s == "end" || s == "break" ||
                       s == "nil" || s == "true" || s == "false";
            }
            case Kind::Op: {
                std::string_view s = text(prev);
                return s == ";" || s == ")" || s == "]" || s == "}" || s == "..." || s == "::";
            }
            default:
                return false;
        }
    }

    void add(std::size_t at, std::string text, int phase, int seq) {
        auto offset = static_cast<std::uint32_t>(at);
        edits_.push_back(Edit{offset, offset, std::move(text), phase, seq});
    }
    void replace(std::size_t i, std::string text) {
        edits_.push_back(Edit{tok(i).begin, tok(i).end, std::move(text), 2, 0});
    }
    // Tokens [from, to) turn to blanks; line feeds stay.
    void blank(std::size_t from, std::size_t to) {
        if (from >= to) return;
        std::uint32_t b = tok(from).begin;
        std::uint32_t e = tok(to - 1).end;
        std::string text(src_.substr(b, e - b));
        for (char& c : text) {
            if (c != '\n') c = ' ';
        }
        edits_.push_back(Edit{b, e, std::move(text), 2, 0});
        // scan passes over blanked tokens without making them its previous token, so in `y = x ::
        // T? z += 1` the statement at z is seen to follow x and not "?".
        for (std::size_t i = from; i < to; ++i) blanked_[i] = true;
    }

    // Past the bracket matching the one at `i`, with interpolations as brackets too.
    std::size_t skip_balanced(std::size_t i) const {
        // Must start on an opening bracket or InterpBegin. The bracket kinds share one count, so
        // mismatched pairs go unnoticed here and are left to Lua; with no closing bracket the
        // result is the Eof.
        int depth = 0;
        for (; !is_eof(i); ++i) {
            const Token& t = tok(i);
            if (t.kind == Kind::InterpBegin) {
                ++depth;
            } else if (t.kind == Kind::InterpEnd) {
                --depth;
            } else if (t.kind == Kind::Op) {
                std::string_view s = text(i);
                if (s == "(" || s == "[" || s == "{") ++depth;
                if (s == ")" || s == "]" || s == "}") --depth;
            }
            if (depth == 0) return i + 1;
        }
        return i;
    }

    // Past the "<...>" at `i`: generic lists and type arguments.
    std::size_t skip_angles(std::size_t i) const {
        int depth = 0;
        while (!is_eof(i)) {
            std::string_view s = tok(i).kind == Kind::Op ? text(i) : std::string_view{};
            if (s == "(" || s == "{" || s == "[") {
                i = skip_balanced(i);
                continue;
            }
            if (s == "<") ++depth;
            if (s == ">") --depth;
            // The Lexer makes one token of ">>", so the end of `Map<string, Array<number>>` closes
            // two levels at once. "->" is a token as well and its ">" closes nothing.
            if (s == ">>") depth -= 2;
            if (s == ">=" || s == "=" || s == ";" || is(i, "end") || is(i, "local")) return i;
            ++i;
            if (depth <= 0) return i;
        }
        return i;
    }

    // Returns the token past the type and edits nothing; callers blank what it covered. "|" and
    // "&" are read alike, since only the end matters. With no type at `i` the index comes back
    // unmoved.
    std::size_t read_type(std::size_t i, int depth = 0) {
        if (too_deep(i, depth)) return i;
        if (is(i, "|") || is(i, "&")) ++i;
        i = read_type_part(i, depth);
        while (is(i, "|") || is(i, "&")) i = read_type_part(i + 1, depth);
        return i;
    }
    std::size_t read_type_part(std::size_t i, int depth) {
        i = read_simple_type(i, depth);
        while (is(i, "?")) ++i;
        return i;
    }
    std::size_t read_simple_type(std::size_t i, int depth) {
        const Token& t = tok(i);
        if (t.kind == Kind::String || is(i, "nil") || is(i, "true") || is(i, "false")) return i + 1;
        if (is(i, "typeof") && is(i + 1, "(")) return skip_balanced(i + 1);
        if (is(i, "{")) return skip_balanced(i);
        if (is(i, "<")) {
            i = skip_angles(i);
            if (!is(i, "(")) return i;
        }
        if (is(i, "(")) {
            std::size_t j = skip_balanced(i);
            // Without an arrow the parentheses are a group or a list of types. With one, the
            // result type is read by recursion, so `(A) -> (B) -> C` is one type.
            return is(j, "->") ? read_type(j + 1, depth + 1) : j;
        }
        if (is(i, "...")) return read_type(i + 1, depth + 1);
        if (is_name(i)) {
            std::size_t j = i + 1;
            if (is(j, ".") && is_name(j + 1)) j += 2;
            if (is(j, "<")) j = skip_angles(j);
            if (is(j, "...")) ++j;
            return j;
        }
        return i;
    }

    // After "function": its name, generics, typed parameters and return type.
    // With `strip` the annotations become blanks. Returns the body's first token.
    std::size_t function_header(std::size_t i, bool strip) {
        // Look-ahead calls this with `strip` off and scan calls it again with it on. Blanking in
        // both would record the same range twice, and run gives up on overlapping edits and
        // returns the source as it was.
        std::size_t j = i + 1;
        if (is_name(j)) {
            ++j;
            while (is(j, ".") && is_name(j + 1)) j += 2;
            if (is(j, ":") && is_name(j + 1)) j += 2;
        }
        if (is(j, "<")) {
            std::size_t k = skip_angles(j);
            if (strip) blank(j, k);
            j = k;
        }
        if (!is(j, "(")) return j;
        ++j;
        while (is_name(j) || is(j, "...")) {
            ++j;
            if (is(j, ":")) {
                std::size_t k = read_type(j + 1);
                if (strip) blank(j, k);
                j = k;
            }
            if (!is(j, ",")) break;
            ++j;
        }
        if (is(j, ")")) ++j;
        if (is(j, ":")) {
            std::size_t k = read_type(j + 1);
            if (strip) blank(j, k);
            j = k;
        }
        return j;
    }

    // Past the "end" that closes the block whose body starts at `i`.
    std::size_t skip_block(std::size_t i, int nesting) {
        // Starts inside the block, so the closing word that brings the count to 0 is its own.
        // `until` counts like `end`, because `repeat` counted itself in.
        int depth = 1;
        int awaiting_do = 0;
        std::size_t prev = i - 1;
        for (; !is_eof(i); prev = i, ++i) {
            if (tok(i).kind != Kind::Name) continue;
            std::string_view s = text(i);
            if (s == "function" || s == "repeat") {
                ++depth;
            } else if (s == "if") {
                if (statement_may_follow(prev)) {
                    ++depth;
                } else {
                    // an if-expression, whose own "else if" is no statement
                    std::size_t end = if_end(i, nesting + 1).end;
                    if (end <= i + 1) continue;
                    // The loop's own step then lands on the token after the if-expression, which
                    // has no `end` to count.
                    i = end - 1;
                }
            } else if (s == "while" || s == "for") {
                ++depth;
                // The `do` of this header is expected, so `while a do b() end` counts one block
                // and not two.
                ++awaiting_do;
            } else if (s == "do") {
                if (awaiting_do > 0) {
                    --awaiting_do;
                } else {
                    ++depth;
                }
            } else if (s == "end" || s == "until") {
                if (--depth == 0) return i + 1;
            }
        }
        return i;
    }

    // Also serves simple_end as the reader of a name or bracketed expression with its suffixes.
    // Each suffix overwrites `last`, so for `f().x` the call sets Other and `.x` then sets Field:
    // only the final one decides whether and how the target can be assigned.
    Target read_target(std::size_t i) const {
        Target t{i, Target::Last::Other, 0, 0};
        std::size_t j;
        if (is(i, "(")) {
            j = skip_balanced(i);
        } else {
            j = i + 1;
            t.last = Target::Last::Name;
        }
        while (true) {
            if (is(j, ".") && is_name(j + 1)) {
                t = {j + 2, Target::Last::Field, j, j + 1};
                j += 2;
            } else if (is(j, "[")) {
                std::size_t k = skip_balanced(j);
                t = {k, Target::Last::Index, j, k - 1};
                j = k;
            } else if (is(j, ":") && is_name(j + 1)) {
                j = call_args(j + 2);
                t = {j, Target::Last::Other, 0, 0};
            } else if (is(j, "(") || is(j, "{") || tok(j).kind == Kind::String || tok(j).kind == Kind::InterpSimple) {
                j = call_args(j);
                t = {j, Target::Last::Other, 0, 0};
            } else {
                break;
            }
        }
        t.end = j;
        return t;
    }
    std::size_t call_args(std::size_t i) const {
        if (is(i, "(") || is(i, "{")) return skip_balanced(i);
        return i + 1;
    }

    // Past the expression starting at `i`.
    std::size_t expr_end(std::size_t i, int depth = 0) {
        if (too_deep(i, depth)) return i;
        // Operators are not ranked, since only the end is wanted: operands and binary operators
        // alternate until an operand is followed by something else, as at `x` in `y = a + b x =
        // 1`.
        while (true) {
            while (is(i, "-") || is(i, "not") || is(i, "#") || is(i, "~")) ++i;
            std::size_t j = simple_end(i, depth);
            if (j == i) return i;
            i = j;
            while (is(i, "::") && !(is_name(i + 1) && is(i + 2, "::"))) i = read_type(i + 1);
            Kind k = tok(i).kind;
            if ((k != Kind::Op && k != Kind::Name) || !is_binary_op(text(i))) return i;
            ++i;
        }
    }
    std::size_t simple_end(std::size_t i, int depth) {
        const Token& t = tok(i);
        switch (t.kind) {
            case Kind::Number:
            case Kind::String:
            case Kind::InterpSimple:
                return i + 1;
            case Kind::InterpBegin: {
                std::size_t j = i + 1;
                while (true) {
                    // Each brace holds an expression; InterpMid leads to the next one and
                    // InterpEnd closes the string. On another token the index is returned as it
                    // stands, so broken text can't loop.
                    j = expr_end(j, depth + 1);
                    if (tok(j).kind == Kind::InterpMid) {
                        ++j;
                        continue;
                    }
                    return tok(j).kind == Kind::InterpEnd ? j + 1 : j;
                }
            }
            case Kind::Name: {
                std::string_view s = text(i);
                if (s == "nil" || s == "true" || s == "false") return i + 1;
                if (s == "function") return skip_block(function_header(i, false), depth + 1);
                if (s == "if") return if_end(i, depth).end;
                if (is_keyword(s)) return i;
                return read_target(i).end;
            }
            case Kind::Op:
                if (is(i, "...")) return i + 1;
                if (is(i, "{")) return skip_balanced(i);
                if (is(i, "(")) return read_target(i).end;
                return i;
            default:
                return i;
        }
    }

    // Token indexes. `end` is set even when the reading failed, so skip_block can go on from
    // there; when `ok` is set, `thens` has one entry more than `elseifs`.
    struct IfParts {
        std::vector<std::size_t> thens;
        std::vector<std::size_t> elseifs;
        std::size_t else_at = 0;
        std::size_t end = 0;
        bool ok = false;
    };
    IfParts if_end(std::size_t i, int depth) {
        IfParts p;
        std::size_t j = expr_end(i + 1, depth + 1);
        while (true) {
            if (!is(j, "then")) {
                p.end = j;
                return p;
            }
            p.thens.push_back(j);
            // An if-expression nested in a branch is consumed whole by expr_end, so the `else`
            // found next is this one's.
            j = expr_end(j + 1, depth + 1);
            if (is(j, "elseif")) {
                p.elseifs.push_back(j);
                j = expr_end(j + 1, depth + 1);
                continue;
            }
            if (!is(j, "else")) {
                p.end = j;
                return p;
            }
            p.else_at = j;
            p.end = expr_end(j + 1, depth + 1);
            p.ok = true;
            return p;
        }
    }

    void if_expression(std::size_t i) {
        // `if a then x elseif b then y else z` becomes `(((a) and {x} or ((b) and {y} or
        // {z}))[1])`. The tables keep a false or nil x from falling through to the `or`: {x}
        // always counts as true, and [1] takes the value out again.
        IfParts p = if_end(i, 0);
        if (!p.ok) return;  // malformed: Lua reports it
        int seq = ++seq_;
        for (std::size_t t : p.thens) in_if_expression_[t] = true;
        in_if_expression_[p.else_at] = true;
        replace(i, "(((");
        for (std::size_t t : p.thens) replace(t, ") and {");
        for (std::size_t e : p.elseifs) replace(e, "} or ((");
        replace(p.else_at, "} or {");
        // Each elseif opened a group of its own, hence one more ")" for each.
        add(tok(p.end - 1).end, "}" + std::string(p.elseifs.size(), ')') + ")[1])", 0, seq);
    }

    void compound_assignment(std::size_t i) {
        // scan tries this wherever a name or "(" may begin a statement; without a compound
        // operator after the target nothing is edited.
        Target t = read_target(i);
        std::string_view base = compound_base(tok(t.end).kind == Kind::Op ? text(t.end) : "");
        if (base.empty() || t.last == Target::Last::Other) return;
        std::size_t op = t.end;
        std::size_t value_end = expr_end(op + 1);
        int seq = ++seq_;
        // The target's own tokens must not start another statement: in `f(x).y += 1` the "("
        // follows a name, and `(x).y += 1` would be rewritten a second time.
        no_statement_until_ = op + 1;
        if (t.last == Target::Last::Name && t.end == i + 1) {
            // `x *= a + b` becomes `x = x * (a + b)`; the parentheses keep the value whole.
            replace(op, "= " + std::string(text(i)) + " " + std::string(base) + " (");
            add(tok(value_end - 1).end, ")", 0, seq);
            return;
        }
        // `a.b.c += 1` becomes `do local __o, __k = a.b, "c"; __o[__k] = __o[__k] + (1) end`. The
        // object and key are kept in locals so that each is evaluated once, which matters in
        // `t[f()] += 1`.
        add(tok(i).begin, "do local __o, __k = ", 1, seq);
        if (t.last == Target::Last::Field) {
            replace(t.open, ", \"");
            add(tok(t.close).end, "\"", 1, seq);
        } else {
            replace(t.open, ", ");
            replace(t.close, "");
        }
        replace(op, "; __o[__k] = __o[__k] " + std::string(base) + " (");
        add(tok(value_end - 1).end, ") end", 0, seq);
    }

    void continue_statement(std::size_t i) {
        for (auto b = blocks_.rbegin(); b != blocks_.rend(); ++b) {
            // The until condition still sees the body's locals, so Lua would reject a goto that
            // jumps over one of them to the end of the body.
            if (b->kind == BlockKind::Repeat) return refuse(i, "continue inside repeat ... until");
            if (b->kind == BlockKind::Function) break;
            if (b->kind == BlockKind::Loop) {
                // The first continue of a loop gives it a number; further ones share it, and
                // name() writes the label when the loop's `end` comes.
                if (b->label == 0) b->label = ++labels_;
                replace(i, "goto __continue_" + std::to_string(b->label));
                return;
            }
        }
        refuse(i, "continue outside a loop");
    }
    bool names_continue(std::size_t next) const {
        // Tells a variable or function called continue from the statement: `continue(x)`,
        // `continue.y` and `continue += 1` use the name.
        Kind k = tok(next).kind;
        if (k == Kind::String || k == Kind::InterpSimple || k == Kind::InterpBegin) return true;
        if (k != Kind::Op) return false;
        std::string_view s = text(next);
        // "::" too: `::continue::` is a 5.4 label, left alone with its gotos.
        return s == "(" || s == "=" || s == "." || s == "[" || s == ":" || s == "::" || s == "," ||
               !compound_base(s).empty();
    }

    // `type X<T> = ...` and `export type ...` at a statement's start.
    bool type_statement(std::size_t i) {
        std::size_t j = i;
        if (is(j, "export") && is(j + 1, "type")) ++j;
        // `type(x)` and `type = 1` fail these tests and stay ordinary code.
        if (!is(j, "type") || !is_name(j + 1)) return false;
        std::size_t k = j + 2;
        if (is(k, "<")) k = skip_angles(k);
        if (!is(k, "=")) return false;
        blank(i, read_type(k + 1));
        return true;
    }

    void local_names(std::size_t i) {
        std::size_t j = i + 1;
        // For `local function` the loop ends at once, because function is a keyword; scan handles
        // it when it gets there.
        while (is_name(j)) {
            ++j;
            if (is(j, "<") && is_name(j + 1) && is(j + 2, ">")) j += 3;  // a 5.4 attribute
            if (is(j, ":")) {
                std::size_t k = read_type(j + 1);
                blank(j, k);
                j = k;
            }
            if (!is(j, ",")) return;
            ++j;
        }
    }

    void for_header(std::size_t i) {
        std::size_t j = i + 1;
        std::size_t names = 0;
        while (is_name(j)) {
            ++names;
            ++j;
            if (is(j, ":")) {
                std::size_t k = read_type(j + 1);
                blank(j, k);
                j = k;
            }
            if (!is(j, ",")) break;
            ++j;
        }
        if (names == 0 || !is(j, "in")) return;
        std::size_t first = j + 1;
        std::size_t end = expr_end(first);
        // Only a single expression right before `do` is wrapped, as `for k, v in t do` into `for
        // k, v in __iter(t) do`. `in next, t do` has a comma after the first expression and is
        // left as plain Lua.
        if (end == first || !is(end, "do") || calls_an_iterator_factory(first, end)) return;
        int seq = ++seq_;
        add(tok(first).begin, "__iter(", 1, seq);
        add(tok(end - 1).end, ")", 0, seq);
        uses_iter_ = true;
    }

    // `pairs(t)`, `s:gmatch(p)` and the like: plain Lua, which stays as it is.
    bool calls_an_iterator_factory(std::size_t first, std::size_t end) const {
        static constexpr std::string_view kFactories[] = {"pairs", "ipairs", "gmatch", "codes", "wrap"};
        std::size_t callee = std::string_view::npos;
        std::size_t j = first;
        while (j < end) {
            // Only a call that ends the expression counts, and brackets are passed whole. In
            // `s:gmatch(p)` the callee is gmatch, while in `pairs(t).x` the later tokens clear it
            // again.
            if (is(j, "(") && j > first && is_name(j - 1)) {
                callee = j - 1;
                j = skip_balanced(j);
                if (j == end) break;
                continue;
            }
            callee = std::string_view::npos;
            j = is(j, "(") || is(j, "[") || is(j, "{") ? skip_balanced(j) : j + 1;
        }
        return callee != std::string_view::npos &&
               std::find(std::begin(kFactories), std::end(kFactories), text(callee)) != std::end(kFactories);
    }

    void interpolation(std::size_t i) {
        const Token& t = tok(i);
        std::string_view segment = src_.substr(t.begin + 1, t.end - t.begin - 2);
        std::string literal = segment.empty() ? std::string() : "\"" + lua_string_body(segment) + "\"";
        // `hi {name}!` arrives with two string segments and becomes `("hi " .. __tostring(name) ..
        // "!")`. Empty segments are left out, so `{x}` is `(__tostring(x))`.
        switch (t.kind) {
            case Kind::InterpSimple:
                // The parentheses allow a method call on the literal, as in ("a"):upper().
                replace(i, "(" + (literal.empty() ? std::string("\"\"") : literal) + ")");
                return;
            case Kind::InterpBegin:
                replace(i, "(" + (literal.empty() ? "" : literal + " .. ") + "__tostring(");
                break;
            case Kind::InterpMid:
                replace(i, ")" + (literal.empty() ? "" : " .. " + literal) + " .. __tostring(");
                break;
            default:
                replace(i, ")" + (literal.empty() ? "" : " .. " + literal) + ")");
                break;
        }
        uses_tostring_ = true;
    }

    void scan() {
        std::size_t prev = std::string_view::npos;
        // Index of the second "::" of a label, so that it isn't taken for a cast.
        std::size_t label_close = std::string_view::npos;
        // Tokens inside a rewritten construct are still visited, so nested constructs get edits of
        // their own.
        for (std::size_t i = 0; !is_eof(i) && !refusal_; ++i) {
            if (blanked_[i]) continue;
            const Token& t = tok(i);
            if (t.kind >= Kind::InterpSimple && t.kind <= Kind::InterpEnd) {
                interpolation(i);
            } else if (only_interp_) {
                // the rest is Lua 5.4 already
            } else if (t.kind == Kind::Number) {
                if (auto n = lua_number(text(i))) replace(i, std::move(*n));
            } else if (t.kind == Kind::Name) {
                name(i, statement_may_follow(prev) && i >= no_statement_until_);
                if (blanked_[i]) continue;
            } else if (is(i, "(") && statement_may_follow(prev) && i >= no_statement_until_) {
                compound_assignment(i);
            } else if (is(i, "::") && i != label_close) {
                if (is_name(i + 1) && is(i + 2, "::")) {
                    label_close = i + 2;  // a 5.4 label, left alone
                } else {
                    blank(i, read_type(i + 1));  // a cast
                    continue;
                }
            }
            prev = i;
        }
    }

    void name(std::size_t i, bool at_statement) {
        std::string_view s = text(i);
        if (at_statement) {
            if (s == "continue" && !names_continue(i + 1)) return continue_statement(i);
            if ((s == "type" || s == "export") && type_statement(i)) return;
            if (!is_keyword(s)) return compound_assignment(i);
        }
        if (s == "function") {
            function_header(i, true);
            blocks_.push_back({BlockKind::Function});
        } else if (s == "local") {
            local_names(i);
        } else if (s == "if") {
            // An if-expression has no `end`, so it must not open a block.
            if (at_statement) {
                blocks_.push_back({BlockKind::Other});
            } else {
                if_expression(i);
            }
        } else if (s == "while") {
            blocks_.push_back({BlockKind::Loop, true});
        } else if (s == "for") {
            blocks_.push_back({BlockKind::Loop, true});
            for_header(i);
        } else if (s == "do") {
            // A function inside a loop's header stands on top of the loop's block, so its own `do`
            // isn't mistaken for the loop's.
            if (!blocks_.empty() && blocks_.back().awaiting_do) {
                blocks_.back().awaiting_do = false;
            } else {
                blocks_.push_back({BlockKind::Other});
            }
        } else if (s == "repeat") {
            blocks_.push_back({BlockKind::Repeat});
        } else if (s == "return" && !blocks_.empty()) {
            // Index 0 can mean no return, since a block's opener stands before its return.
            blocks_.back().return_at = i;
        } else if ((s == "end" || s == "until") && !blocks_.empty()) {
            Block b = blocks_.back();
            blocks_.pop_back();
            if (b.label == 0) return;
            // A label may not follow a return: the return gets a block of its own.
            std::string close;
            if (b.return_at != 0) {
                replace(b.return_at, "do return");
                close = "end ";
            }
            // The label goes right before the loop's `end`, where Lua lets a goto pass the body's
            // locals. A body ending in `return x` gives `do return x end ::__continue_1:: end`.
            add(tok(i).begin, close + "::__continue_" + std::to_string(b.label) + ":: ", 1, ++seq_);
        }
    }

    std::string_view src_;
    // Declared before blanked_ and in_if_expression_, whose sizes are read from it during
    // construction; members are initialised in declaration order.
    std::vector<Token> toks_;
    std::vector<bool> blanked_;
    // The "then" and "else" of if-expressions: no statement follows them.
    std::vector<bool> in_if_expression_;
    bool only_interp_;
    std::vector<Edit> edits_;
    std::vector<Block> blocks_;
    std::optional<Refusal> refusal_;
    std::size_t no_statement_until_ = 0;
    int seq_ = 0;
    // Counts from 1, as 0 in Block::label means no label; numbers are not reused within a chunk,
    // so nested loops get different labels.
    int labels_ = 0;
    bool uses_iter_ = false;
    bool uses_tostring_ = false;
};

Result<std::string> convert(std::string_view text, std::string_view chunk, bool only_interp) {
    auto refused = [&](const Refusal& r) {
        return Err{std::string(chunk) + ":" + std::to_string(r.line) + ": " + r.what + " is not supported here"};
    };
    auto toks = Lexer(text).run();
    if (!toks) return refused(toks.error());
    auto out = Pass(text, std::move(*toks), only_interp).run();
    if (!out) return refused(out.error());
    // Error lines only match if no edit adds or loses a line feed; builds without NDEBUG check it
    // here.
    assert(std::count(out->begin(), out->end(), '\n') == std::count(text.begin(), text.end(), '\n'));
    return std::move(*out);
}

}  // namespace

Result<std::string> luau_to_lua(std::string_view text, std::string_view chunk) { return convert(text, chunk, false); }

// Only the backquoted strings are rewritten; the rest must already be Lua 5.4.
Result<std::string> interpolate_backquotes(std::string_view text, std::string_view chunk) {
    return convert(text, chunk, true);
}

}  // namespace tavo::script
