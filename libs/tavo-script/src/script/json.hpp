#pragma once

// The one mapping between JSON values and Lua values, wherever the server
// hands values to scripts or takes them from scripts.

#include "base/result.hpp"
#include "proto/json_value.hpp"

#include <cstddef>
#include <vector>

struct lua_State;

namespace tavo::script {

using norv_net::Result;
using norv_net::proto::JsonValue;

// Pushes the value: null as nil, numbers through push_number, arrays with a
// null element leaving its index empty, object members by their keys. Raises
// the VM's error when the VM runs out of memory or stack.
void json_to_lua(lua_State* L, const JsonValue& value);

// The bound check before a conversion: at most `budget` values visited, none
// deeper than 32, every key and value of a table counted, a table reached
// twice visited twice.
Result<void> json_precheck(lua_State* L, int index, int depth, std::size_t& budget);

// The value at `index`, once it passed json_precheck: a table with a raw
// length as the array of its sequence, any other table as an object of
// string keys; the failure is its reason alone.
Result<JsonValue> lua_to_json(lua_State* L, int index);

// json.encode's bound check and conversion of the value at `index`, with a
// fresh budget; the failure is the text a script sees.
Result<JsonValue> lua_value_to_json(lua_State* L, int index);

// The `count` values from `first` on, each on its own as lua_value_to_json does.
Result<std::vector<JsonValue>> lua_values_to_json(lua_State* L, int first, int count);

// Sets `encode` and `decode` into the table at `table`.
void add_json_functions(lua_State* L, int table);

}  // namespace tavo::script
