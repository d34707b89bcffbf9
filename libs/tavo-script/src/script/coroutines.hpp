#pragma once

struct lua_State;

namespace tavo::script {

// coroutine.create and coroutine.wrap whose coroutines end in protected mode.
// A coroutine that dies of a stop raised by the count hook would otherwise
// keep Lua's "inside a hook" mark, and the __close handlers that
// coroutine.close runs in it later could loop with the hook off.
void add_coroutine_functions(lua_State* L, int coroutine_library);

}  // namespace tavo::script
