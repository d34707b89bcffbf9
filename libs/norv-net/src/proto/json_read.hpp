#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json_value.hpp"
#include "base/result.hpp"

namespace norv_net::proto {

// Reads one JSON document: one value with nothing but space, tab, line feed
// and carriage return around it, arrays and objects nested at most 127 deep.
// A refusal is the fault's text followed by " at line {} column {}".
Result<JsonValue> read_json(std::string_view text);

// A pull reader over the text of one document, for readers that judge parts
// of it (the tag of a message) as soon as they are read, before the rest.
// Every refusal it gives already carries its position.
class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    // The next byte after white space, or '\0' at the end of the text (a NUL
    // byte in the text shows as '\0' too: at_end() tells them apart).
    char peek();
    // The next value, read whole.
    Result<JsonValue> value();
    // Takes the '[' or '{' that peek() showed; the nesting limit counts it.
    Result<void> open();
    // After open() of an array: true when another element follows (its
    // comma taken), false once the closing bracket is taken.
    Result<bool> next_element(bool first);
    // After open() of an object: true with the next key in `key`, false
    // once the closing brace is taken. The caller then calls colon() and
    // reads the value.
    Result<bool> next_key(bool first, std::string& key);
    Result<void> colon();
    // Only white space may remain.
    Result<void> end();

    // A refusal of what was read so far: the text with the position of the
    // last byte taken.
    std::string here(std::string_view text) const;
    // A refusal of the byte that peek() showed: the text with its position.
    std::string ahead(std::string_view text) const;

    // The same steps for readers that only need yes or no (and read the
    // document again for the refusal): no result to build on each step.
    bool take_open() { return parse_open(); }
    bool take_value(JsonValue& out) { return parse_value(out); }
    // At the '"' that peek() showed.
    bool take_string(std::string& out);
    // 1: another element or key follows; 0: the container is closed; -1: fault.
    int take_element(bool first) { return parse_next_element(first); }
    // The key as it stands in the text when it holds no escape, else as
    // decoded into `scratch`.
    int take_key(bool first, std::string_view& key, std::string& scratch);
    bool take_colon() { return parse_colon(); }
    // A NUL byte in the text is a character like any other, not its end.
    bool at_end() {
        peek();
        return pos_ >= text_.size();
    }

private:
    // The parsers answer false once they have set error_.
    bool fail(std::string_view text, std::size_t index);
    bool parse_value(JsonValue& out);
    bool parse_string(std::string& out);
    bool parse_hex4(std::uint32_t& out);
    bool parse_number(JsonValue& out);
    bool parse_ident(std::string_view rest);
    bool parse_open();
    int parse_next_element(bool first);
    int parse_next_key(bool first, std::string& key);
    bool parse_colon();
    Result<void> result(bool ok);

    std::string position(std::string_view text, std::size_t prefix) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string error_;
};

}  // namespace norv_net::proto
