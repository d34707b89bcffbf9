/*
 * Holds the untemplated half of the JSON reading: the wording of refusals, the readable forms, and
 * the helpers that split a value into a name or tag and its payload. Readers pick the alternative
 * they expect out of a buffered JsonValue and, on a mismatch, pass it through found_text() into
 * invalid_type(), so refusals share one wording. Several of them move strings out of the tree or
 * hand back pointers into it, so a value is meant to be read once and must outlive what was taken
 * from it. read_tagged() works a step earlier, on the cursor, and places its own refusals with
 * cursor.here().
 */
#include "proto/read.hpp"

#include "proto/unit_interval.hpp"
#include "base/text.hpp"

namespace norv_net::proto {

namespace {

// How much of a peer's text a refusal or a readable form shows.
constexpr std::size_t kShownChars = 200;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view s) {
        std::string q(1, '`');
        q += s;
        q += '`';
        return q;
    };
    // Reached, for one, by a record without fields that refuses unknown keys, since its key table
    // is empty.
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

}  // namespace

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// The key has already matched a name from the tables when this is called, so it goes in whole,
// unlike the peer's own text in unknown_field().
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

// `name` is whatever the peer sent, so it goes through text::outside() with the length limit,
// while `names` come from the program's own tables and are listed in full.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return "unknown variant `" + text::outside(name, kShownChars) + "`, expected " + one_of(names);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    return "unknown field `" + text::outside(key, kShownChars) + "`, expected " + one_of(keys);
}

std::string in_sequence(std::size_t n) {
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

std::string with_length(std::string_view what, std::size_t n) {
    return std::string(what) + (n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements");
}

// Scalars are shown with their value, but containers by kind alone, so a refusal stays short
// however large the array or object was.
std::string found_text(const JsonValue& v) {
    struct Visit {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::uint64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        std::string operator()(std::int64_t n) const { return "integer `" + std::to_string(n) + "`"; }
        std::string operator()(double x) const {
            std::string out = "floating point `";
            append_f64(out, x);
            return out + "`";
        }
        std::string operator()(const std::string& s) const {
            std::string out = "string ";
            debug_text(out, s);
            return out;
        }
        std::string operator()(const JsonValue::Array&) const { return "sequence"; }
        std::string operator()(const JsonValue::Object&) const { return "map"; }
    };
    return std::visit(Visit{}, v.value);
}

void debug_text(std::string& out, std::string_view text) {
    out += '"';
    text::append_outside(out, text, kShownChars, true);
    out += '"';
}

// kShownChars bounds each string and key separately, not the whole output: an array of 1000
// numbers is written out in full. Nested values recurse, so the call depth follows the nesting of
// `v`.
void debug_json(std::string& out, const JsonValue& v) {
    struct Visit {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "Null"; }
        void operator()(bool b) const { out += b ? "Bool(true)" : "Bool(false)"; }
        void operator()(std::uint64_t n) const { out += "Number(" + std::to_string(n) + ")"; }
        void operator()(std::int64_t n) const { out += "Number(" + std::to_string(n) + ")"; }
        void operator()(double x) const {
            out += "Number(";
            append_f64(out, x);
            out += ')';
        }
        void operator()(const std::string& s) const {
            out += "String(";
            debug_text(out, s);
            out += ')';
        }
        void operator()(const JsonValue::Array& a) const {
            out += "Array [";
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                debug_json(out, a[i]);
            }
            out += ']';
        }
        // Entries come out in stored order, and a key that stands twice is shown twice.
        void operator()(const JsonValue::Object& o) const {
            out += "Object {";
            for (std::size_t i = 0; i < o.size(); ++i) {
                if (i) out += ", ";
                debug_text(out, o[i].first);
                out += ": ";
                debug_json(out, o[i].second);
            }
            out += '}';
        }
    };
    std::visit(Visit{out}, v.value);
}

namespace detail {

// The name is moved out of `v`, which can't be read again for its name afterwards. `payload`
// points into `v` and is null for a bare string, which is how later steps tell "a" from
// {"a":null}.
Result<NamedParts> named_parts(JsonValue& v) {
    if (auto* s = std::get_if<std::string>(&v.value)) return NamedParts{std::move(*s), nullptr};
    if (auto* obj = std::get_if<JsonValue::Object>(&v.value)) {
        if (obj->size() != 1) return Err{invalid_value("map", "map with a single key")};
        return NamedParts{std::move(obj->front().first), &obj->front().second};
    }
    return Err{invalid_type(found_text(v), "string or map")};
}

// A name without data may come bare, with null or with an empty object: "a", {"a":null} and
// {"a":{}} all pass. {"a":[]} is refused with "invalid type: sequence, expected unit".
Result<void> unit_payload(const JsonValue* payload) {
    if (!payload || std::holds_alternative<std::nullptr_t>(payload->value)) return {};
    if (auto* obj = std::get_if<JsonValue::Object>(&payload->value); obj && obj->empty()) return {};
    return Err{invalid_type(found_text(*payload), "unit")};
}

// Integers past 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. A number inside a
// string is not converted and gives nullopt.
std::optional<double> number_of(const JsonValue& v) {
    if (auto* x = std::get_if<double>(&v.value)) return *x;
    if (auto* u = std::get_if<std::uint64_t>(&v.value)) return static_cast<double>(*u);
    if (auto* i = std::get_if<std::int64_t>(&v.value)) return static_cast<double>(*i);
    return std::nullopt;
}

// The two length refusals differ. With n = 2 and `what` "a tuple of size 2", one element gives
// "invalid length 1, expected a tuple of size 2", and three give "invalid length 3, expected 2
// elements in sequence". The returned pointer looks into `v`, so callers can move the elements
// out.
Result<JsonValue::Array*> fixed_array(JsonValue& v, std::size_t n, std::string_view what) {
    auto* arr = std::get_if<JsonValue::Array>(&v.value);
    if (!arr) return Err{invalid_type(found_text(v), what)};
    if (arr->size() < n) return Err{invalid_length(arr->size(), what)};
    if (arr->size() > n) return Err{invalid_length(arr->size(), in_sequence(n))};
    return arr;
}

// The returned index is the tag's place in `tags`, and read_message_buffered() uses it to pick the
// variant's alternative, so both must be in the same order. For key "t", {"a":1,"t":"x","b":2}
// gives the index of "x" and a rest of {"a":1,"b":2}.
Result<TaggedParts> read_tagged(JsonCursor& cursor, std::string_view key, std::string_view what,
                                std::span<const std::string_view> tags) {
    // The tag's value: a string naming one of the tags. A container in its
    // place is refused before it is read, like any other value after it.
    auto read_tag = [&]() -> Result<std::size_t> {
        char c = cursor.peek();
        if (c == '[' || c == '{')
            return Err{cursor.here(invalid_type(c == '[' ? "sequence" : "map", "variant identifier"))};
        auto tag = cursor.value();
        if (!tag) return Err{std::move(tag).error()};
        auto* text = std::get_if<std::string>(&tag->value);
        if (!text) return Err{cursor.here(invalid_type(found_text(*tag), "variant identifier"))};
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == *text) return i;
        return Err{cursor.here(unknown_variant(*text, tags))};
    };

    char c = cursor.peek();
    if (c != '{' && c != '[') {
        // The value is parsed before it is refused, so malformed text gets the parser's error and
        // not a type refusal.
        auto v = cursor.value();
        if (!v) return Err{std::move(v).error()};
        return Err{cursor.here(invalid_type(found_text(*v), what))};
    }
    if (auto r = cursor.open(); !r) return Err{std::move(r).error()};
    TaggedParts parts;
    if (c == '[') {
        auto first = cursor.next_element(true);
        if (!first) return Err{std::move(first).error()};
        if (!*first) return Err{cursor.here(missing_field(key))};
        auto index = read_tag();
        if (!index) return Err{std::move(index).error()};
        parts.index = *index;
        // The tag is left out of `rest`, so its elements line up with the record's fields from 0,
        // and length refusals don't count the tag.
        JsonValue::Array rest;
        for (;;) {
            auto more = cursor.next_element(false);
            if (!more) return Err{std::move(more).error()};
            if (!*more) break;
            auto item = cursor.value();
            if (!item) return Err{std::move(item).error()};
            rest.push_back(std::move(*item));
        }
        parts.rest = JsonValue{std::move(rest)};
        return parts;
    }
    bool tagged = false;
    JsonValue::Object rest;
    std::string k;
    for (bool first = true;; first = false) {
        auto more = cursor.next_key(first, k);
        if (!more) return Err{std::move(more).error()};
        if (!*more) break;
        if (k == key) {
            if (tagged) {
                // The refusal is placed here, with the second tag's colon and value still unread.
                cursor.peek();
                return Err{cursor.here(duplicate_field(key))};
            }
            tagged = true;
            if (auto r = cursor.colon(); !r) return Err{std::move(r).error()};
            auto index = read_tag();
            if (!index) return Err{std::move(index).error()};
            parts.index = *index;
            continue;
        }
        if (auto r = cursor.colon(); !r) return Err{std::move(r).error()};
        auto item = cursor.value();
        if (!item) return Err{std::move(item).error()};
        // Repeated keys other than the tag are kept, so that read_record() can refuse them as
        // duplicates. `k` is moved from here and filled again by next_key().
        rest.emplace_back(std::move(k), std::move(*item));
    }
    // The tag may stand anywhere in the object, so its absence is known only after the last key.
    if (!tagged) return Err{cursor.here(missing_field(key))};
    parts.rest = JsonValue{std::move(rest)};
    return parts;
}

}  // namespace detail

// The type is judged before the range: "0.5" in quotes is refused as a string, while the integers
// 0 and 1 go on to unit_interval() like any other number.
Result<double> unit_number(const JsonValue& v) {
    auto x = detail::number_of(v);
    if (!x) return Err{invalid_type(found_text(v), "f64")};
    return unit_interval(*x);
}

// `out` is untouched if `v` is not an object. A value that is not a string stops the reading
// midway: {"a":"x","b":1} is refused and leaves "a" in `out`.
Result<void> Kind<std::map<std::string, std::string>>::read(JsonValue& v, std::map<std::string, std::string>& out) {
    auto* obj = std::get_if<JsonValue::Object>(&v.value);
    if (!obj) return Err{invalid_type(found_text(v), "a map")};
    out.clear();
    for (auto& [key, val] : *obj) {
        auto* s = std::get_if<std::string>(&val.value);
        if (!s) return Err{invalid_type(found_text(val), "a string")};
        // A key given twice keeps the value met last.
        out.insert_or_assign(key, std::move(*s));
    }
    return {};
}

// The map iterates in key order, so equal maps give the same text whatever order their entries
// arrived in.
void Kind<std::map<std::string, std::string>>::debug(std::string& out, const std::map<std::string, std::string>& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, val] : v) {
        if (!first) out += ", ";
        first = false;
        debug_text(out, key);
        out += ": ";
        debug_text(out, val);
    }
    out += '}';
}

// Counts the capacity plus the terminator, not the length, and gives 0 for a text short enough to
// live inside the string object.
std::size_t held_bytes(const std::string& text) { return detail::heap_bytes(text); }

}  // namespace norv_net::proto
