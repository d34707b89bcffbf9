#pragma once

// Records and messages written from the descriptions they are read by
// (proto/read.hpp), so that a field is added, renamed or made optional in one
// place. A field comes out in its declaration order with its key; an optional
// one that holds nothing is left out, or written as null when its presence is
// Absent; a field marked omit_default is left out while it holds its default.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json_value.hpp"
#include "proto/json_write.hpp"
#include "proto/read.hpp"

namespace norv_net::proto {

// Takes the writer's calls and builds the value tree they describe. A float
// holds the number its JSON text stands for (0.1, not 0.100000001), and null
// where the text says null.
class ValueBuilder {
public:
    void null() { put(nullptr); }
    void boolean(bool b) { put(b); }
    void u64(std::uint64_t n) { put(n); }
    void i64(std::int64_t n) { put(n); }
    void f32(float x);
    void f64(double x) { put(x); }
    void string(std::string_view text) { put(std::string(text)); }
    void begin_object() { open_.emplace_back(std::move(key_), JsonValue::Object{}); }
    void key(std::string_view name) { key_ = name; }
    void end_object() { close(); }
    void begin_array() { open_.emplace_back(std::move(key_), JsonValue::Array{}); }
    void end_array() { close(); }

    JsonValue take() && { return std::move(done_); }

private:
    void put(JsonValue v);
    void close();

    std::vector<std::pair<std::string, JsonValue>> open_;  // with the key each is written under
    std::string key_;
    JsonValue done_;
};

namespace detail {

template <class T>
concept Maybe = requires(const T& v) {
    v.has_value();
    *v;
};
template <class T>
concept Sequence = requires(const T& v) {
    v.begin();
    v.end();
};
template <class T>
concept Map = requires(const T& v) {
    typename T::mapped_type;
    v.begin()->first;
};
template <class T>
concept Tuple = requires { std::tuple_size<T>::value; };

}  // namespace detail

template <class Out, class T>
void write_value(Out& out, const T& v);

// The members of record R, without the braces around them.
template <class Out, class R>
    requires detail::HasDesc<R>
void write_fields(Out& out, const R& r) {
    detail::each_field<Desc<R>>([&](const auto& f, auto) {
        using Traits = detail::FieldTraits<std::decay_t<decltype(f)>>;
        const auto& v = r.*Traits::pointer;
        if constexpr (detail::Maybe<std::decay_t<decltype(v)>>) {
            if (!v) {
                if (f.presence == Presence::Absent) {
                    out.key(f.key);
                    out.null();
                }
                return true;
            }
            out.key(f.key);
            write_value(out, *v);
        } else {
            if (f.omit_default && v == std::decay_t<decltype(v)>{}) return true;
            out.key(f.key);
            write_value(out, v);
        }
        return true;
    });
}

template <class Out, class R>
    requires detail::HasDesc<R>
void write_record(Out& out, const R& r) {
    out.begin_object();
    write_fields(out, r);
    out.end_object();
}

// The tag of message M's variant `index`, as the first member of its object.
template <class Out, class M>
void write_tag(Out& out, std::size_t index) {
    out.key(MessageDesc<M>::key);
    out.string(MessageDesc<M>::tags[index]);
}

// A tagged message: one object, its tag first, then its variant's fields.
template <class Out, class M>
void write_message(Out& out, const M& msg) {
    out.begin_object();
    write_tag<Out, M>(out, msg.value.index());
    std::visit([&](const auto& alt) { write_fields(out, alt); }, msg.value);
    out.end_object();
}

template <class Out, class T>
void write_value(Out& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out.boolean(v);
    } else if constexpr (std::is_same_v<T, JsonValue>) {
        out.value(v);
    } else if constexpr (detail::NamedEnum<T>) {
        out.string(Names<T>::wire[static_cast<std::size_t>(v)]);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        out.u64(v);
    } else if constexpr (std::is_integral_v<T>) {
        out.i64(v);
    } else if constexpr (std::is_same_v<T, float>) {
        out.f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
        out.f64(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out.string(v);
    } else if constexpr (detail::NamedVariant<T>) {
        // A named value: an object of one key, the name, holding the payload.
        out.begin_object();
        out.key(Names<T>::wire[v.value.index()]);
        std::visit([&](const auto& payload) { write_value(out, payload); }, v.value);
        out.end_object();
    } else if constexpr (detail::HasDesc<T>) {
        if constexpr (requires { Desc<T>::newtype; }) {
            write_value(out, v.*detail::FieldTraits<std::decay_t<decltype(std::get<0>(Desc<T>::fields))>>::pointer);
        } else {
            write_record(out, v);
        }
    } else if constexpr (detail::Map<T>) {
        out.begin_object();
        for (const auto& [key, item] : v) {
            out.key(key);
            write_value(out, item);
        }
        out.end_object();
    } else if constexpr (detail::Tuple<T>) {
        // Pairs, triples and fixed arrays.
        out.begin_array();
        std::apply([&](const auto&... item) { (write_value(out, item), ...); }, v);
        out.end_array();
    } else if constexpr (detail::Sequence<T>) {
        out.begin_array();
        for (const auto& item : v)
            write_value(out, item);
        out.end_array();
    } else {
        static_assert(sizeof(T) == 0, "no way to write this field");
    }
}

// The record as a value tree with the keys and values of its JSON text.
template <class R>
JsonValue record_value(const R& r) {
    ValueBuilder b;
    write_record(b, r);
    return std::move(b).take();
}

}  // namespace norv_net::proto
