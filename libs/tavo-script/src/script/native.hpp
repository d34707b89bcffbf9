#pragma once

// The one way a C++ function becomes a script function. `native<f>` converts
// the script's arguments to f's parameters, calls f, pushes what it returns,
// and when a conversion or f fails, lets every C++ value of the call go before
// it raises the failure. f returns a Result; it throws nothing but
// std::exception (std::bad_alloc among them), and it uses the lua_State it is
// given, never another.

#include "base/result.hpp"
#include "script/number.hpp"
#include "script/vm.hpp"

#include <lua.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tavo::script {

// A result of values the native pushed itself.
struct Pushed {
    int count;
};

// The stack index of an argument the native reads itself.
struct Arg {
    int index;
};

// The stack index of an argument that must be a function.
struct Function {
    int index;
};

// A text argument that may also be given as a number, taken in its text form.
struct Text {
    std::string value;
};

// The string at `index` (a string, never a number), borrowed while it stays on the stack.
inline std::string_view string_at(lua_State* L, int index) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return {text, size};
}

inline void push_text(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }

namespace native_detail {

inline std::string bad_argument(lua_State* L, int index, const char* expected) {
    return "bad argument #" + std::to_string(index) + " (" + expected + " expected, got " +
           luaL_typename(L, index) + ")";
}

template <class T>
struct Convert;

template <>
struct Convert<bool> {
    static Result<bool> from(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
    static int push(lua_State* L, bool v) { return lua_pushboolean(L, v), 1; }
};
template <>
struct Convert<std::int64_t> {
    static Result<std::int64_t> from(lua_State* L, int i) {
        int exact = 0;
        lua_Integer v = lua_tointegerx(L, i, &exact);
        if (!exact) return norv_net::Err{bad_argument(L, i, "integer")};
        return static_cast<std::int64_t>(v);
    }
    static int push(lua_State* L, std::int64_t v) { return lua_pushinteger(L, v), 1; }
};
template <>
struct Convert<double> {
    static Result<double> from(lua_State* L, int i) {
        int is_number = 0;
        lua_Number v = lua_tonumberx(L, i, &is_number);
        if (!is_number) return norv_net::Err{bad_argument(L, i, "number")};
        return static_cast<double>(v);
    }
    static int push(lua_State* L, double v) { return push_number(L, v), 1; }
};
// Borrowed from the stack, valid while the call runs. Numbers are not taken:
// converting them in place would change the caller's value.
template <>
struct Convert<std::string_view> {
    static Result<std::string_view> from(lua_State* L, int i) {
        if (lua_type(L, i) != LUA_TSTRING) return norv_net::Err{bad_argument(L, i, "string")};
        std::size_t size = 0;
        const char* text = lua_tolstring(L, i, &size);
        return std::string_view(text, size);
    }
    static int push(lua_State* L, std::string_view v) { return lua_pushlstring(L, v.data(), v.size()), 1; }
};
template <>
struct Convert<std::string> {
    static Result<std::string> from(lua_State* L, int i) {
        auto view = Convert<std::string_view>::from(L, i);
        if (!view) return norv_net::Err{view.error()};
        return std::string(*view);
    }
    static int push(lua_State* L, const std::string& v) { return lua_pushlstring(L, v.data(), v.size()), 1; }
};
template <class T>
struct Convert<std::optional<T>> {
    static Result<std::optional<T>> from(lua_State* L, int i) {
        if (lua_isnoneornil(L, i)) return std::optional<T>();
        auto v = Convert<T>::from(L, i);
        if (!v) return norv_net::Err{v.error()};
        return std::optional<T>(std::move(*v));
    }
    static int push(lua_State* L, const std::optional<T>& v) {
        if (!v) return lua_pushnil(L), 1;
        return Convert<T>::push(L, *v);
    }
};
template <>
struct Convert<Arg> {
    static Result<Arg> from(lua_State*, int i) { return Arg{i}; }
};
template <>
struct Convert<Function> {
    static Result<Function> from(lua_State* L, int i) {
        if (lua_type(L, i) != LUA_TFUNCTION) return norv_net::Err{bad_argument(L, i, "function")};
        return Function{i};
    }
};
template <>
struct Convert<Text> {
    static Result<Text> from(lua_State* L, int i) {
        if (lua_type(L, i) == LUA_TNUMBER) return Text{number_text(L, i)};
        auto text = Convert<std::string>::from(L, i);
        if (!text) return norv_net::Err{text.error()};
        return Text{std::move(*text)};
    }
};
template <>
struct Convert<Pushed> {
    static int push(lua_State*, Pushed p) { return p.count; }
};

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<Result<R> (*)(lua_State*, A...)> {
    using Out = R;
    using In = std::tuple<std::decay_t<A>...>;
};

// Converts argument I and those after it into `args`; the first failure's text goes to `failure`.
template <std::size_t I, class Tuple>
bool convert_all(lua_State* L, Tuple& args, std::string& failure) {
    if constexpr (I == std::tuple_size_v<Tuple>) {
        return true;
    } else {
        using T = std::tuple_element_t<I, Tuple>;
        auto v = Convert<T>::from(L, static_cast<int>(I) + 1);
        if (!v) {
            failure = v.error();
            return false;
        }
        std::get<I>(args) = std::move(*v);
        return convert_all<I + 1>(L, args, failure);
    }
}

template <auto F>
int call(lua_State* L, std::string& failure) {
    using S = Signature<decltype(F)>;
    typename S::In args{};
    if (!convert_all<0>(L, args, failure)) return -1;
    auto out = std::apply([L](auto&... a) { return F(L, std::move(a)...); }, args);
    if (!out) {
        failure = std::move(out).error();
        return -1;
    }
    if constexpr (std::is_void_v<typename S::Out>) {
        return 0;
    } else {
        return Convert<std::decay_t<typename S::Out>>::push(L, *out);
    }
}

}  // namespace native_detail

// f: Result<R> f(lua_State*, A...), A among bool, std::int64_t, double,
// std::string, std::string_view, Text, std::optional of those, Arg and
// Function; R among
// void, those and Pushed.
template <auto F>
int native(lua_State* L) {
    {
        std::string failure;
        try {
            int results = native_detail::call<F>(L, failure);
            if (results >= 0) return results;
        } catch (const std::bad_alloc&) {
            failure = "not enough memory";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lua_pushlstring(L, failure.data(), failure.size());
    }
    // Every C++ value of the call is gone now.
    raise_native(L, std::string_view(lua_tostring(L, -1), lua_rawlen(L, -1)));
}

}  // namespace tavo::script
