#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace norv_net::proto {

// Any JSON value, kept as the text gave it: integers apart from floats, the
// members of an object in their order, a key given twice kept twice. Event
// arguments travel in this form, and readers buffer a message in it before
// they know its tag.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;
    using Value = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    Value value = nullptr;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : value(b) {}
    JsonValue(std::uint64_t n) : value(n) {}
    JsonValue(std::uint32_t n) : value(std::uint64_t{n}) {}
    JsonValue(std::int64_t n) : value(n) {}
    JsonValue(std::int32_t n) : value(std::int64_t{n}) {}
    JsonValue(double x) : value(x) {}
    JsonValue(std::string s) : value(std::move(s)) {}
    JsonValue(const char* s) : value(std::string(s)) {}
    JsonValue(Array a) : value(std::move(a)) {}
    JsonValue(Object o) : value(std::move(o)) {}

    bool operator==(const JsonValue&) const = default;
};

}  // namespace norv_net::proto
