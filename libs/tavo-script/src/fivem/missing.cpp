/*
 * Gathers the names that all sources call and define, drops the defined ones and keywords, and
 * looks the rest up in the host's api table within one turn. Those found nil are returned in the
 * byte order of the set they came from.
 */
#include "fivem/missing.hpp"

#include "base/text.hpp"
#include "fivem/source.hpp"
#include "script/native.hpp"

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace tavo::fivem {

namespace {

// In `if (x)` a keyword stands before a parenthesis without being a function, and a keyword can't
// name a global.
constexpr std::array<std::string_view, 18> kKeywords = {"or",    "if",    "in",     "do",     "and",    "not",
                                                        "end",   "for",   "nil",    "then",   "else",   "while",
                                                        "until", "local", "elseif", "return", "repeat", "function"};

// (table, name) -> table[name], metamethods honoured.
int look_up(lua_State* L) {
    lua_gettable(L, 1);
    return 1;
}

}  // namespace

std::vector<std::string> missing_names(script::ScriptHost& host, std::span<const std::string> sources) {
    std::set<std::string> called;
    std::set<std::string> defined;
    for (const std::string& source : sources) {
        PreparedSource prepared = prepare_source(source);
        for (std::string& name : prepared.called)
            called.insert(std::move(name));
        for (std::string& name : prepared.defined)
            defined.insert(std::move(name));
    }
    std::vector<std::string> candidates;
    // Runs only after every source is read, since a function called in one may be defined in a
    // later one.
    for (const std::string& name : called)
        if (!defined.contains(name) && std::find(kKeywords.begin(), kKeywords.end(), name) == kKeywords.end())
            candidates.push_back(name);

    std::vector<std::string> missing;
    std::string failure;
    script::HostParts& parts = script::host_parts(host.state());
    auto done = script::protect(host.state(), [&](lua_State* L) {
        script::push_host_table(L, script::HostTable::api);
        script::Turn turn(parts.vm.clock());
        for (const std::string& name : candidates) {
            // The lookup may run an `__index` written in Lua, so it goes through vm.call, where an
            // error comes back as a result and the loop goes on.
            lua_pushcfunction(L, look_up);
            lua_pushvalue(L, 1);
            script::push_text(L, name);
            auto found = parts.vm.call(2, 1);
            if (!found) {
                if (failure.empty()) failure = "`" + name + "`: " + found.error();
                continue;
            }
            // Only nil is missing; a global holding `false` counts as present.
            if (lua_isnil(L, -1)) missing.push_back(name);
            lua_pop(L, 1);
        }
        return 0;
    });
    // A failed lookup noted earlier takes precedence. Names found before the failure are still
    // returned.
    if (!done && failure.empty()) failure = std::move(done).error();
    if (!failure.empty()) parts.log("[" + parts.name + "] looking up " + script::log_text(failure));
    return missing;
}

}  // namespace tavo::fivem
