/*
 * Decodes, checks, measures, trims and encodes UTF-8 by hand. One decoder, `next`, does the
 * reading: the checking, counting and trimming loops call it with a byte offset, which it moves on
 * by at least one byte even over bad input, so the loops end. `append` is the way back, from a
 * character to bytes.
 */
#include "config/utf8.hpp"

namespace tavo::utf8 {

// `at` must be below the text's size, as the lead byte is read unchecked. The bytes E2 82 AC start
// with c = 0x02, then give 0x82, then 0x20AC.
std::optional<char32_t> next(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t size;
    char32_t c;
    char32_t least;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xe0) == 0xc0) {
        // `least` is the smallest value that needs this many bytes: C0 AF decodes to 0x2F, below
        // 0x80, and is refused.
        size = 2, c = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        size = 3, c = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        size = 4, c = lead & 0x07, least = 0x10000;
    } else {
        ++at;
        return std::nullopt;
    }
    if (text.size() - at < size) {
        ++at;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            ++at;
            return std::nullopt;
        }
        c = (c << 6) | (byte(at + i) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if (c < least || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) {
        ++at;
        return std::nullopt;
    }
    at += size;
    return c;
}

bool valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!next(text, at)) return false;
    }
    return true;
}

// Counts calls of `next`, so in invalid text a byte that starts no character counts as one.
std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n)
        next(text, at);
    return n;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t at = begin;
        auto c = next(text, at);
        if (!c || !is_white_space(*c)) break;
        begin = at;
    }
    // `end` moves only past characters that are not white space, so inner blanks stay; bytes that
    // don't decode count as text.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        auto c = next(text, at);
        if (!c || !is_white_space(*c)) end = at;
    }
    return text.substr(begin, end - begin);
}

// Expects a Unicode scalar value, as `c` is not checked: U+00E9 becomes C3 A9.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

}  // namespace tavo::utf8
