// Any Lua expression as the parameters of a db call and as a transaction
// list: no crash, and what is accepted stays within the limits.

#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "database/script/params.hpp"
#include "script/vm.hpp"

namespace {

// Runs the input as a Lua expression and hands its value to both the parameter binder and the
// transaction reader. Small limits let short inputs reach them. Input that fails to load or run
// ends the case early; accepted values must fit the limits.
tavo::Settings limits() {
    tavo::Settings settings;
    settings.values = 8;
    settings.bytes = 256;
    settings.statements = 4;
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tavo::Settings settings = limits();
    auto vm = tavo::script::Vm::make(16u << 20, std::chrono::milliseconds(50));
    if (!vm) std::abort();
    lua_State* L = vm->state();
    // The chunk's one argument is the null light userdata pushed below, so the expression can use
    // it as NULL.
    std::string source = "local NULL = ... return " + std::string(reinterpret_cast<const char*>(data), size);
    if (!vm->load(source, "=fuzz")) return 0;
    lua_pushlightuserdata(L, nullptr);
    vm->clock().set_deadline(std::chrono::steady_clock::now() + vm->clock().budget());
    auto made = vm->call(1, 1);
    vm->clock().end_turn();
    if (!made) return 0;

    auto bound = tavo::db::bind_params(tavo::DbKind::run, "q", L, -1, settings);
    if (bound && bound->params.size() > settings.values) std::abort();
    auto read = tavo::db::read_transaction(L, -1, settings);
    if (read && (read->empty() || read->size() > settings.statements)) std::abort();
    // Both readers must leave the stack as they found it, with just the result.
    if (lua_gettop(L) != 1) std::abort();
    return 0;
}
