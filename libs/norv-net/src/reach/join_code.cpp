/*
 * Turns a certificate fingerprint into a short code that can be read aloud, and checks typed text
 * against a key. Making and parsing both end in canonical(), so two codes can be compared as plain
 * strings. code_matches() tries the wanted text as the key itself first, and only then reads it as
 * a code.
 */
#include "reach/join_code.hpp"

#include <charconv>
#include <cstdint>

#include "base/text.hpp"

namespace norv_net::meet {

namespace {

// Exactly 32 symbols, so any 5-bit value is a valid index; i, l, o and u are left out.
constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::string_view kWord = "tavo";
constexpr std::size_t kSymbols = 12;
// The Kelvin sign, whose lower case is the ASCII k.
constexpr char32_t kKelvin = 0x212A;

std::string canonical(std::string_view symbols) {
    return std::string(kWord) + "-" + std::string(symbols.substr(0, 4)) + "-" + std::string(symbols.substr(4, 4)) +
           "-" + std::string(symbols.substr(8, 4));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::lower_ascii(a) == text::lower_ascii(b);
}

}  // namespace

std::string join_code(std::string_view fingerprint) {
    std::uint64_t number = 0;
    if (fingerprint.size() >= 16) {
        std::string_view digits = fingerprint.substr(0, 16);
        // from_chars() stops quietly at the first character that is not hex, so the end is checked
        // too.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
        if (ec != std::errc() || end != digits.data() + digits.size()) number = 0;
    }
    std::string symbols;
    // The first symbol takes bits 63 to 59 and the twelfth bits 8 to 4; the lowest four are
    // dropped. A fingerprint starting "08" gives 00001 first, so "1".
    for (std::size_t k = 0; k < kSymbols; ++k)
        symbols += kAlphabet[(number >> (59 - 5 * k)) & 0x1f];
    return canonical(symbols);
}

std::optional<std::string> parse_join_code(std::string_view typed) {
    std::string_view trimmed = text::trim_white_space(typed);
    // Only ASCII can make a code; of the rest, only the Kelvin sign lowers to an ASCII letter.
    std::string lowered;
    bool ascii = true;
    text::for_each_char(trimmed, [&](char32_t c, std::string_view bytes) {
        if (c == kKelvin)
            lowered += 'k';
        else if (c < 0x80)
            lowered += text::lower_ascii(bytes);
        else
            ascii = false;
    });
    if (!ascii || lowered.size() <= 3 || !lowered.starts_with(kWord)) return std::nullopt;
    std::string body;
    for (char c : std::string_view(lowered).substr(kWord.size())) {
        if (c == ' ' || c == '-' || c == '_') continue;
        // Folded before the lookup, as the alphabet lacks these letters; a u is not folded and
        // refuses the code.
        if (c == 'i' || c == 'l') c = '1';
        if (c == 'o') c = '0';
        if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
        body += c;
    }
    if (body.size() != kSymbols) return std::nullopt;
    return canonical(body);
}

bool code_matches(std::string_view wanted, std::string_view key) {
    if (equal_ignoring_ascii_case(wanted, key)) return true;
    auto code = parse_join_code(wanted);
    return code && *code == join_code(key);
}

}  // namespace norv_net::meet
