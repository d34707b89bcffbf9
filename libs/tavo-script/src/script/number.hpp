#pragma once

#include <string>

struct lua_State;

namespace tavo::script {

// Pushes a number the way scripts expect one: a whole finite value up to 2^53
// (but not -0.0) as an integer, so that `"#" .. id` gives "#3", not "#3.0".
void push_number(lua_State* L, double value);

// A number as Luau writes it: integers in full, others as the shortest text
// that reads back to the same double ("0.1", "1e+300", "nan", "-inf").
std::string number_text(double value);
// The number at `index` (integer or float).
std::string number_text(lua_State* L, int index);

}  // namespace tavo::script
