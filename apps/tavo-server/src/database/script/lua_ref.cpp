/*
 * Keeps Lua values in the registry under owners that may outlive the Lua state. A state has one
 * shared link holding its main thread, stored in a registry userdata; when the state closes, the
 * userdata's finalizer nulls the pointer, and the references sharing the link see that and leave
 * Lua alone.
 */
#include "database/script/lua_ref.hpp"

#include <lua.hpp>

#include <new>
#include <utility>

#include "script/gc_metatable.hpp"

namespace tavo::db {

namespace {

// The registry slot of the state's link, whose finalizer runs when the state closes.
const char kLinkKey = 0;
const char kLinkMeta = 0;

using LinkPtr = std::shared_ptr<LuaRef::Link>;

int close_link(lua_State* L) {
    // Nulls the pointer before giving up this share, as the Link lives on with any remaining
    // LuaRef.
    auto* link = static_cast<LinkPtr*>(lua_touserdata(L, 1));
    (*link)->L = nullptr;
    link->~LinkPtr();
    return 0;
}

LinkPtr link_of(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kLinkKey) == LUA_TUSERDATA) {
        LinkPtr link = *static_cast<LinkPtr*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return link;
    }
    lua_pop(L, 1);
    script::push_gc_metatable(L, &kLinkMeta, close_link);
    void* memory = lua_newuserdatauv(L, sizeof(LinkPtr), 0);
    // The caller may be a coroutine that is collected long before the state closes, so the link
    // holds the main thread instead.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    auto* link = new (memory) LinkPtr(std::make_shared<LuaRef::Link>(LuaRef::Link{lua_tothread(L, -1)}));
    lua_pop(L, 1);
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    LinkPtr kept = *link;
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kLinkKey);
    return kept;
}

}  // namespace

LuaRef LuaRef::take(lua_State* L) {
    luaL_checkstack(L, 4, nullptr);
    LinkPtr link = link_of(L);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return LuaRef(std::move(link), ref);
}

// The source keeps its number but loses its link, so its destructor won't free the slot.
LuaRef::LuaRef(LuaRef&& other) noexcept : link_(std::move(other.link_)), ref_(other.ref_) {}

LuaRef& LuaRef::operator=(LuaRef&& other) noexcept {
    if (this != &other) {
        // Frees the old slot first, while its link and number are still here.
        release();
        link_ = std::move(other.link_);
        ref_ = other.ref_;
    }
    return *this;
}

LuaRef::~LuaRef() { release(); }

void LuaRef::release() {
    // Unref reuses the slot it frees and allocates nothing, so it can't raise.
    if (link_ && link_->L != nullptr) luaL_unref(link_->L, LUA_REGISTRYINDEX, ref_);
    link_.reset();
}

bool LuaRef::push() const {
    lua_State* L = state();
    if (L == nullptr) return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    return true;
}

lua_State* LuaRef::state() const { return link_ ? link_->L : nullptr; }

}  // namespace tavo::db
