#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/json_value.hpp"

namespace norv_net::proto {

// Compact JSON written straight into one growing buffer: no tree, no
// whitespace. The caller gives members in the order they go on the wire;
// the writer only places commas and colons, and remembers the first fault.
//
//     JsonWriter w;
//     w.begin_object();
//     w.key("id");
//     w.u64(7);
//     w.end_object();
//     std::string text = std::move(w).take();  // {"id":7}
class JsonWriter {
public:
    JsonWriter();

    void null();
    void boolean(bool b);
    void u64(std::uint64_t n);
    void i64(std::int64_t n);
    // Shortest text that reads back as the same 32-bit (64-bit) float; a
    // value that is not finite is written as null, as JSON has no such number.
    void f32(float x);
    void f64(double x);
    // Escapes '"', '\' and the control characters below 0x20; every other
    // character goes out as its UTF-8 bytes. Text that is not valid UTF-8
    // would make the whole document unreadable, so it fails the writer.
    void string(std::string_view text);
    void value(const JsonValue& v);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    // The writer's first fault, or empty when there is none.
    const std::string& error() const { return error_; }
    bool failed() const { return !error_.empty(); }
    std::size_t size() const { return out_.size(); }
    std::string take() && { return std::move(out_); }

private:
    void separate();

    std::string out_;
    std::string error_;
    bool need_comma_ = false;
};

// A text written as a JSON string by the writer's rules, quotes included:
// its length, and the bytes themselves into `out`, which must hold that many
// (the count is given back). The text is taken as valid UTF-8.
std::size_t json_string_length(std::string_view text);
std::size_t put_json_string(std::string_view text, char* out);

// The shortest decimal text of a float that reads back as the same value,
// always with a fraction or an exponent ("1.0", "0.1", "1e20", "-2.5e-8"):
// the number form of the JSON writer, also used by the readable forms of
// messages. Not-finite values give "NaN", "inf" and "-inf".
void append_f32(std::string& out, float x);
void append_f64(std::string& out, double x);

}  // namespace norv_net::proto
