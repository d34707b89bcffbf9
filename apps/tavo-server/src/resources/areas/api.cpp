/*
 * Checks what scripts pass to the `world` area functions and turns it into calls on the
 * `AreaRegistry`. Each call goes through the closure made in `register_api`: rate check, argument
 * count, then the function's body. The bodies read arguments with the `_at` helpers, which give a
 * value or a refusal code, and answer with two values: a result and nil, or nil and a code. A
 * watch's callback sits in the Lua registry, its reference in the instance's entry, and the
 * removal function handed to the script clears both.
 */
#include "resources/areas/api.hpp"

#include <lua.hpp>

#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "script/gc_metatable.hpp"
#include "script/vm.hpp"
#include "server/players.hpp"

namespace tavo::areas {

namespace {

namespace server = norv_net::server;
using norv_net::proto::Vec3;

// The limits on texts count bytes, not characters, so a label of accented letters reaches its
// limit sooner.
constexpr std::size_t kTextBytes = 160;
constexpr std::size_t kLabelBytes = 96;
constexpr std::size_t kStyleChars = 48;
// Bounds each axis by itself, in both directions.
constexpr double kFarthest = 100000;
// An empty watch slot holds Lua's own "no reference" value, which `luaL_ref` never hands out, so a
// kept function can't be mistaken for an empty slot.
static_assert(kNoWatch == LUA_NOREF);

// A refusal: the code the script gets.
struct Code {
    // Kept as a bare pointer, so it must be a string literal or another text that outlives each
    // use.
    const char* text;
};
template <class T>
using Read = std::variant<T, Code>;

// The code of a refusal, a literal that outlives the read; none for a value.
template <class T>
const char* refused(const Read<T>& read) {
    const Code* code = std::get_if<Code>(&read);
    return code ? code->text : nullptr;
}

// What the functions of one registration share. `generation` tells the registry which instance is
// calling; the shared pointer keeps the registry alive for as long as a closure or a removal
// function may still reach it.
struct Bound {
    std::shared_ptr<AreaRegistry> registry;
    std::uint64_t generation = 0;
    server::ServerHandle handle;
};

// Lua takes the top two values as the results, so a body may return through here with other values
// still beneath them on the stack.
int answer_code(lua_State* L, const char* code) {
    lua_pushnil(L);
    lua_pushstring(L, code);
    return 2;
}

int answer_code(lua_State* L, const std::string& code) { return answer_code(L, code.c_str()); }

// A false answer is still an answer: `inside` gives false and nil, where a refusal gives nil and a
// code.
int answer_true(lua_State* L, bool value = true) {
    lua_pushboolean(L, value);
    lua_pushnil(L);
    return 2;
}

// Stricter than Lua's own conversion: the text "5" is refused, and so are NaN and the infinities.
std::optional<double> number_at(lua_State* L, int i) {
    if (lua_type(L, i) != LUA_TNUMBER) return std::nullopt;
    if (lua_isinteger(L, i)) return static_cast<double>(lua_tointeger(L, i));
    double n = lua_tonumber(L, i);
    if (!std::isfinite(n)) return std::nullopt;
    return n;
}

// Accepts a float with a whole value as well: 3 and 3.0 both give 3, while 3.5, -1 and 4294967296
// are invalid.
Read<std::uint32_t> whole_at(lua_State* L, int i) {
    if (lua_type(L, i) != LUA_TNUMBER) return Code{"invalid"};
    if (lua_isinteger(L, i)) {
        lua_Integer n = lua_tointeger(L, i);
        if (n < 0 || n > lua_Integer{0xFFFFFFFF}) return Code{"invalid"};
        return static_cast<std::uint32_t>(n);
    }
    double n = lua_tonumber(L, i);
    // The range test is written as a negation so that NaN, which fails each comparison, is refused
    // before the cast.
    if (!(n >= 0 && n <= 4294967295.0) || n != std::floor(n)) return Code{"invalid"};
    return static_cast<std::uint32_t>(n);
}

Read<std::string_view> text_at(lua_State* L, int i, std::size_t most = kTextBytes) {
    // Numbers are turned away first, because `lua_tolstring` would change a number into a string
    // in its stack slot.
    if (lua_type(L, i) != LUA_TSTRING) return Code{"invalid"};
    std::size_t size = 0;
    const char* text = lua_tolstring(L, i, &size);
    // Points into Lua's own string, so it holds only while that argument stays on the stack; a
    // text needed for longer is copied.
    std::string_view view(text, size);
    if (size > most || !norv_net::text::is_utf8(view)) return Code{"invalid"};
    return view;
}

// The joined player of that number.
Read<server::PlayerPose> player_at(lua_State* L, int i, const server::ServerHandle& handle) {
    // Two refusals to tell apart: "invalid" when the argument is no player number at all,
    // "missing" when no player has that number.
    auto id = whole_at(L, i);
    if (const char* c = refused(id)) return Code{c};
    auto pose = server::player_pose(handle, std::get<std::uint32_t>(id));
    if (!pose) return Code{"missing"};
    return *pose;
}

// Walks a table's entries, at most `most` + 1 of them: false when it holds more.
bool each_entry(lua_State* L, int table, int most, const std::function<bool(lua_State*)>& entry) {
    // True needs exactly `most` entries: a table with fewer fails the last line. The callers rely
    // on that to demand that each of their fields is there.
    int seen = 0;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (++seen > most || !entry(L)) {
            // Takes both the key and the value off, so the stack is as it was before the walk. In
            // the normal case the key stays, as `lua_next` needs it to find the next entry.
            lua_pop(L, 2);
            return false;
        }
        lua_pop(L, 1);
    }
    return seen == most;
}

// The key of the entry on top of the stack, when it is a string (never converted in place).
std::string_view key_text(lua_State* L) {
    // Converting a numeric key here would confuse `lua_next` on the next step. Such a key gives an
    // empty text, which matches none of the field names.
    if (lua_type(L, -2) != LUA_TSTRING) return {};
    std::size_t size = 0;
    const char* text = lua_tolstring(L, -2, &size);
    return {text, size};
}

// Wants a table with x, y and z and nothing else: {x=1, y=2} fails for its count and {x=1, y=2,
// w=3} for its key.
Read<Vec3> position_at(lua_State* L, int i) {
    if (lua_type(L, i) != LUA_TTABLE) return Code{"invalid"};
    // Made absolute before the walk starts, because the walk pushes keys and values, which would
    // shift an index counted from the top.
    int table = lua_absindex(L, i);
    Vec3 pos{};
    bool had[3] = {false, false, false};
    bool ok = each_entry(L, table, 3, [&](lua_State* L) {
        std::string_view key = key_text(L);
        int axis = key == "x" ? 0 : key == "y" ? 1 : key == "z" ? 2 : -1;
        if (axis < 0 || had[axis]) return false;
        auto n = number_at(L, -1);
        if (!n || std::fabs(*n) > kFarthest) return false;
        had[axis] = true;
        pos[axis] = static_cast<float>(*n);
        return true;
    });
    if (!ok) return Code{"invalid"};
    return pos;
}

Read<float> radius_at(lua_State* L, int i) {
    auto n = number_at(L, i);
    // Both ends are allowed, so 0.5 and 100 pass.
    if (!n || !(*n >= 0.5 && *n <= 100)) return Code{"invalid"};
    return static_cast<float>(*n);
}

// Takes exactly one of all=true, zone=number or player=number. With two of them, as in {all=true,
// zone=3}, the second entry is over the limit and the scope is invalid.
Read<AreaScope> scope_at(lua_State* L, int i, const server::ServerHandle& handle) {
    if (lua_type(L, i) != LUA_TTABLE) return Code{"invalid"};
    int table = lua_absindex(L, i);
    std::optional<Read<AreaScope>> scope;
    bool ok = each_entry(L, table, 1, [&](lua_State* L) {
        std::string_view key = key_text(L);
        if (key == "all") {
            // all=false is refused instead of being read as "no scope".
            if (lua_type(L, -1) != LUA_TBOOLEAN || !lua_toboolean(L, -1)) return false;
            scope = AreaScope{AreaScope::All{}};
        } else if (key == "zone") {
            auto zone = whole_at(L, -1);
            if (refused(zone)) return false;
            scope = AreaScope{AreaScope::Zone{std::get<std::uint32_t>(zone)}};
        } else if (key == "player") {
            auto pose = player_at(L, lua_gettop(L), handle);
            if (const char* c = refused(pose)) {
                if (std::string_view(c) == "invalid") return false;
                // A well-formed number without a player is stored as the result and the walk goes
                // on as a success. Returning false would turn "missing" into "invalid" further
                // down.
                scope = Code{c};
                return true;
            }
            const auto& p = std::get<server::PlayerPose>(pose);
            // Keeps the player's zone and identity as they are now beside the number, so that
            // `holds` has more to compare than the number alone.
            scope = AreaScope{AreaScope::Player{p.id, p.zone, identity_of(p)}};
        } else {
            return false;
        }
        return true;
    });
    if (!ok || !scope) return Code{"invalid"};
    return *scope;
}

// One to 48 ASCII letters, digits, dashes or underscores; used for the icon and the colour.
bool style_word(std::string_view text) {
    if (text.empty() || text.size() > kStyleChars) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

bool plain_label(std::string_view text) {
    // The encoding is checked before the characters are walked. Unlike the icon and the colour, a
    // label may be empty.
    if (text.size() > kLabelBytes || !norv_net::text::is_utf8(text)) return false;
    bool plain = true;
    norv_net::text::for_each_char(text, [&](char32_t c, std::string_view) { plain = plain && !norv_net::text::is_control(c); });
    return plain;
}

// All three fields must be there and be strings, since the walk demands exactly three entries. A
// number isn't taken as a label.
bool style_at(lua_State* L, int i) {
    if (lua_type(L, i) != LUA_TTABLE) return false;
    int table = lua_absindex(L, i);
    bool had[3] = {false, false, false};
    return each_entry(L, table, 3, [&](lua_State* L) {
        std::string_view key = key_text(L);
        int field = key == "icon" ? 0 : key == "colour" ? 1 : key == "label" ? 2 : -1;
        if (field < 0 || had[field] || lua_type(L, -1) != LUA_TSTRING) return false;
        had[field] = true;
        std::size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        std::string_view value(text, size);
        return field == 2 ? plain_label(value) : style_word(value);
    });
}

// Pushes under protection: a state at its memory cap gets a refusal, not a script error.
bool pushed(lua_State* L, const std::function<void(lua_State*)>& push) {
    return script::protect(L, [&](lua_State* L) { return push(L), 1; }, 1).ok();
}

// The removal function of one watch: it forgets its callback the first time.
struct Remover {
    std::shared_ptr<AreaRegistry> registry;
    std::uint64_t generation = 0;
    bool enter = true;
    // Stays empty until `watch` has stored the callback, so a removal function dropped halfway
    // holds no reference.
    int ref = kNoWatch;
    bool used = false;
};

// Its address alone matters, as the key of the removers' metatable; the value is not read.
const char kRemoverMeta = 0;

int drop_remover(lua_State* L) {
    // Runs when Lua collects the userdata. It lets go of the shared registry pointer, which Lua
    // knows nothing of, while the memory itself is Lua's to free.
    std::destroy_at(static_cast<Remover*>(lua_touserdata(L, 1)));
    return 0;
}

int remove_watch(lua_State* L) {
    auto* remover = static_cast<Remover*>(lua_touserdata(L, lua_upvalueindex(1)));
    // Lua hands freed reference numbers out again. If watch 7 is removed and a new watch then gets
    // 7, a second call of the old function would match it; this flag prevents that.
    if (remover->used) return 0;
    remover->used = true;
    InstanceEntry* entry = remover->registry->instance(remover->generation);
    // When the instance is gone there is no slot left to clear.
    if (!entry) return 0;
    int& kept = remover->enter ? entry->enter : entry->exit;
    // Acts only while the slot still holds this watch's own callback.
    if (kept != remover->ref) return 0;
    luaL_unref(L, LUA_REGISTRYINDEX, kept);
    kept = kNoWatch;
    (void)remover->registry->count_watch(remover->generation, false);
    return 0;
}

// Leaves the removal function on the stack and gives its state.
Remover* push_remover(lua_State* L, const Bound& bound, bool enter) {
    // The metatable first: a memory error after the state moved in would leave it never destroyed.
    script::push_gc_metatable(L, &kRemoverMeta, drop_remover);
    void* place = lua_newuserdatauv(L, sizeof(Remover), 0);
    auto* remover = new (place) Remover{bound.registry, bound.generation, enter};
    // Swaps the two so that the metatable is on top, where `lua_setmetatable` takes it, and the
    // userdata is left to become the closure's upvalue.
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, remove_watch, 1);
    return remover;
}

// Runs as a Lua call of its own because `luaL_ref` may allocate and raise; `keep` catches the
// error and gets the reference as a number.
int take_ref(lua_State* L) {
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
    return 1;
}

// The function at `index` kept in the registry; none when the state is out of memory.
std::optional<int> keep(lua_State* L, int index) {
    // Asks for room without raising an error, so a full stack also ends as a refusal.
    if (!lua_checkstack(L, 2)) return std::nullopt;
    lua_pushcfunction(L, take_ref);
    lua_pushvalue(L, index);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        lua_pop(L, 1);
        return std::nullopt;
    }
    int ref = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return ref;
}

// Takes one callback for "enter" and one for "exit" per instance; a second of the same kind is
// "busy" until the first is removed. The steps that can fail come before the slot is written, so a
// refusal leaves no half-made watch.
int watch(lua_State* L, const Bound& bound) {
    if (lua_type(L, 2) != LUA_TFUNCTION) return answer_code(L, "invalid");
    auto kind = text_at(L, 1);
    if (refused(kind)) return answer_code(L, "invalid");
    std::string_view label = std::get<std::string_view>(kind);
    if (label != "enter" && label != "exit") return answer_code(L, "invalid");
    const bool enter = label == "enter";
    InstanceEntry* entry = bound.registry->instance(bound.generation);
    if (!entry) return answer_code(L, "not_running");
    if ((enter ? entry->enter : entry->exit) != kNoWatch) return answer_code(L, "busy");
    Remover* remover = nullptr;
    // Made before the watch is counted, so there is nothing to undo if memory runs out here. The
    // pointer stays good afterwards because the closure on the stack keeps the userdata alive.
    if (!pushed(L, [&](lua_State* L) { remover = push_remover(L, bound, enter); })) return answer_code(L, "limit");
    if (auto counted = bound.registry->count_watch(bound.generation, true); !counted)
        return answer_code(L, counted.error());
    std::optional<int> ref = keep(L, 2);
    // The watch was already counted, so the count has to go back down or the instance would lose a
    // place for good.
    if (!ref) {
        (void)bound.registry->count_watch(bound.generation, false);
        return answer_code(L, "limit");
    }
    // Fetched again after the calls in between, so that the slot isn't written through the earlier
    // pointer.
    entry = bound.registry->instance(bound.generation);
    (enter ? entry->enter : entry->exit) = *ref;
    // From here on the removal function matches the slot and can clear it.
    remover->ref = *ref;
    lua_pushnil(L);
    return 2;
}

int area(lua_State* L, const Bound& bound) {
    // The order of the checks decides the answer when several arguments are wrong: a bad radius
    // gives "invalid" even if the scope names a missing player.
    auto radius = radius_at(L, 3);
    if (const char* c = refused(radius)) return answer_code(L, c);
    auto scope = scope_at(L, 1, bound.handle);
    if (const char* c = refused(scope)) return answer_code(L, c);
    auto pos = position_at(L, 2);
    if (const char* c = refused(pos)) return answer_code(L, c);
    auto mode = text_at(L, 4);
    if (const char* c = refused(mode)) return answer_code(L, c);
    auto made = bound.registry->create(bound.generation, std::get<AreaScope>(std::move(scope)), std::get<Vec3>(pos),
                                       std::get<float>(radius), std::string(std::get<std::string_view>(mode)));
    if (!made) return answer_code(L, made.error());
    // The script can reach the area only by this handle. If it can't be pushed, the area is
    // removed again, as it would otherwise stay with nobody able to name it.
    if (!pushed(L, [&](lua_State* L) { script::push_text(L, *made); })) {
        (void)bound.registry->change(bound.generation, *made, Remove{});
        return answer_code(L, "limit");
    }
    lua_pushnil(L);
    return 2;
}

// The area the handle at argument 1 names, when it is the instance's own.
Read<std::pair<std::string, AreaRecord>> own_at(lua_State* L, const Bound& bound) {
    auto handle = text_at(L, 1);
    if (const char* c = refused(handle)) return Code{c};
    // Copied because the view belongs to Lua, while the pair is returned and used after further
    // stack work.
    std::string text(std::get<std::string_view>(handle));
    auto own = bound.registry->find_own(bound.generation, text);
    if (!own) {
        // The registry's codes are literals that outlive the call.
        const std::string& e = own.error();
        // The error text dies with `own`, and `Code` keeps only a pointer, so the text is matched
        // to a literal. Whatever is neither of the first two comes out as "not_running".
        return Code{e == "stale" ? "stale" : e == "forbidden" ? "forbidden" : "not_running"};
    }
    return std::make_pair(std::move(text), std::move(own).value());
}

int move_or_remove(lua_State* L, const Bound& bound, bool remove) {
    auto handle = text_at(L, 1);
    if (const char* c = refused(handle)) return answer_code(L, c);
    // Removal is the default, and argument 2 is read only for a move, as `remove` is registered
    // with a single argument.
    Change change = Remove{};
    if (!remove) {
        auto pos = position_at(L, 2);
        if (const char* c = refused(pos)) return answer_code(L, c);
        change = Move{std::get<Vec3>(pos)};
    }
    auto changed = bound.registry->change(bound.generation, std::get<std::string_view>(handle), change);
    if (!changed) return answer_code(L, changed.error());
    return answer_true(L);
}

// Asks the registry for membership at the area's current revision and doesn't measure a distance
// itself. A player without a position, or one outside the scope, is answered with false, not with
// a code.
int inside(lua_State* L, const Bound& bound) {
    auto own = own_at(L, bound);
    if (const char* c = refused(own)) return answer_code(L, c);
    auto pose = player_at(L, 2, bound.handle);
    if (const char* c = refused(pose)) return answer_code(L, c);
    const auto& [handle, record] = std::get<std::pair<std::string, AreaRecord>>(own);
    const auto& p = std::get<server::PlayerPose>(pose);
    return answer_true(L, p.has_position && record.scope.holds(p) && bound.registry->is_member(handle, p, record.revision));
}

// Allocates with nearly each push and may raise, so `inspect` calls it under `pushed`. Each
// `lua_setfield` takes its value off again, which leaves just the outer table on top.
void push_area_table(lua_State* L, const AreaRecord& area) {
    lua_createtable(L, 0, 7);
    lua_pushstring(L, "area");
    lua_setfield(L, -2, "kind");
    // The scope comes out in two shapes: the text "all", or a table with one field such as
    // {zone=3}.
    if (std::holds_alternative<AreaScope::All>(area.scope.value)) {
        lua_pushstring(L, "all");
    } else {
        lua_createtable(L, 0, 1);
        if (const auto* zone = std::get_if<AreaScope::Zone>(&area.scope.value)) {
            lua_pushinteger(L, zone->zone);
            lua_setfield(L, -2, "zone");
        } else {
            lua_pushinteger(L, std::get<AreaScope::Player>(area.scope.value).player);
            lua_setfield(L, -2, "player");
        }
    }
    lua_setfield(L, -2, "scope");
    lua_createtable(L, 0, 3);
    const char* axes[3] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        lua_pushnumber(L, area.pos[a]);
        lua_setfield(L, -2, axes[a]);
    }
    lua_setfield(L, -2, "pos");
    script::push_text(L, area.mode);
    lua_setfield(L, -2, "mode");
    lua_pushnumber(L, area.radius);
    lua_setfield(L, -2, "radius");
    lua_pushinteger(L, static_cast<lua_Integer>(area.revision));
    lua_setfield(L, -2, "rev");
    lua_pushstring(L, "logical");
    lua_setfield(L, -2, "state");
}

int inspect(lua_State* L, const Bound& bound) {
    auto own = own_at(L, bound);
    if (const char* c = refused(own)) return answer_code(L, c);
    const AreaRecord& area = std::get<std::pair<std::string, AreaRecord>>(own).second;
    // A player's area is checked against that player now: if the player is gone or no longer fits
    // the scope, the answer is "stale". Areas for a zone or for all skip this.
    if (const auto* player = std::get_if<AreaScope::Player>(&area.scope.value)) {
        auto pose = server::player_pose(bound.handle, player->player);
        if (!pose || !area.scope.holds(*pose)) return answer_code(L, "stale");
    }
    if (!pushed(L, [&](lua_State* L) { push_area_table(L, area); })) return answer_code(L, "limit");
    lua_pushnil(L);
    return 2;
}

int supports(lua_State* L, const Bound& bound) {
    auto what = text_at(L, 2);
    // Checked before the player, so an unknown feature is "invalid" even with a missing player.
    if (refused(what) || std::get<std::string_view>(what) != "map") return answer_code(L, "invalid");
    auto pose = player_at(L, 1, bound.handle);
    if (const char* c = refused(pose)) return answer_code(L, c);
    return answer_true(L, server::takes_pages(std::get<server::PlayerPose>(pose)));
}

// The arguments are judged first, so "invalid" or "missing" tells a script about its own call,
// while "unavailable" means that they were in order.
int marker(lua_State* L, const Bound& bound) {
    auto scope = scope_at(L, 1, bound.handle);
    if (const char* c = refused(scope)) return answer_code(L, c);
    // The target may be a non-empty text, a position table or, for any other type, a player
    // number; a nil ends up there and is refused as "invalid".
    switch (lua_type(L, 2)) {
    case LUA_TSTRING: {
        auto target = text_at(L, 2);
        if (refused(target) || std::get<std::string_view>(target).empty()) return answer_code(L, "invalid");
        break;
    }
    case LUA_TTABLE:
        if (const char* c = refused(position_at(L, 2))) return answer_code(L, c);
        break;
    default:
        if (const char* c = refused(player_at(L, 2, bound.handle))) return answer_code(L, c);
    }
    if (!style_at(L, 3)) return answer_code(L, "invalid");
    return answer_code(L, "unavailable");
}

int place(lua_State* L, const Bound& bound) {
    // The read itself ends with the condition, but the code it carried is a literal, so `c` is
    // still good in the answer.
    if (const char* c = refused(scope_at(L, 1, bound.handle))) return answer_code(L, c);
    if (const char* c = refused(position_at(L, 2))) return answer_code(L, c);
    if (const char* c = refused(radius_at(L, 3))) return answer_code(L, c);
    auto mode = text_at(L, 4);
    if (refused(mode)) return answer_code(L, "invalid");
    std::string_view m = std::get<std::string_view>(mode);
    // These three words are the whole choice here, whereas `area` passes its mode on to the
    // registry.
    if (m != "drive" && m != "walk" && m != "any") return answer_code(L, "invalid");
    return answer_code(L, "unavailable");
}

int route(lua_State* L, const Bound& bound) {
    if (const char* c = refused(player_at(L, 1, bound.handle))) return answer_code(L, c);
    auto destination = text_at(L, 2);
    if (refused(destination) || std::get<std::string_view>(destination).empty()) return answer_code(L, "invalid");
    return answer_code(L, "unavailable");
}

struct Function {
    const char* name;
    int arguments;
    // Handed to the registry's rate check, which gets told the costly calls from the light ones.
    bool heavy;
    int (*body)(lua_State*, const Bound&);
};

// `area`, `move`, `remove` and `watch` are heavy: they ask the registry for a change, while the
// others look things up or check arguments.
const Function kFunctions[] = {
    {"area", 4, true, area},
    {"move", 2, true, [](lua_State* L, const Bound& b) { return move_or_remove(L, b, false); }},
    {"remove", 1, true, [](lua_State* L, const Bound& b) { return move_or_remove(L, b, true); }},
    {"watch", 2, true, watch},
    {"inside", 2, false, inside},
    {"inspect", 1, false, inspect},
    {"supports", 2, false, supports},
    {"marker", 3, false, marker},
    {"place", 4, false, place},
    {"route", 2, false, route},
};

}  // namespace

Result<void> register_api(script::ScriptHost& host, std::shared_ptr<AreaRegistry> registry, std::uint64_t generation,
                          const server::ServerHandle& handle) {
    auto bound = std::make_shared<const Bound>(Bound{std::move(registry), generation, handle});
    for (const Function& f : kFunctions) {
        auto closure = [bound, f](lua_State* L, std::string&) -> int {
            // Comes before the argument count, so calls with wrong arguments pass the rate check
            // as well.
            if (auto rate = bound->registry->check_rate(bound->generation, f.heavy); !rate)
                return answer_code(L, rate.error());
            // Exact on both sides: an explicit nil counts as an argument, a left-out one doesn't.
            // The bodies can then use their indices without checking that the argument is there.
            if (lua_gettop(L) != f.arguments) return answer_code(L, "invalid");
            return f.body(L, *bound);
        };
        // The first failure ends the loop and is returned; functions registered before it stay in
        // the host.
        if (auto registered = host.register_closure("world", f.name, std::move(closure)); !registered)
            return registered;
    }
    return {};
}

}  // namespace tavo::areas
