/*
 * Turns a Record or an About into JSON text and back. The readers parse the text, require an
 * object at the top and fetch each key through a typed helper; the first failure ends the read
 * with a message that names the culprit, so no half-filled value gets out. Keys they don't ask for
 * are ignored. The writers lay out the text by hand and use JsonWriter just for strings, so commas
 * depend on the order of the calls: add_paths ends with one, add_hashes doesn't and has to come
 * last.
 */
#include "bundled/records.hpp"

#include <limits>

#include "proto/json_read.hpp"
#include "proto/json_write.hpp"

namespace tavo::bundled {

using norv_net::Err;
using norv_net::Result;
using norv_net::proto::JsonValue;

namespace {

// Searches in order, so the first of two equal keys wins. The pointer leads into `object` and is
// good only as long as that lives.
const JsonValue* member(const JsonValue::Object& object, std::string_view key) {
    for (const auto& [name, value] : object) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Hands out a pointer into `value`, not a copy: the readers keep their `json` alive until the last
// field is taken from it.
Result<const JsonValue::Object*> as_object(const JsonValue& value, std::string_view what) {
    if (auto* object = std::get_if<JsonValue::Object>(&value.value)) return object;
    return Err{std::string(what) + " is not an object"};
}

Result<std::uint32_t> build_of(const JsonValue::Object& object, std::string_view key) {
    const JsonValue* value = member(object, key);
    if (!value) return Err{"no `" + std::string(key) + "`"};
    auto* n = std::get_if<std::uint64_t>(&value->value);
    // The value has to be held as an unsigned integer that fits 32 bits: 4294967295 passes,
    // 4294967296 is refused instead of being cut down to build 0 by the cast below.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return Err{"`" + std::string(key) + "` is not a build"};
    return static_cast<std::uint32_t>(*n);
}

// A missing key is an error, an empty object is not. One hash that isn't a string refuses the
// whole map, so a caller never works with part of it.
Result<std::map<std::string, std::string>> hashes_of(const JsonValue::Object& object, std::string_view key) {
    const JsonValue* value = member(object, key);
    if (!value) return Err{"no `" + std::string(key) + "`"};
    auto* entries = std::get_if<JsonValue::Object>(&value->value);
    if (!entries) return Err{"`" + std::string(key) + "` is not an object"};
    std::map<std::string, std::string> out;
    for (const auto& [path, hash] : *entries) {
        auto* text = std::get_if<std::string>(&hash.value);
        if (!text) return Err{"`" + std::string(key) + "` holds a hash that is not a text"};
        // emplace leaves an existing entry alone, so for a path listed twice the first hash
        // counts, as in member().
        out.emplace(path, *text);
    }
    return out;
}

// Keeps the list's order and its duplicates; like hashes_of, it refuses everything over one wrong
// item.
Result<std::vector<std::string>> paths_of(const JsonValue::Object& object, std::string_view key) {
    const JsonValue* value = member(object, key);
    if (!value) return Err{"no `" + std::string(key) + "`"};
    auto* list = std::get_if<JsonValue::Array>(&value->value);
    if (!list) return Err{"`" + std::string(key) + "` is not a list"};
    std::vector<std::string> out;
    for (const JsonValue& item : *list) {
        auto* text = std::get_if<std::string>(&item.value);
        if (!text) return Err{"`" + std::string(key) + "` holds a path that is not a text"};
        out.push_back(*text);
    }
    return out;
}

// Every key and path goes through here, which leaves the quoting to JsonWriter; pasted in raw, a
// quote or backslash in a path would break the hand-built JSON.
std::string quoted(std::string_view text) {
    norv_net::proto::JsonWriter writer;
    writer.string(text);
    return std::move(writer).take();
}

// Ends with a comma even for an empty list, so another member has to follow. The paths a and b
// under "added" give `"added": [`, then `"a",` and `"b"` on lines of their own, then `],`; no
// paths give `"added": [],`.
void add_paths(std::string& out, std::string_view key, const std::vector<std::string>& paths) {
    out += "  " + quoted(key) + ": [";
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += (i ? ",\n    " : "\n    ") + quoted(paths[i]);
    out += paths.empty() ? "],\n" : "\n  ],\n";
}

// Writes no comma after the closing brace, so this can only be the last member of its object. The
// map iterates in path order, which makes equal records give equal text.
void add_hashes(std::string& out, std::string_view key, const std::map<std::string, std::string>& hashes) {
    out += "  " + quoted(key) + ": {";
    bool first = true;
    for (const auto& [path, hash] : hashes) {
        out += (first ? "\n    " : ",\n    ") + quoted(path) + ": " + quoted(hash);
        first = false;
    }
    out += hashes.empty() ? "}\n" : "\n  }\n";
}

}  // namespace

Result<Record> read_record(std::string_view text) {
    auto json = norv_net::proto::read_json(text);
    if (!json) return Err{json.error()};
    auto object = as_object(*json, "the record");
    if (!object) return Err{object.error()};
    auto build = build_of(**object, "build");
    if (!build) return Err{build.error()};
    auto files = hashes_of(**object, "files");
    if (!files) return Err{files.error()};
    return Record{*build, std::move(*files)};
}

Result<About> read_about(std::string_view text) {
    auto json = norv_net::proto::read_json(text);
    if (!json) return Err{json.error()};
    auto object = as_object(*json, "the update");
    if (!object) return Err{object.error()};
    About about;
    auto from = build_of(**object, "from");
    if (!from) return Err{from.error()};
    auto to = build_of(**object, "to");
    if (!to) return Err{to.error()};
    auto replaced = paths_of(**object, "replaced");
    if (!replaced) return Err{replaced.error()};
    auto added = paths_of(**object, "added");
    if (!added) return Err{added.error()};
    // Checked by type as well as presence: a 0 or a "false" in quotes is refused, not read as a
    // boolean.
    const JsonValue* had = member(**object, "had_record");
    if (!had || !std::holds_alternative<bool>(had->value)) return Err{std::string("`had_record` is not true or false")};
    auto wrote = hashes_of(**object, "wrote");
    if (!wrote) return Err{wrote.error()};
    // Filled by position, in the order About declares its fields. `from` and `to` share a type, as
    // do `replaced` and `added`, so a swap would compile and go unnoticed.
    return About{*from, *to, std::move(*replaced), std::move(*added), std::get<bool>(had->value), std::move(*wrote)};
}

std::string record_text(const Record& record) {
    std::string out = "{\n  \"build\": " + std::to_string(record.build) + ",\n";
    add_hashes(out, "files", record.files);
    return out + "}\n";
}

std::string about_text(const About& about) {
    std::string out = "{\n  \"from\": " + std::to_string(about.from) + ",\n  \"to\": " + std::to_string(about.to) + ",\n";
    add_paths(out, "replaced", about.replaced);
    add_paths(out, "added", about.added);
    // Written as a bare true or false, because read_about accepts nothing but a JSON boolean here.
    out += std::string("  \"had_record\": ") + (about.had_record ? "true" : "false") + ",\n";
    add_hashes(out, "wrote", about.wrote);
    return out + "}\n";
}

}  // namespace tavo::bundled
