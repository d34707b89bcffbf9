#include "proto/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace norv_net::proto {

namespace {

// Opening the 128th array or object refuses the document: the bound on the
// reader's recursion and on the depth of what a peer can make us hold.
constexpr int kMaxDepth = 127;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
        int n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (end - p <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= n; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += n + 1;
    }
    return true;
}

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
std::string JsonCursor::fault_at(std::string_view text, std::size_t index) const {
    return position(text, std::min(text_.size(), index + 1));
}

std::string JsonCursor::here(std::string_view text) const { return position(text, pos_); }

char JsonCursor::peek() {
    while (pos_ < text_.size() && is_space(text_[pos_]))
        ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

Result<void> JsonCursor::open() {
    if (++depth_ > kMaxDepth) return Err{fault_at("recursion limit exceeded", pos_)};
    ++pos_;
    return {};
}

Result<bool> JsonCursor::next_element(bool first) {
    char c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (!first) {
        if (c == '\0') return Err{fault_at("EOF while parsing a list", pos_)};
        if (c != ',') return Err{fault_at("expected `,` or `]`", pos_)};
        ++pos_;
        c = peek();
        if (c == ']') return Err{fault_at("trailing comma", pos_)};
    } else if (c == '\0') {
        return Err{fault_at("EOF while parsing a list", pos_)};
    }
    return true;
}

Result<std::optional<std::string>> JsonCursor::next_key(bool first) {
    char c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        return std::optional<std::string>{};
    }
    if (!first) {
        if (c == '\0') return Err{fault_at("EOF while parsing an object", pos_)};
        if (c != ',') return Err{fault_at("expected `,` or `}`", pos_)};
        ++pos_;
        c = peek();
        if (c == '}') return Err{fault_at("trailing comma", pos_)};
        if (c == '\0') return Err{fault_at("EOF while parsing a value", pos_)};
    } else if (c == '\0') {
        return Err{fault_at("EOF while parsing an object", pos_)};
    }
    if (c != '"') return Err{fault_at("key must be a string", pos_)};
    ++pos_;
    auto key = string_body();
    if (!key) return Err{std::move(key).error()};
    return std::optional<std::string>{std::move(*key)};
}

Result<void> JsonCursor::colon() {
    char c = peek();
    if (c == ':') {
        ++pos_;
        return {};
    }
    if (c == '\0') return Err{fault_at("EOF while parsing an object", pos_)};
    return Err{fault_at("expected `:`", pos_)};
}

Result<void> JsonCursor::end() {
    if (peek() != '\0') return Err{fault_at("trailing characters", pos_)};
    return {};
}

Result<void> JsonCursor::ident(std::string_view rest) {
    for (char want : rest) {
        if (pos_ >= text_.size()) return Err{fault_at("EOF while parsing a value", pos_)};
        if (text_[pos_] != want) return Err{fault_at("expected ident", pos_)};
        ++pos_;
    }
    return {};
}

// Reads from after the opening quote to after the closing one.
Result<std::string> JsonCursor::string_body() {
    std::string out;
    std::size_t start = pos_;
    const std::size_t n = text_.size();
    for (;;) {
        while (pos_ < n) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ == n) return Err{fault_at("EOF while parsing a string", n)};
        char c = text_[pos_];
        if (c == '"') {
            out.append(text_.substr(start, pos_ - start));
            ++pos_;
            // Checked once the whole string is read, so a fault in an
            // escape further on is the one reported.
            if (!valid_utf8(out)) return Err{fault_at("invalid unicode code point", pos_ - 1)};
            return out;
        }
        if (c != '\\') return Err{fault_at("control character (\\u0000-\\u001F) found while parsing a string", pos_)};
        out.append(text_.substr(start, pos_ - start));
        ++pos_;
        if (pos_ == n) return Err{fault_at("EOF while parsing a string", n)};
        char e = text_[pos_++];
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
            auto hex4 = [&]() -> Result<std::uint32_t> {
                if (n - pos_ < 4) return Err{fault_at("EOF while parsing a string", n)};
                std::uint32_t v = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = hex_digit(text_[pos_ + i]);
                    if (d < 0) return Err{fault_at("invalid escape", pos_ + 3)};
                    v = v * 16 + static_cast<std::uint32_t>(d);
                }
                pos_ += 4;
                return v;
            };
            auto first = hex4();
            if (!first) return Err{std::move(first).error()};
            std::uint32_t cp = *first;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return Err{fault_at("lone leading surrogate in hex escape", pos_ - 1)};
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                for (char want : {'\\', 'u'}) {
                    if (pos_ == n) return Err{fault_at("EOF while parsing a string", n)};
                    if (text_[pos_++] != want) return Err{fault_at("unexpected end of hex escape", pos_ - 1)};
                }
                auto second = hex4();
                if (!second) return Err{std::move(second).error()};
                if (*second < 0xDC00 || *second > 0xDFFF)
                    return Err{fault_at("lone leading surrogate in hex escape", pos_ - 1)};
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default:
            return Err{fault_at("invalid escape", pos_ - 1)};
        }
        start = pos_;
    }
}

Result<JsonValue> JsonCursor::number() {
    const std::size_t begin = pos_;
    const std::size_t n = text_.size();
    bool negative = text_[pos_] == '-';
    if (negative) {
        ++pos_;
        if (pos_ == n) return Err{fault_at("EOF while parsing a value", n)};
        if (!is_digit(text_[pos_])) return Err{fault_at("invalid number", pos_)};
    }
    // Integers stay integers while they fit; a longer one becomes a float.
    std::uint64_t mag = 0;
    bool overflow = false;
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return Err{fault_at("invalid number", pos_)};
    } else {
        while (pos_ < n && is_digit(text_[pos_])) {
            auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            if (!overflow && (mag > (UINT64_MAX - d) / 10)) overflow = true;
            if (!overflow) mag = mag * 10 + d;
            ++pos_;
        }
    }
    bool is_float = overflow;
    if (pos_ < n && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ == n) return Err{fault_at("EOF while parsing a value", n)};
        if (!is_digit(text_[pos_])) return Err{fault_at("invalid number", pos_)};
        while (pos_ < n && is_digit(text_[pos_]))
            ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ == n) return Err{fault_at("EOF while parsing a value", n)};
        if (!is_digit(text_[pos_])) return Err{fault_at("invalid number", pos_)};
        while (pos_ < n && is_digit(text_[pos_]))
            ++pos_;
    }
    if (!is_float) {
        if (!negative) return JsonValue{mag};
        if (mag == 0) return JsonValue{-0.0};  // -0 is the float -0.0
        if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) return JsonValue{static_cast<std::int64_t>(0 - mag)};
    }
    double x = 0;
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    auto [ptr, ec] = std::from_chars(first, last, x);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves x alone both when the number is too large and
        // when it is too small: strtod tells the two apart.
        x = std::strtod(std::string(first, last).c_str(), nullptr);
    }
    if (std::isinf(x)) return Err{fault_at("number out of range", pos_ - 1)};
    return JsonValue{x};
}

Result<JsonValue> JsonCursor::value() {
    char c = peek();
    switch (c) {
    case '\0':
        return Err{fault_at("EOF while parsing a value", pos_)};
    case 'n': {
        ++pos_;
        if (auto r = ident("ull"); !r) return Err{std::move(r).error()};
        return JsonValue{nullptr};
    }
    case 't': {
        ++pos_;
        if (auto r = ident("rue"); !r) return Err{std::move(r).error()};
        return JsonValue{true};
    }
    case 'f': {
        ++pos_;
        if (auto r = ident("alse"); !r) return Err{std::move(r).error()};
        return JsonValue{false};
    }
    case '"': {
        ++pos_;
        auto s = string_body();
        if (!s) return Err{std::move(s).error()};
        return JsonValue{std::move(*s)};
    }
    case '[': {
        if (auto r = open(); !r) return Err{std::move(r).error()};
        JsonValue::Array items;
        for (bool first = true;; first = false) {
            auto more = next_element(first);
            if (!more) return Err{std::move(more).error()};
            if (!*more) break;
            auto item = value();
            if (!item) return item;
            items.push_back(std::move(*item));
        }
        return JsonValue{std::move(items)};
    }
    case '{': {
        if (auto r = open(); !r) return Err{std::move(r).error()};
        JsonValue::Object members;
        for (bool first = true;; first = false) {
            auto key = next_key(first);
            if (!key) return Err{std::move(key).error()};
            if (!*key) break;
            if (auto r = colon(); !r) return Err{std::move(r).error()};
            auto item = value();
            if (!item) return item;
            members.emplace_back(std::move(**key), std::move(*item));
        }
        return JsonValue{std::move(members)};
    }
    default:
        if (c == '-' || is_digit(c)) return number();
        return Err{fault_at("expected value", pos_)};
    }
}

Result<JsonValue> read_json(std::string_view text) {
    JsonCursor cursor(text);
    auto v = cursor.value();
    if (!v) return v;
    if (auto r = cursor.end(); !r) return Err{std::move(r).error()};
    return v;
}

}  // namespace norv_net::proto
