/*
 * Builds compact JSON text by appending to one string, and lays out floats in their shortest form
 * for it and for other callers. The calls of JsonWriter are tied together by need_comma_:
 * separate() runs before a value or a key and writes the comma, while an opening bracket or a
 * key's colon clears the flag. Nothing records which containers are open, so the caller has to
 * pair begins with ends. string(), json_string_length() and put_json_string() share plain_ascii
 * and escape_of(), which keeps their escapes alike; string() also checks the UTF-8 and keeps the
 * first fault in error_.
 */
#include "proto/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace norv_net::proto {

namespace {

// Length of the UTF-8 sequence that starts at text[i], or 0 when the bytes
// there are not one well-formed scalar value (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t i) {
    // Bytes are compared as unsigned, since a plain char may be signed and 0xC2 would then be
    // negative.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the text gives 0 instead of
    // a read past it.
    auto cont = [&](std::size_t k) { return k < text.size() && (at(k) & 0xC0) == 0x80; };
    unsigned char b = at(i);
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2.
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char b1 = at(i + 1);
        if (b == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char b1 = at(i + 1);
        if (b == 0xF0 && b1 < 0x90) return 0;   // overlong
        if (b == 0xF4 && b1 >= 0x90) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

// Lays out the shortest digits of a finite float. Numbers whose decimal point
// falls within `max_point` digits are written in full with a fraction
// ("1.0", "123.45"), small ones down to `min_point` as "0.000123", all others
// with an exponent ("1e20", "1.5e-7").
template <class Float>
void append_float(std::string& out, Float x, int max_point, int min_point) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a float's shortest form
    std::string_view text(sci, static_cast<std::size_t>(end - sci));
    // The sign is written now and taken off, so that digits holds digits only and its length can
    // be compared with the decimal point's place.
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars takes a minus but no plus; with the '+' left in, "+20" would not parse and
    // exponent would stay 0.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    // 123.45 arrives as "1.2345e+02": digits "12345", exponent 2, point 3, so the second case
    // below writes "123" "." "45".
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= max_point) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= max_point) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > min_point && point <= 0) {
        // For 0.000123 the digits are "123" and point is -3, so three zeros go between "0." and
        // the digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        // One digit stands before the point here, so the exponent is point - 1: 1e20 has point 21
        // and gives "1e20".
        out += std::to_string(point - 1);
    }
}

// ASCII that goes out as it is.
constexpr auto plain_ascii = [] {
    // Entries from 0x80 up stay false, so callers test for those bytes themselves before they turn
    // to escape_of(). 0x7F counts as plain.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c)
        table[c] = c != '"' && c != '\\';
    return table;
}();

// The escape of an ASCII byte that can't go out as it is ('"', '\\', a control
// character), written into `out`; gives its length.
std::size_t escape_of(unsigned char b, char* out) {
    // Each byte with a short escape, then its letter.
    static constexpr std::string_view named = "\"\"\\\\\bb\tt\nn\ff\rr";
    static constexpr char hex[] = "0123456789abcdef";
    out[0] = '\\';
    for (std::size_t i = 0; i < named.size(); i += 2) {
        if (static_cast<unsigned char>(named[i]) == b) {
            out[1] = named[i + 1];
            return 2;
        }
    }
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = hex[b >> 4];
    out[5] = hex[b & 0xF];
    return 6;
}

}  // namespace

std::size_t json_string_length(std::string_view text) {
    // Starts at 2 for the quotes. A letter followed by a line feed gives 2 + 1 + 2 = 5.
    std::size_t n = 2;
    char scratch[6];
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        n += plain_ascii[b] || b >= 0x80 ? 1 : escape_of(b, scratch);
    }
    return n;
}

// Makes the same choice for each byte as json_string_length(), so a buffer of that length is
// filled exactly; no NUL is added.
std::size_t put_json_string(std::string_view text, char* out) {
    char* at = out;
    *at++ = '"';
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (plain_ascii[b] || b >= 0x80)
            *at++ = c;
        else
            at += escape_of(b, at);
    }
    *at++ = '"';
    return static_cast<std::size_t>(at - out);
}

// The limits decide where exponents begin: 1e12 has point 13 and is written in full, 1e13 as
// "1e13"; 1e-6 becomes "0.000001", 1e-7 stays "1e-7".
void append_f32(std::string& out, float x) { append_float(out, x, 13, -6); }
// Here 1e15 is the last power of ten in full and 1e16 takes an exponent; 1e-5 becomes "0.00001",
// 1e-6 stays "1e-6".
void append_f64(std::string& out, double x) { append_float(out, x, 16, -5); }

JsonWriter::JsonWriter() { out_.reserve(128); }

void JsonWriter::separate() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

void JsonWriter::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
}

void JsonWriter::u64(std::uint64_t n) {
    separate();
    // The longest text is 20 characters, for the largest unsigned value, so to_chars can't run out
    // of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
}

void JsonWriter::i64(std::int64_t n) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
}

void JsonWriter::f32(float x) {
    // Has to come before separate(): null() calls it too, and a second call would write a second
    // comma.
    if (!std::isfinite(x)) return null();
    separate();
    append_f32(out_, x);
}

void JsonWriter::f64(double x) {
    if (!std::isfinite(x)) return null();
    separate();
    append_f64(out_, x);
}

void JsonWriter::string(std::string_view text) {
    separate();
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (plain_ascii[b]) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            std::size_t n = utf8_length(text, i);
            if (n == 0) {
                // Only the first fault is kept. Scanning goes on one byte later and the bad byte
                // still reaches out_, so the text is of use only when failed() is false.
                if (error_.empty()) error_ = "a string is not valid UTF-8";
                n = 1;
            }
            i += n;
            continue;
        }
        // Copies the run of unescaped bytes before writing the escape, then starts a new run after
        // it. For a"b, "a" goes out at i = 1, then the escape, and the append after the loop adds
        // "b".
        out_.append(text, run, i - run);
        char escape[6];
        out_.append(escape, escape_of(b, escape));
        run = ++i;
    }
    out_.append(text, run);
    out_ += '"';
}

// Containers call back into value() for their elements, so stack use grows with the nesting depth.
// Members go out in stored order, a repeated key included.
void JsonWriter::value(const JsonValue& v) {
    struct Visit {
        JsonWriter& w;
        void operator()(std::nullptr_t) { w.null(); }
        void operator()(bool b) { w.boolean(b); }
        void operator()(std::uint64_t n) { w.u64(n); }
        void operator()(std::int64_t n) { w.i64(n); }
        void operator()(double x) { w.f64(x); }
        void operator()(const std::string& s) { w.string(s); }
        void operator()(const JsonValue::Array& a) {
            w.begin_array();
            for (const auto& e : a)
                w.value(e);
            w.end_array();
        }
        void operator()(const JsonValue::Object& o) {
            w.begin_object();
            for (const auto& [k, e] : o) {
                w.key(k);
                w.value(e);
            }
            w.end_object();
        }
    };
    std::visit(Visit{*this}, v.value);
}

void JsonWriter::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
}

void JsonWriter::key(std::string_view name) {
    string(name);
    out_ += ':';
    // string() set the flag through separate(); clearing it keeps a comma from landing between the
    // colon and the member's value.
    need_comma_ = false;
}

void JsonWriter::end_object() {
    out_ += '}';
    // The closed container is itself a value of its parent, so the next sibling needs a comma.
    // This also holds for an empty one, whose begin left the flag false.
    need_comma_ = true;
}

void JsonWriter::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
}

void JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
}

}  // namespace norv_net::proto
