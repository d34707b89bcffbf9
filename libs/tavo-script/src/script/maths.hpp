#pragma once

struct lua_State;

namespace tavo::script {

// Luau's math.clamp, sign, round and noise.
void add_math_functions(lua_State* L, int math_library);

}  // namespace tavo::script
