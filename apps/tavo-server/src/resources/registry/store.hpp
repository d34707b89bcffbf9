#pragma once

// A resource's key/value store: store.get and store.set over an ordered map
// loaded from the resource's store.json and handed back to the store service
// whole, as compact JSON, after every change.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "proto/json_value.hpp"
#include "script/host.hpp"
#include "store/store.hpp"

namespace tavo::registry {

using norv_net::Result;
using norv_net::proto::JsonValue;

// The longest store.json text a store may come to.
inline constexpr std::size_t kStoreBytes = store::kMaxFileBytes;

// Loads the store of `file` (content still queued for it wins over the disk)
// and registers store.get and store.set over it. A missing file is an empty
// store; one that can't be read, or isn't a JSON object, gives "store.json: {}".
Result<void> register_store(script::ScriptHost& host, const std::filesystem::path& file,
                            store::Store& service = store::process_store());

}  // namespace tavo::registry
