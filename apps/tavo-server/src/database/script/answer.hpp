#pragma once

#include "database/request.hpp"

struct lua_State;

namespace tavo::db {

// Pushes the answer as scripts get it. With `mysql`, SQL NULL is nil and a NULL
// column is left out of its row; else NULL is the light userdata `db.NULL`.
// Integers of magnitude 2^53 or more arrive as their decimal text, which is
// what resources written for a single number type expect. May raise a memory
// error: call it in protected mode.
void answer_to_lua(lua_State* L, const DbAnswer& answer, bool mysql);

}  // namespace tavo::db
