#pragma once

#include <memory>

struct lua_State;

namespace tavo::db {

// A value kept in a state's registry for as long as the LuaRef lives. The
// owner of the reference may outlive the state: once the state is closed,
// letting go does nothing.
class LuaRef {
public:
    LuaRef() = default;
    // Takes the value on top of the stack (popping it); may raise a memory error.
    static LuaRef take(lua_State* L);
    LuaRef(LuaRef&& other) noexcept;
    LuaRef& operator=(LuaRef&& other) noexcept;
    ~LuaRef();

    // Pushes the value on the main thread; false (nothing pushed) once the state is closed.
    bool push() const;
    // The main thread, or null once the state is closed.
    lua_State* state() const;
    // The registry index.
    int ref() const { return ref_; }

    struct Link {
        lua_State* L = nullptr;
    };

private:
    LuaRef(std::shared_ptr<Link> link, int ref) : link_(std::move(link)), ref_(ref) {}
    void release();
    std::shared_ptr<Link> link_;
    int ref_ = 0;
};

}  // namespace tavo::db
