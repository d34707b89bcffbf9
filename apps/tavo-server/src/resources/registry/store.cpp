#include "resources/registry/store.hpp"

#include <lua.hpp>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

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

// What the two functions share for the length of one build.
struct ResourceStore {
    StoreEntries entries;
    fs::path file;
    store::Store* service;
};

Result<StoreEntries> load(const fs::path& file, store::Store& service) {
    auto content = service.read(file);
    if (!content) {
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

// Puts the change in, or takes the key out; gives what stood there before.
std::optional<JsonValue> change(StoreEntries& entries, const std::string& key, std::optional<JsonValue> value) {
    std::optional<JsonValue> before;
    if (auto it = entries.find(key); it != entries.end()) {
        before = std::move(it->second);
        entries.erase(it);
    }
    if (value) entries.emplace(key, std::move(*value));
    return before;
}

Result<void> set(ResourceStore& store, std::string key, std::vector<JsonValue> values) {
    std::optional<JsonValue> value;
    if (!values.empty() && !std::holds_alternative<std::nullptr_t>(values.front().value))
        value = std::move(values.front());
    auto before = change(store.entries, key, std::move(value));
    auto text = store_text(store.entries);
    if (!text || text->size() > kStoreBytes) {
        // Kept, the refused value would be read back and reach the disk with the next change.
        change(store.entries, key, std::move(before));
        if (!text) return Err{std::move(text).error()};
        return Err{std::string("the store is full")};
    }
    if (auto failed = store.service->write(store.file, std::move(*text))) return Err{"store.json: " + *failed};
    return {};
}

}  // namespace

Result<std::string> store_text(const StoreEntries& entries) {
    norv_net::proto::JsonWriter writer;
    writer.begin_object();
    for (const auto& [key, value] : entries) {
        writer.key(key);
        writer.value(value);
    }
    writer.end_object();
    if (writer.failed()) return Err{writer.error()};
    return std::move(writer).take();
}

Result<void> register_store(script::ScriptHost& host, const fs::path& file, store::Store& service) {
    auto entries = load(file, service);
    if (!entries) return Err{std::move(entries).error()};
    auto store = std::make_shared<ResourceStore>(ResourceStore{std::move(*entries), file, &service});
    auto got = host.register_fn("store", "get", [store](lua_State* L, Text key) -> Result<script::Pushed> {
        auto it = store->entries.find(key.value);
        if (it == store->entries.end())
            lua_pushnil(L);
        else
            script::json_to_lua(L, it->second);  // a new table every time
        return script::Pushed{1};
    });
    if (!got) return got;
    return host.register_fn("store", "set", [store](lua_State*, Text key, Values values) -> Result<void> {
        return set(*store, std::move(key.value), std::move(values.list));
    });
}

}  // namespace tavo::registry
