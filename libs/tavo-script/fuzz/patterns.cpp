// Random subjects and patterns through string.find, match, gmatch and gsub:
// no crash, no overflow, and the turn's deadline ends any backtracking.
// Input: one byte giving the subject's length, the subject, then the pattern.

#include "script/vm.hpp"

#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char* kProbe = R"(
    local s, p = ...
    pcall(string.find, s, p)
    pcall(string.find, s, p, -3)
    pcall(string.match, s, p, 2)
    pcall(string.gsub, s, p, '<%0%1>')
    pcall(string.gsub, s, p, function(a) return a end, 3)
    pcall(function() for a, b in string.gmatch(s, p) do end end)
)";

tavo::script::Vm make_vm() {
    auto vm = tavo::script::Vm::make(16u << 20, std::chrono::milliseconds(20));
    if (!vm) std::abort();
    return std::move(vm).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tavo::script::Vm vm = make_vm();
    if (size == 0) return 0;
    std::size_t subject = data[0] < size - 1 ? data[0] : size - 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    lua_State* L = vm.state();
    if (!vm.load(kProbe, "=probe")) std::abort();
    lua_pushlstring(L, bytes, subject);
    lua_pushlstring(L, bytes + subject, size - 1 - subject);
    vm.clock().set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    (void)vm.call(2, 0);
    vm.clock().end_turn();
    lua_settop(L, 0);
    return 0;
}
