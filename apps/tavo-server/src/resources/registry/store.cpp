/*
 * Keeps a resource's key/value pairs in memory next to each pair's encoded text, so that saving
 * joins ready pieces. Registration reads the file, encodes every entry once and gives the two
 * script functions one shared state, which lives as long as either of them holds it. The get
 * function answers from memory, while the set function encodes the new value, checks the resulting
 * file length, changes the map and then hands the whole text to the service. The service is held
 * by a plain pointer and must outlive both functions.
 */
#include "resources/registry/store.hpp"

#include <lua.hpp>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proto/json_read.hpp"
#include "proto/json_write.hpp"
#include "script/native.hpp"

namespace tavo::registry {

namespace {

namespace fs = std::filesystem;
using norv_net::Err;
using script::Text;
using script::Values;
using StoreEntries = std::map<std::string, JsonValue>;

// One entry as it stands in the file, `"key":value`, kept so that a change encodes only itself.
Result<std::string> entry_text(const std::string& key, const JsonValue& value) {
    norv_net::proto::JsonWriter writer;
    writer.begin_object();
    writer.key(key);
    writer.value(value);
    writer.end_object();
    if (writer.failed()) return Err{writer.error()};
    std::string text = std::move(writer).take();
    // The braces are cut off: {"a":1} has 7 characters, and the 5 from index 1 give "a":1.
    return text.substr(1, text.size() - 2);
}

struct Entry {
    JsonValue value;
    std::string text;
};

// What the two functions share for the length of one build.
struct ResourceStore {
    std::map<std::string, Entry> entries;
    // Must equal the sum of the text sizes in entries, since the size check trusts it without
    // recounting.
    std::size_t text_bytes = 0;  // of every entry's text
    fs::path file;
    store::Store* service;

    // The file's length: the braces and a comma between entries.
    std::size_t file_bytes() const { return 2 + text_bytes + (entries.empty() ? 0 : entries.size() - 1); }
    std::string file_text() const {
        std::string text;
        text.reserve(file_bytes());
        text += '{';
        for (const auto& [key, entry] : entries) {
            // A length of 1 means only the opening brace is there, so no comma goes before the
            // first entry. Entry texts are never empty.
            if (text.size() > 1) text += ',';
            text += entry.text;
        }
        text += '}';
        return text;
    }
};

Result<StoreEntries> load(const fs::path& file, store::Store& service) {
    auto content = service.read(file);
    if (!content) {
        // Only a missing file counts as empty; another read error stops the load, so a later
        // change can't replace a file that was never read.
        if (content.error() == ENOENT) return StoreEntries{};
        return Err{"store.json: " + norv_net::os_error(content.error())};
    }
    auto document = norv_net::proto::read_json(*content);
    if (!document) return Err{"store.json: " + document.error()};
    auto* members = std::get_if<JsonValue::Object>(&document->value);
    if (!members) return Err{std::string("store.json: expected one JSON object")};
    StoreEntries entries;
    // A key given twice: the later one, as a reader of the file would take it.
    for (auto& [key, value] : *members)
        entries[key] = std::move(value);
    return entries;
}

// Encoding and the size check come before the map is touched, so when either fails the old entry
// stays as it was.
Result<void> set(ResourceStore& store, std::string key, std::vector<JsonValue> values) {
    std::optional<Entry> entry;
    // No value, or null as the first one, leaves entry empty, which removes the key. Values after
    // the first are ignored.
    if (!values.empty() && !std::holds_alternative<std::nullptr_t>(values.front().value)) {
        auto text = entry_text(key, values.front());
        if (!text) return Err{std::move(text).error()};
        entry = Entry{std::move(values.front()), std::move(*text)};
    }
    auto old = store.entries.find(key);
    // Each condition counts as 0 or 1. With 3 entries, replacing one gives 3 - 1 + 1 = 3, and
    // removing an absent key gives 3 - 0 + 0 = 3.
    const std::size_t entries_after = store.entries.size() - (old != store.entries.end()) + entry.has_value();
    // The old text leaves the sum before the new one joins it. Two entries of 5 bytes then make a
    // file of 2 + 10 + 1 = 13 bytes, as in {"a":1,"b":2}.
    const std::size_t text_after =
        store.text_bytes - (old != store.entries.end() ? old->second.text.size() : 0) + (entry ? entry->text.size() : 0);
    // Refused, the value is never kept: it would be read back and reach the disk with the next change.
    if (2 + text_after + (entries_after ? entries_after - 1 : 0) > kStoreBytes)
        return Err{std::string("the store is full")};
    // The old entry has to go first, because emplace doesn't replace the value of a key that is
    // already there.
    if (old != store.entries.end()) store.entries.erase(old);
    if (entry) store.entries.emplace(std::move(key), std::move(*entry));
    store.text_bytes = text_after;
    if (auto failed = store.service->write(store.file, store.file_text())) return Err{"store.json: " + *failed};
    return {};
}

}  // namespace

Result<void> register_store(script::ScriptHost& host, const fs::path& file, store::Store& service) {
    auto entries = load(file, service);
    if (!entries) return Err{std::move(entries).error()};
    auto store = std::make_shared<ResourceStore>(ResourceStore{{}, 0, file, &service});
    for (auto& [key, value] : *entries) {
        // Loaded values are encoded again, so the sizes count compact text whatever spacing the
        // file had.
        auto text = entry_text(key, value);
        if (!text) return Err{"store.json: " + std::move(text).error()};
        // The size is read here because the next statement moves the text away.
        store->text_bytes += text->size();
        store->entries.emplace(key, Entry{std::move(value), std::move(*text)});
    }
    auto got = host.register_fn("store", "get", [store](lua_State* L, Text key) -> Result<script::Pushed> {
        auto it = store->entries.find(key.value);
        if (it == store->entries.end())
            lua_pushnil(L);
        else
            script::json_to_lua(L, it->second.value);  // a new table every time
        return script::Pushed{1};
    });
    if (!got) return got;
    return host.register_fn("store", "set", [store](lua_State*, Text key, Values values) -> Result<void> {
        return set(*store, std::move(key.value), std::move(values.list));
    });
}

}  // namespace tavo::registry
