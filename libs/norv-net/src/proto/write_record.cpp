/*
 * Builds a JsonValue tree from writer calls, with a stack of open containers. Finished values join
 * the innermost one, or become the result when none is open.
 */
#include "proto/write_record.hpp"

#include <charconv>
#include <cmath>

namespace norv_net::proto {

void ValueBuilder::f32(float x) {
    if (!std::isfinite(x)) return put(nullptr);
    std::string text;
    append_f32(text, x);
    // Reading the short text back as a double gives 0.1 for 0.1f, not the widened float.
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    put(d);
}

void ValueBuilder::put(JsonValue v) {
    if (open_.empty()) {
        done_ = std::move(v);
        return;
    }
    JsonValue& top = open_.back().second;
    if (auto* object = std::get_if<JsonValue::Object>(&top.value))
        object->emplace_back(std::move(key_), std::move(v));
    else
        std::get<JsonValue::Array>(top.value).push_back(std::move(v));
}

void ValueBuilder::close() {
    // Restores the key saved when the container was opened. The pop must come before put, which
    // then sees the parent on top.
    auto [key, value] = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(key);
    put(std::move(value));
}

}  // namespace norv_net::proto
