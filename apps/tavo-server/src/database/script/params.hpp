#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"
#include "database/request.hpp"

struct lua_State;

namespace tavo::db {

using norv_net::Result;

// One statement from a script's SQL and its parameter value at `params` (nil,
// none or a table; 0 is none), read without running script code. The MySQL
// flag is the caller's to set.
Result<DbStatement> bind_params(DbKind kind, std::string_view sql, lua_State* L, int params, const Settings& settings);

// The statements of a transaction list at `list`: SQL texts, or tables of a
// query and its values, each a "run".
Result<std::vector<DbStatement>> read_transaction(lua_State* L, int list, const Settings& settings);

// The value scripts pass for SQL NULL: a light userdata holding the null pointer.
bool is_null(lua_State* L, int index);

}  // namespace tavo::db
