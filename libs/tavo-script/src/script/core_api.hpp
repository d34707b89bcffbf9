#pragma once

struct lua_State;

namespace tavo::script {

// Puts the API every resource gets into the API table, in this order:
// resource, print, now, on, net (with on), register_command, set_timeout,
// set_interval, clear_timer, json. Runs inside lua_pcall, in a state whose
// host tables are made.
void install_api(lua_State* L);

}  // namespace tavo::script
