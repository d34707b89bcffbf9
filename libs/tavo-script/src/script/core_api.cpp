/*
 * Builds the core functions a script finds in its API table. install_api puts them there; the
 * registering ones then store what a script passes in the host's tables for handlers, net
 * handlers, commands and timers, and timers also enter the host's queue. None of those functions
 * is called here, only stored. What a script passes as command options is copied into fresh tables
 * with fixed limits, so later changes to its own tables do not reach the stored command.
 */
#include "script/core_api.hpp"

#include "base/text.hpp"
#include "script/host.hpp"
#include "script/json.hpp"
#include "script/native.hpp"
#include "script/turn_clock.hpp"

#include <lua.hpp>

#include <string>
#include <string_view>

namespace tavo::script {

namespace {

using norv_net::Err;

// Limits whose names end in Chars count characters, not bytes; the others count list entries.
constexpr std::size_t kUsageChars = 120;
constexpr lua_Integer kDetails = 12;
constexpr std::size_t kDetailChars = 160;
constexpr lua_Integer kPositions = 8;
constexpr std::size_t kWords = 128;
constexpr std::size_t kWordChars = 32;

bool has_white_space(std::string_view text) {
    bool found = false;
    norv_net::text::for_each_char(
        text, [&](char32_t c, std::string_view) { found = found || norv_net::text::is_white_space(c); });
    return found;
}

// Runs as a called function of its own because __tostring is script code and may raise. The
// lua_pcall in core_print catches that.
int to_text(lua_State* L) {
    luaL_tolstring(L, 1, nullptr);
    return 1;
}

Result<void> core_print(lua_State* L) {
    int count = lua_gettop(L);
    // Texts past what the line keeps are still made (their __tostring runs) but not held.
    constexpr std::size_t kHeld = kLogTextChars * 4 + 1;
    std::string joined;
    // The arguments may already fill the stack, and each round needs room for the function, its
    // argument and the result.
    luaL_checkstack(L, 3, "too many arguments");
    for (int i = 1; i <= count; ++i) {
        lua_pushcfunction(L, to_text);
        lua_pushvalue(L, i);
        int status = lua_pcall(L, 1, 1, 0);
        std::string failure;
        std::string_view text;
        if (status == LUA_OK) {
            text = string_at(L, -1);
        } else {
            // A text that cannot be made is replaced by its error, and the arguments after it are
            // still printed.
            failure = error_text(L, status);
            text = failure;
        }
        if (i > 1 && joined.size() < kHeld) joined += ' ';
        // A UTF-8 character has at most four bytes, so the held bytes are enough for kLogTextChars
        // characters however wide they are.
        if (joined.size() < kHeld) joined.append(text.substr(0, kHeld - joined.size()));
        // `text` may point into the Lua string on top of the stack, so the pop has to wait until
        // it has been appended.
        lua_pop(L, 1);
    }
    HostParts& host = host_parts(L);
    std::string line = "[" + host.name + "] ";
    norv_net::text::append_outside(line, joined, kLogTextChars);
    host.log(std::move(line));
    return {};
}

// Timers get their due time from this same clock.
Result<double> core_now(lua_State* L) { return host_parts(L).seconds(); }

// The function at `fn` joins the handler list of `event` in `table`.
void add_handler(lua_State* L, HostTable table, std::string_view event, int fn) {
    push_host_table(L, table);
    int handlers = lua_gettop(L);
    push_text(L, event);
    // The lookup leaves the event's list or nil on the stack. A list grows at its end, so handlers
    // stay in order of registration, and a function registered twice is in it twice.
    if (lua_rawget(L, handlers) == LUA_TTABLE) {
        lua_pushvalue(L, fn);
        lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
    } else {
        lua_createtable(L, 1, 0);
        lua_pushvalue(L, fn);
        lua_rawseti(L, -2, 1);
        push_text(L, event);
        lua_pushvalue(L, -2);
        lua_rawset(L, handlers);
    }
    // Drops whatever either branch left above the caller's values.
    lua_settop(L, handlers - 1);
}

Result<void> core_on(lua_State* L, Text event, Function fn) {
    add_handler(L, HostTable::handlers, event.value, fn.index);
    return {};
}

// Net events have a table of their own, so a handler set with `on` is not entered for a net event
// of the same name.
Result<void> core_net_on(lua_State* L, Text event, Function fn) {
    add_handler(L, HostTable::net_handlers, event.value, fn.index);
    return {};
}

// The option `name` of the table at `options` as a text, when it is one (a number counts).
bool option_text(lua_State* L, int options, const char* name, std::string& out) {
    // Index 0 stands for a command without options. `out` is changed only when the result is true.
    if (options == 0) return false;
    lua_getfield(L, options, name);
    int type = lua_type(L, -1);
    if (type == LUA_TNUMBER)
        out = number_text(L, -1);
    else if (type == LUA_TSTRING)
        out = std::string(string_at(L, -1));
    lua_pop(L, 1);
    return type == LUA_TNUMBER || type == LUA_TSTRING;
}

// Pushes a sequence of the first 12 texts of the table at `index`, each cut to 160 characters.
void push_details(lua_State* L, int index) {
    // A negative index would point elsewhere once the new list is pushed.
    index = lua_absindex(L, index);
    lua_createtable(L, 0, 0);
    if (lua_type(L, index) != LUA_TTABLE) return;
    TurnSteps steps(L);
    lua_Integer kept = 0;
    // Entries of other types are skipped without leaving a gap: {"a", true, 5} gives {"a", "5"}.
    // The first nil ends the walk.
    for (lua_Integer i = 1; kept < kDetails && lua_rawgeti(L, index, i) != LUA_TNIL; ++i) {
        int type = lua_type(L, -1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            std::string text = type == LUA_TNUMBER ? number_text(L, -1) : std::string(string_at(L, -1));
            push_text(L, norv_net::text::first_chars(text, kDetailChars));
            lua_rawseti(L, -3, ++kept);
        }
        lua_pop(L, 1);
        // Skipped entries do not raise `kept`, so the limit alone would not bound a long list of
        // them. That is why each visited entry counts as a step.
        steps.step();
    }
    // The limit is tested before the next element is fetched, so a nil is left over only when the
    // list ended before the limit.
    lua_pop(L, kept < kDetails ? 1 : 0);
}

bool is_word(lua_State* L, int index) {
    // Numbers are not words, although push_details takes them as texts.
    if (lua_type(L, index) != LUA_TSTRING) return false;
    std::string_view text = string_at(L, index);
    std::size_t chars = norv_net::text::char_count(text);
    return chars >= 1 && chars <= kWordChars && !has_white_space(text);
}

// Pushes the words of the sequence in the table at `index` (an empty list when it is not a table).
void push_words(lua_State* L, int index, TurnSteps& steps) {
    index = lua_absindex(L, index);
    lua_createtable(L, 0, 0);
    if (lua_type(L, index) != LUA_TTABLE) return;
    std::size_t kept = 0;
    for (lua_Integer i = 1; kept < kWords && lua_rawgeti(L, index, i) != LUA_TNIL; ++i) {
        // Storing takes the value off the stack, so only a rejected entry needs a pop.
        if (is_word(L, -1))
            lua_rawseti(L, -2, static_cast<lua_Integer>(++kept));
        else
            lua_pop(L, 1);
        steps.step();
    }
    if (kept < kWords) lua_pop(L, 1);
}

// Pushes the word lists of the value at `index`: one position when its first element is a string, else up to 8.
void push_complete(lua_State* L, int index) {
    index = lua_absindex(L, index);
    lua_createtable(L, 0, 0);
    if (lua_type(L, index) != LUA_TTABLE) return;
    TurnSteps steps(L);
    // {"a", "b"} is read as the words of one position and becomes {{"a", "b"}}, while {{"a"},
    // {"b", "c"}} stays two positions.
    bool one = lua_rawgeti(L, index, 1) == LUA_TSTRING;
    lua_pop(L, 1);
    if (one) {
        push_words(L, index, steps);
        lua_rawseti(L, -2, 1);
        return;
    }
    for (lua_Integer i = 1; i <= kPositions && lua_rawgeti(L, index, i) != LUA_TNIL; ++i) {
        // An entry that is not a table gives an empty list, which keeps the later positions in
        // place: {false, {"x"}} becomes {{}, {"x"}}. All positions share one step count.
        push_words(L, -1, steps);
        lua_rawseti(L, -3, i);
        lua_pop(L, 1);
    }
    // The nil that ended the walk, when it ended before the eighth position.
    if (lua_type(L, -1) == LUA_TNIL) lua_pop(L, 1);
}

// Sets spec[name] to what `push` makes of the option `name` (nil when there are no options).
void set_list(lua_State* L, int spec, int options, const char* name, void (*push)(lua_State*, int)) {
    if (options != 0)
        lua_getfield(L, options, name);
    else
        lua_pushnil(L);
    // `push` leaves its list above the option value. lua_setfield takes the list and the pop
    // removes the option value.
    push(L, -1);
    lua_setfield(L, spec, name);
    lua_pop(L, 1);
}

Result<void> core_register_command(lua_State* L, Text name, Function fn, Arg options_arg) {
    int options = 0;
    int type = lua_type(L, options_arg.index);
    if (type == LUA_TTABLE)
        options = options_arg.index;
    else if (type != LUA_TNIL && type != LUA_TNONE)
        return Err{native_detail::bad_argument(L, options_arg.index, "table")};
    std::string_view command = name.value;
    // Leading slashes are dropped, so "/car" and "car" name the same command.
    while (!command.empty() && command.front() == '/')
        command.remove_prefix(1);
    if (command.empty() || has_white_space(command)) return Err{"a command's name is one word"};

    luaL_checkstack(L, 6, "too many arguments");
    lua_createtable(L, 0, 6);
    int spec = lua_gettop(L);
    lua_pushvalue(L, fn.index);
    lua_setfield(L, spec, "fn");
    std::string text;
    // Missing help is stored as an empty text, so the field is there either way.
    push_text(L, option_text(L, options, "help", text) ? text : std::string());
    lua_setfield(L, spec, "help");
    bool restricted = false;
    if (options != 0) {
        lua_getfield(L, options, "restricted");
        // Lua's own truth applies: everything but false and nil restricts the command, even 0.
        restricted = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    lua_pushboolean(L, restricted);
    lua_setfield(L, spec, "restricted");
    // `text` may still hold the help, and option_text would leave it there when there is no usage.
    text.clear();
    option_text(L, options, "usage", text);
    push_text(L, norv_net::text::first_chars(text, kUsageChars));
    lua_setfield(L, spec, "usage");
    set_list(L, spec, options, "details", push_details);
    set_list(L, spec, options, "complete", push_complete);

    // The command is stored only when it is complete, so an error while its options are read
    // leaves the table as it was. A later command of the same name takes the place of the earlier
    // one.
    push_host_table(L, HostTable::commands);
    push_text(L, command);
    lua_pushvalue(L, spec);
    lua_rawset(L, -3);
    lua_settop(L, spec - 1);
    return {};
}

// Ids come from the host's counter and are never given out twice.
Result<std::int64_t> add_timer(lua_State* L, double ms, int fn, bool interval) {
    HostParts& host = host_parts(L);
    auto id = static_cast<lua_Integer>(host.next_timer_id++);
    double seconds = ms / 1000;
    // Written as a negation so that NaN, for which every comparison is false, becomes 0 along with
    // negative delays.
    if (!(seconds > 0)) seconds = 0;
    double at = host.seconds() + seconds;
    lua_createtable(L, 0, 3);
    lua_pushvalue(L, fn);
    lua_setfield(L, -2, "fn");
    lua_pushnumber(L, at);
    lua_setfield(L, -2, "at");
    // Zero marks a timer that runs once. An interval is at least a millisecond, which keeps it
    // apart from that: a delay of 250 gives 0.25, a delay of 0 gives 0.001.
    lua_pushnumber(L, interval ? (seconds > 0.001 ? seconds : 0.001) : 0.0);
    lua_setfield(L, -2, "every");
    push_host_table(L, HostTable::timers);
    lua_pushvalue(L, -2);
    lua_rawseti(L, -2, id);
    lua_pop(L, 2);
    // The queue holds just the time and the id, the Lua table the function. The table comes first,
    // since storing there can raise an error, and the queue would then hold an id with no
    // function.
    host.timers.add({at, id});
    return static_cast<std::int64_t>(id);
}

Result<std::int64_t> core_set_timeout(lua_State* L, double ms, Function fn) {
    return add_timer(L, ms, fn.index, false);
}

Result<std::int64_t> core_set_interval(lua_State* L, double ms, Function fn) {
    return add_timer(L, ms, fn.index, true);
}

Result<void> core_clear_timer(lua_State* L, Arg id_arg) {
    int is_number = 0;
    // This first test asks only whether the value is a number or a text that reads as one. A
    // number that is no exact integer, such as 1.5, passes it and gets the out-of-range error
    // below.
    lua_tonumberx(L, id_arg.index, &is_number);
    if (!is_number) return Err{native_detail::bad_argument(L, id_arg.index, "integer")};
    int exact = 0;
    lua_Integer id = lua_tointegerx(L, id_arg.index, &exact);
    if (!exact) return Err{"bad argument #" + std::to_string(id_arg.index) + " (out of range)"};
    remove_timer(L, id);
    return {};
}

void set_native(lua_State* L, int table, const char* name, lua_CFunction fn) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, table, name);
}

}  // namespace

// Expects the host's parts and its API table to be in place already, and leaves the stack as it
// found it.
void install_api(lua_State* L) {
    push_host_table(L, HostTable::api);
    int api = lua_gettop(L);
    push_text(L, host_parts(L).name);
    lua_setfield(L, api, "resource");
    set_native(L, api, "print", native<core_print>);
    set_native(L, api, "now", native<core_now>);
    set_native(L, api, "on", native<core_on>);
    // `on` appears twice: this nested table holds the one for net events, beside the plain one
    // above.
    lua_createtable(L, 0, 2);
    set_native(L, lua_gettop(L), "on", native<core_net_on>);
    lua_setfield(L, api, "net");
    set_native(L, api, "register_command", native<core_register_command>);
    set_native(L, api, "set_timeout", native<core_set_timeout>);
    set_native(L, api, "set_interval", native<core_set_interval>);
    set_native(L, api, "clear_timer", native<core_clear_timer>);
    lua_createtable(L, 0, 2);
    add_json_functions(L, lua_gettop(L));
    lua_setfield(L, api, "json");
    lua_settop(L, api - 1);
}

}  // namespace tavo::script
