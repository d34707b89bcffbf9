/*
 * Holds a resource's key and value pairs in memory and mirrors them to one JSON file. register_kvp
 * loads the file into a Kept that the three registered functions share, so it lives as long as any
 * of them. Reads are answered from the map alone. A change goes through set, which alters the map,
 * writes the whole map out as text and puts the old value back if the text is too long or the
 * write fails.
 */
#include "fivem/kvp.hpp"

#include <lua.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "proto/json_read.hpp"
#include "proto/json_write.hpp"
#include "script/native.hpp"

namespace tavo::fivem {

namespace {

using norv_net::Err;
using norv_net::proto::JsonValue;
using script::Arg;
using script::Text;

// A hand-written file may hold blanks the server would not write.
constexpr std::size_t kReadBytes = 4 * kKeptBytes;

struct Kept {
    std::filesystem::path path;
    KvpWriter write;
    std::map<std::string, JsonValue> values;
};

// The reader gives non-negative integers as unsigned; kept values compare by kind.
JsonValue settled(JsonValue value) {
    // A number above INT64_MAX stays unsigned, since the signed type can't hold it.
    if (const auto* n = std::get_if<std::uint64_t>(&value.value); n && *n <= INT64_MAX)
        return JsonValue(static_cast<std::int64_t>(*n));
    return value;
}

std::string text_of(const std::map<std::string, JsonValue>& values) {
    norv_net::proto::JsonWriter writer;
    writer.begin_object();
    for (const auto& [key, value] : values) {
        writer.key(key);
        writer.value(value);
    }
    writer.end_object();
    return std::move(writer).take();
}

Result<void> set(lua_State* L, Kept& kept, Text key, Arg value_arg) {
    std::optional<JsonValue> value;
    // The Lua type decides: a number or string is stored, nil or no argument leaves `value` empty,
    // which means removal, and anything else is refused.
    int type = lua_type(L, value_arg.index);
    if (type == LUA_TNUMBER || type == LUA_TSTRING) {
        auto converted = script::lua_value_to_json(L, value_arg.index);
        if (!converted) return Err{std::move(converted).error()};
        value = std::move(converted).value();
    } else if (type != LUA_TNIL && type != LUA_TNONE) {
        return Err{std::string("a kept value is text or a number")};
    }
    // Checked before the map is touched, so a refused key changes nothing.
    if (!norv_net::text::is_utf8(key.value))
        return Err{std::string("deserialize error: an object key is not valid UTF-8")};

    auto found = kept.values.find(key.value);
    std::optional<JsonValue> before;
    if (found != kept.values.end()) before = found->second;
    // Setting an equal value or removing an absent key ends here without a write. It also makes
    // the erase below valid: with no new value, `before` must hold one, so `found` points at an
    // entry.
    if (before == value) return {};
    // Goes by key, not through `found`, which is no longer valid once its entry is erased. It
    // moves `before` out, so it can run only once; both callers return right after.
    auto restore = [&] {
        if (before)
            kept.values[key.value] = std::move(*before);
        else
            kept.values.erase(key.value);
    };
    if (value)
        kept.values[key.value] = std::move(*value);
    else
        kept.values.erase(found);

    // The limit is on the whole text with its keys and punctuation, so it can only be checked
    // after the change is in the map. A text of exactly kKeptBytes passes.
    std::string text = text_of(kept.values);
    if (text.size() > kKeptBytes) {
        restore();
        return Err{std::string("this resource keeps too much")};
    }
    // A failure to make the folder is not reported here; the write that follows decides whether
    // the change is kept.
    std::error_code ignored;
    std::filesystem::create_directories(kept.path.parent_path(), ignored);
    // A script must never read back a value that is not kept.
    if (auto written = kept.write(kept.path, text); !written) {
        restore();
        return Err{"not kept: " + written.error()};
    }
    return {};
}

}  // namespace

Result<void> write_kvp_file(const std::filesystem::path& path, std::string_view text) {
    auto written = norv_net::files::write_durably(path, norv_net::bytes_of(text));
    if (!written) return Err{norv_net::os_error(written.error().code)};
    return {};
}

Result<void> register_kvp(script::ScriptHost& host, const std::filesystem::path& path, KvpWriter write) {
    auto kept = std::make_shared<Kept>(Kept{path, std::move(write), {}});
    auto bytes = norv_net::files::read(path, kReadBytes);
    // A missing file means no values yet. Any other failure stops the registration, so a later set
    // can't replace a file whose values were never loaded.
    if (!bytes && !bytes.error().missing()) return Err{"its kept values: " + bytes.error().text()};
    if (bytes) {
        auto read = norv_net::proto::read_json(norv_net::text_of(*bytes));
        if (!read) return Err{"its kept values: " + read.error()};
        auto* object = std::get_if<JsonValue::Object>(&read->value);
        if (!object) return Err{std::string("its kept values: not a JSON object")};
        // Values from the file are not held to text or numbers as in set; only whole numbers at
        // the top level change kind.
        for (auto& [key, value] : *object)
            kept->values[key] = settled(std::move(value));
    }

    if (auto added = host.register_fn("__fivem", "kvp_get",
                                      [kept](lua_State*, Text key) -> Result<JsonValue> {
                                          // An absent key gives a null JSON value, not an error.
                                          auto found = kept->values.find(key.value);
                                          if (found == kept->values.end()) return JsonValue();
                                          return found->second;
                                      });
        !added)
        return added;
    if (auto added = host.register_fn("__fivem", "kvp_keys",
                                      [kept](lua_State*) -> Result<JsonValue> {
                                          // The map is ordered, so the keys come out sorted byte
                                          // by byte.
                                          JsonValue::Array keys;
                                          keys.reserve(kept->values.size());
                                          for (const auto& entry : kept->values)
                                              keys.emplace_back(entry.first);
                                          return JsonValue(std::move(keys));
                                      });
        !added)
        return added;
    return host.register_fn("__fivem", "kvp_set", [kept](lua_State* L, Text key, Arg value) -> Result<void> {
        return set(L, *kept, std::move(key), value);
    });
}

}  // namespace tavo::fivem
