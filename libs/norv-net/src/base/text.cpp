/*
 * Decodes, filters, trims and escapes UTF-8 text one character at a time. The walks go through
 * for_each_char(), which takes each character from decode(); append_outside() calls decode()
 * itself so that it can stop at its limit. A malformed byte comes out of decode() as U+FFFD with
 * length 1, while a real U+FFFD has length 3, and callers that must tell the two apart look at the
 * length.
 */
#include "base/text.hpp"

namespace norv_net::text {

namespace detail {

// `text` must not be empty, as byte 0 is read unchecked. `c` is set to U+FFFD first, so a return
// of 1 past the ASCII case reports just that byte as malformed, and the next call starts at the
// byte after it. E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, with length 3.
std::size_t decode(std::string_view text, char32_t& c) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(0);
    c = U'\uFFFD';
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t len;
    char32_t value;
    char32_t min;
    // C0, C1 and F5 to FF start no character, nor does a lone continuation byte 80 to BF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, value = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, value = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, value = b0 & 0x07, min = 0x10000;
    } else {
        return 1;
    }
    if (text.size() < len) return 1;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 1;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
    c = value;
    return len;
}

}  // namespace detail

namespace {

bool is_line_breaker(char32_t c) {
    return is_control(c) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_name_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_';
}

template <class Keep>
std::string keep_chars(std::string_view text, std::size_t n, Keep keep) {
    std::string out;
    std::size_t kept = 0;
    for_each_char(text, [&](char32_t c, std::string_view) {
        // Once n characters are kept the rest is walked but dropped; characters refused by `keep`
        // do not count towards n.
        if (kept == n || !keep(c)) return;
        append_utf8(out, c);
        ++kept;
    });
    return out;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t n) {
    return keep_chars(text, n, [](char32_t c) { return !is_line_breaker(c); });
}

std::string name_chars(std::string_view text, std::size_t n) { return keep_chars(text, n, is_name_char); }

std::string sanitize_limited(std::string_view text, std::size_t n) {
    std::string kept;
    for_each_char(text, [&](char32_t c, std::string_view bytes) {
        // Controls go before the trim, so white space that stood behind one at either end is
        // trimmed too.
        if (!is_control(c)) kept.append(bytes);
    });
    return first_chars(trim_white_space(kept), n);
}

std::string first_chars(std::string_view text, std::size_t n) {
    return keep_chars(text, n, [](char32_t) { return true; });
}

void append_outside(std::string& out, std::string_view text, std::size_t max_chars, bool quoted) {
    static constexpr char digits[] = "0123456789abcdef";
    // Digits come out lowest first, hence the reversal: 0x1b gives b, then 1. The do-while writes
    // a single 0 for zero.
    auto hex = [&out](unsigned v) {
        std::string reversed;
        do {
            reversed += digits[v & 0xf];
            v >>= 4;
        } while (v);
        out.append(reversed.rbegin(), reversed.rend());
    };
    std::size_t taken = 0;
    // An escape counts as the one character it stands for, so the output can be much longer than
    // max_chars.
    for (; !text.empty() && taken < max_chars; ++taken) {
        char32_t c;
        std::size_t len = detail::decode(text, c);
        std::string_view bytes = text.substr(0, len);
        text.remove_prefix(len);
        if (c == U'\uFFFD' && len == 1) {
            out += "\\x{";
            hex(static_cast<unsigned char>(bytes[0]));
            out += '}';
        } else if (c == '\\' || (quoted && c == '"')) {
            // A backslash is doubled so that text which already looks like an escape cannot be
            // taken for one.
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else if (is_line_breaker(c)) {
            out += "\\u{";
            hex(static_cast<unsigned>(c));
            out += '}';
        } else {
            out += bytes;
        }
    }
    // Text of exactly max_chars characters is used up by now and gets no mark.
    if (!text.empty()) out += "\u2026";
}

std::string outside(std::string_view text, std::size_t max_chars) {
    std::string out;
    append_outside(out, text, max_chars);
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for_each_char(text, [&](char32_t, std::string_view) { ++count; });
    return count;
}

bool is_utf8(std::string_view text) {
    bool ok = true;
    // A real U+FFFD takes three bytes; one byte standing for it is a malformed sequence.
    for_each_char(text,
                  [&ok](char32_t c, std::string_view bytes) { ok = ok && !(c == U'\uFFFD' && bytes.size() == 1); });
    return ok;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_char(text, [&out](char32_t c, std::string_view bytes) {
        // A malformed byte grows from one byte to three here; a real U+FFFD is written as the same
        // three bytes it had.
        if (c == U'\uFFFD')
            append_utf8(out, c);
        else
            out.append(bytes);
    });
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // Find the first and the end of the last character that is not white space.
    std::size_t begin = text.size(), end = 0, at = 0;
    // For two blanks, ab and a blank, begin becomes 2 and end 4. With nothing but white space
    // begin stays at the size and end at 0, which gives the empty view.
    for_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (!is_white_space(c)) {
            if (begin == text.size()) begin = at;
            end = at + bytes.size();
        }
        at += bytes.size();
    });
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = 0, at = 0;
    for_each_char(text, [&](char32_t c, std::string_view bytes) {
        at += bytes.size();
        if (!is_white_space(c)) end = at;
    });
    return text.substr(0, end);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// `c` is taken to be a scalar value; surrogates and values past U+10FFFF are not checked here.
// 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace norv_net::text
