/*
 * Reads strict JSON in one forward pass over text_, with pos_ as the next unread byte. A caller
 * either takes a whole tree through value, or walks a container itself with open, next_element or
 * next_key, colon and end; both ways run on the same parse_ steps and share the depth count. A
 * step that fails stores its text and position in error_ and gives false or -1, and the public
 * wrappers move that text out as the Err. After a failure the cursor is not put back, so reading
 * must stop there.
 */
#include "proto/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>

namespace norv_net::proto {

namespace {

// Opening the 128th array or object refuses the document: the bound on the
// reader's recursion and on the depth of what a peer can make us hold.
constexpr int kMaxDepth = 127;

// The four whitespace bytes of JSON; the library's isspace would also let through vertical tab and
// form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one code point as UTF-8: 0x20AC becomes E2 82 AC. parse_string passes no surrogate and
// nothing above 0x10FFFF, so four bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // n is the number of bytes after the lead byte. lo and hi narrow the first of them, the
        // one place where overlong forms, surrogates and too large values show.
        int n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            // E0 with a second byte under A0 would be a value below 0x800, which fits in two
            // bytes; ED with one above 9F would be a surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            // F0 with a second byte under 90 would be a value below 0x10000; F4 with one above 8F
            // would pass 0x10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The sequence takes n + 1 bytes, so exactly n left is already too few; this keeps the
        // reads of p[1] to p[n] inside the text.
        if (end - p <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= n; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += n + 1;
    }
    return true;
}

// Elements and members gather here while their container is read, so that
// each array and object is allocated once, at its final size; a deque keeps
// the entry being read in place while deeper levels push theirs. Each container
// takes back what it put on before it returns, so cursors on one thread
// never see each other's entries.
thread_local std::deque<JsonValue> items_;
thread_local std::deque<std::pair<std::string, JsonValue>> members_;

// Gives back what a container put on the stack, also when it is refused.
template <class Stack>
struct Mark {
    Stack& stack;
    // Entries below this index belong to the containers around this one. Erasing from here to the
    // end leaves references to those entries valid, which the outer parse_value calls still hold.
    std::size_t base = stack.size();
    ~Mark() { stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end()); }
};

}  // namespace

std::string JsonCursor::position(std::string_view text, std::size_t prefix) const {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < prefix; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string out(text);
    out += " at line " + std::to_string(line) + " column " + std::to_string(prefix - line_start);
    return out;
}

// The position counts the faulty byte itself; at the end of the text it is
// that of the last byte.
bool JsonCursor::fail(std::string_view text, std::size_t index) {
    error_ = position(text, std::min(text_.size(), index + 1));
    return false;
}

// Points at the last byte already read, where ahead points at the next unread one: with pos_ 5 on
// the first line they give columns 5 and 6.
std::string JsonCursor::here(std::string_view text) const { return position(text, pos_); }

std::string JsonCursor::ahead(std::string_view text) const { return position(text, std::min(text_.size(), pos_ + 1)); }

// Moves the text out of error_, so a failure can be reported once.
Result<void> JsonCursor::result(bool ok) {
    if (ok) return {};
    return Err{std::move(error_)};
}

// Skips whitespace but leaves the byte it gives unread. The '\0' at the end looks the same as a
// NUL in the text, so callers compare pos_ with the size to tell the end.
char JsonCursor::peek() {
    while (pos_ < text_.size() && is_space(text_[pos_]))
        ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Steps over the bracket without looking at it, so the caller must have peeked it. The depth falls
// again when parse_next_element or parse_next_key reads the closing one.
bool JsonCursor::parse_open() {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;
    return true;
}

// Gives 1 when an element is next, 0 when the array has closed and -1 for a fault. `first` must be
// true for the first call alone, as later calls require a comma: "[1,2]" gives 1, 1, 0.
int JsonCursor::parse_next_element(bool first) {
    char c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        return 0;
    }
    if (pos_ == text_.size()) {
        fail("EOF while parsing a list", pos_);
        return -1;
    }
    if (!first) {
        if (c != ',') {
            fail("expected `,` or `]`", pos_);
            return -1;
        }
        ++pos_;
        // The close was tested before the comma, so "[]" passes above, and a bracket found here
        // follows a comma. If the text ends here instead, 1 is given and reading the value reports
        // the end.
        if (peek() == ']') {
            fail("trailing comma", pos_);
            return -1;
        }
    }
    return 1;
}

// The object's counterpart of parse_next_element, with the same 1, 0 and -1. With 1 the key has
// been read and the colon has not, so parse_colon must come next.
int JsonCursor::parse_next_key(bool first, std::string& key) {
    char c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        return 0;
    }
    if (pos_ == text_.size()) {
        fail("EOF while parsing an object", pos_);
        return -1;
    }
    if (!first) {
        if (c != ',') {
            fail("expected `,` or `}`", pos_);
            return -1;
        }
        ++pos_;
        c = peek();
        if (c == '}') {
            fail("trailing comma", pos_);
            return -1;
        }
        if (pos_ == text_.size()) {
            fail("EOF while parsing a value", pos_);
            return -1;
        }
    }
    if (c != '"') {
        fail("key must be a string", pos_);
        return -1;
    }
    ++pos_;
    return parse_string(key) ? 1 : -1;
}

bool JsonCursor::parse_colon() {
    char c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (pos_ == text_.size()) return fail("EOF while parsing an object", pos_);
    return fail("expected `:`", pos_);
}

// Matches the letters after the first, which parse_value has already consumed. What follows is not
// looked at: the x of "nullx" is refused by the next step, which wants a comma, a close or the
// end.
bool JsonCursor::parse_ident(std::string_view rest) {
    for (char want : rest) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value", pos_);
        if (text_[pos_] != want) return fail("expected ident", pos_);
        ++pos_;
    }
    return true;
}

bool JsonCursor::parse_hex4(std::uint32_t& out) {
    const std::size_t n = text_.size();
    // pos_ never passes n, so the subtraction cannot wrap.
    if (n - pos_ < 4) return fail("EOF while parsing a string", n);
    out = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(text_[pos_ + i]);
        if (d < 0) return fail("invalid escape", pos_ + 3);
        // "20AC" runs through 0x2, 0x20 and 0x20A to 0x20AC.
        out = out * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return true;
}

// Reads from after the opening quote to after the closing one.
bool JsonCursor::parse_string(std::string& out) {
    // Makes the target reusable: parse_value passes the same key string again after moving from
    // it.
    out.clear();
    // Start of the run of plain bytes not yet copied. Runs are appended whole at an escape or at
    // the closing quote, not byte by byte.
    std::size_t start = pos_;
    const std::size_t n = text_.size();
    const char* p = text_.data();
    bool ascii = true;
    for (;;) {
        while (pos_ < n) {
            auto c = static_cast<unsigned char>(p[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            // Tracks raw bytes alone. Escapes append complete UTF-8 sequences, so a string without
            // raw bytes from 0x80 up needs no check.
            ascii &= c < 0x80;
            ++pos_;
        }
        if (pos_ == n) return fail("EOF while parsing a string", n);
        char c = p[pos_];
        if (c == '"') {
            out.append(p + start, pos_ - start);
            ++pos_;
            // Checked once the whole string is read, so a fault in an
            // escape further on is the one reported.
            if (!ascii && !valid_utf8(out)) return fail("invalid unicode code point", pos_ - 1);
            return true;
        }
        if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        out.append(p + start, pos_ - start);
        ++pos_;
        if (pos_ == n) return fail("EOF while parsing a string", n);
        char e = p[pos_++];
        switch (e) {
        case '"':
            out.push_back('"');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case '/':
            out.push_back('/');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            std::uint32_t cp = 0;
            if (!parse_hex4(cp)) return false;
            // A low half may come only after a high one, where the branch below reads it, so one
            // met here has no partner.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                for (char want : {'\\', 'u'}) {
                    if (pos_ == n) return fail("EOF while parsing a string", n);
                    if (p[pos_++] != want) return fail("unexpected end of hex escape", pos_ - 1);
                }
                std::uint32_t low = 0;
                if (!parse_hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
                // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default:
            return fail("invalid escape", pos_ - 1);
        }
        start = pos_;
    }
}

// Checks the number's form by hand, then stores it as uint64 when not negative, int64 when
// negative and double otherwise. The caller has made sure that the first byte is '-' or a digit.
bool JsonCursor::parse_number(JsonValue& out) {
    const std::size_t begin = pos_;
    const std::size_t n = text_.size();
    const char* p = text_.data();
    bool negative = p[pos_] == '-';
    if (negative) {
        ++pos_;
        if (pos_ == n) return fail("EOF while parsing a value", n);
        if (!is_digit(p[pos_])) return fail("invalid number", pos_);
    }
    // Integers stay integers while they fit; a longer one becomes a float.
    std::uint64_t mag = 0;
    bool overflow = false;
    if (p[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
        if (pos_ < n && is_digit(p[pos_])) return fail("invalid number", pos_);
    } else {
        const std::size_t first = pos_;
        while (pos_ < n && is_digit(p[pos_]))
            ++pos_;
        // Up to 19 digits always fit in 64 bits; only longer ones need the test.
        for (std::size_t i = first; i < pos_ && !overflow; ++i) {
            // 18446744073709551615 has 20 digits and still fits; one more overflows. mag is then
            // useless, but is_float keeps it from being read, and pos_ is already past the digits.
            auto d = static_cast<std::uint64_t>(p[i] - '0');
            if (pos_ - first <= 19)
                mag = mag * 10 + d;
            else
                overflow = __builtin_mul_overflow(mag, 10, &mag) || __builtin_add_overflow(mag, d, &mag);
        }
    }
    bool is_float = overflow;
    if (pos_ < n && p[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ == n) return fail("EOF while parsing a value", n);
        if (!is_digit(p[pos_])) return fail("invalid number", pos_);
        while (pos_ < n && is_digit(p[pos_]))
            ++pos_;
    }
    if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
        // An exponent makes a float even of a whole value: 1e5 is stored as the double 100000.
        is_float = true;
        ++pos_;
        if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
        if (pos_ == n) return fail("EOF while parsing a value", n);
        if (!is_digit(p[pos_])) return fail("invalid number", pos_);
        while (pos_ < n && is_digit(p[pos_]))
            ++pos_;
    }
    if (!is_float) {
        if (!negative) {
            out.value = mag;
            return true;
        }
        if (mag == 0) {
            out.value = -0.0;  // -0 is the float -0.0
            return true;
        }
        // The negative side reaches one further than the positive: a magnitude of
        // 9223372036854775808 is the lowest int64, and 0 - mag wraps to its bit pattern. A larger
        // one falls through and becomes a double.
        if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            out.value = static_cast<std::int64_t>(0 - mag);
            return true;
        }
    }
    double x = 0;
    auto [ptr, ec] = std::from_chars(p + begin, p + pos_, x);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves x alone both when the number is too large and
        // when it is too small: strtod tells the two apart.
        x = std::strtod(std::string(p + begin, p + pos_).c_str(), nullptr);
    }
    // So 1e400 is refused, while 1e-400, which strtod gives as zero or nearly so, is kept.
    if (std::isinf(x)) return fail("number out of range", pos_ - 1);
    out.value = x;
    return true;
}

// Reads one value of whatever kind comes next, calling itself for nested ones. On false `out` may
// be half set, as the literals are stored before their letters are checked, so callers must drop
// it.
bool JsonCursor::parse_value(JsonValue& out) {
    char c = peek();
    // A NUL byte in the text is no end: it is a byte that starts no value.
    if (pos_ == text_.size()) return fail("EOF while parsing a value", pos_);
    switch (c) {
    case 'n':
        ++pos_;
        out.value = nullptr;
        return parse_ident("ull");
    case 't':
        ++pos_;
        out.value = true;
        return parse_ident("rue");
    case 'f':
        ++pos_;
        out.value = false;
        return parse_ident("alse");
    case '"': {
        ++pos_;
        // The string is built straight in its place in the tree, which saves a copy.
        auto& s = out.value.emplace<std::string>();
        return parse_string(s);
    }
    case '[': {
        if (!parse_open()) return false;
        Mark<std::deque<JsonValue>> mark{items_};
        for (bool first = true;; first = false) {
            int more = parse_next_element(first);
            if (more < 0) return false;
            if (more == 0) break;
            if (!parse_value(items_.emplace_back())) return false;
        }
        // `out` may itself be an entry of items_, but then it lies below mark.base and is neither
        // moved nor erased here. In "[1,[2,3]]" the inner base is 2: it moves entries 2 and 3 out,
        // the mark drops them, and the outer array then moves entries 0 and 1.
        auto& items = out.value.emplace<JsonValue::Array>();
        items.reserve(items_.size() - mark.base);
        std::move(items_.begin() + static_cast<std::ptrdiff_t>(mark.base), items_.end(), std::back_inserter(items));
        return true;
    }
    case '{': {
        if (!parse_open()) return false;
        Mark<std::deque<std::pair<std::string, JsonValue>>> mark{members_};
        std::string key;
        for (bool first = true;; first = false) {
            int more = parse_next_key(first, key);
            if (more < 0) return false;
            if (more == 0) break;
            if (!parse_colon()) return false;
            // The key goes on the stack before its value is read, so members keep the order of the
            // text. A repeated key is not looked for and becomes a second entry.
            if (!parse_value(members_.emplace_back(std::move(key), JsonValue{}).second)) return false;
        }
        auto& members = out.value.emplace<JsonValue::Object>();
        members.reserve(members_.size() - mark.base);
        std::move(members_.begin() + static_cast<std::ptrdiff_t>(mark.base), members_.end(),
                  std::back_inserter(members));
        return true;
    }
    default:
        if (c == '-' || is_digit(c)) return parse_number(out);
        return fail("expected value", pos_);
    }
}

// Stops right after the value; whether more text follows is for end to test.
Result<JsonValue> JsonCursor::value() {
    JsonValue v;
    if (!parse_value(v)) return Err{std::move(error_)};
    return v;
}

Result<void> JsonCursor::open() { return result(parse_open()); }

// Gives 1, 0 or -1 as parse_next_key does, and `key` means something only with 1. The view points
// into the text or into scratch, so it must be used before scratch is changed.
int JsonCursor::take_key(bool first, std::string_view& key, std::string& scratch) {
    // The common key, plain text between its quotes, is not copied; any
    // other case (an escape, the end of the object, a fault) takes the full
    // way from where it began.
    const std::size_t at = pos_;
    char c = peek();
    if (first || c == ',') {
        if (!first) {
            ++pos_;
            c = peek();
        }
        if (c == '"') {
            const std::size_t start = pos_ + 1, n = text_.size();
            std::size_t end = start;
            bool ascii = true;
            for (; end < n; ++end) {
                auto b = static_cast<unsigned char>(text_[end]);
                if (b == '"' || b == '\\' || b < 0x20) break;
                ascii &= b < 0x80;
            }
            // The bytes are checked as UTF-8 here because this way goes round parse_string, which
            // would otherwise do it.
            if (end < n && text_[end] == '"' && (ascii || valid_utf8(text_.substr(start, end - start)))) {
                key = text_.substr(start, end - start);
                pos_ = end + 1;
                return 1;
            }
        }
    }
    // Goes back before the comma and the whitespace, since parse_next_key expects to read the
    // comma itself.
    pos_ = at;
    int more = parse_next_key(first, scratch);
    key = scratch;
    return more;
}

// Skips the opening quote unchecked, so the caller must have peeked it.
bool JsonCursor::take_string(std::string& out) {
    ++pos_;
    return parse_string(out);
}

// True when an element is ready to be read, false once the closing bracket has been consumed.
Result<bool> JsonCursor::next_element(bool first) {
    int more = parse_next_element(first);
    if (more < 0) return Err{std::move(error_)};
    return more > 0;
}

Result<bool> JsonCursor::next_key(bool first, std::string& key) {
    int more = parse_next_key(first, key);
    if (more < 0) return Err{std::move(error_)};
    return more > 0;
}

Result<void> JsonCursor::colon() { return result(parse_colon()); }

Result<void> JsonCursor::end() {
    if (!at_end()) return Err{ahead("trailing characters")};
    return {};
}

// Takes the text as exactly one value: "{} {}" is refused by end although its first value is good.
Result<JsonValue> read_json(std::string_view text) {
    JsonCursor cursor(text);
    auto v = cursor.value();
    if (!v) return v;
    if (auto r = cursor.end(); !r) return Err{std::move(r).error()};
    return v;
}

}  // namespace norv_net::proto
