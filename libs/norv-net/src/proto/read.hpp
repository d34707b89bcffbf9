#pragma once

// The reading machinery shared by every message and record reader: one
// description per record (its name and its fields with their keys, kinds and
// defaults) drives the reading of the object and array forms from the
// buffered value, and the readable form used in log lines. Named values and
// tagged messages are read the same way from their own tables.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json_read.hpp"
#include "proto/json_value.hpp"
#include "proto/json_write.hpp"
#include "base/result.hpp"

namespace norv_net::proto {

// ---- Refusal texts ----------------------------------------------------------

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// `found` is what was found, as found_text() writes it.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
// "integer `7`", "floating point `7.0`", "string \"a\"", "null", "sequence", "map".
std::string found_text(const JsonValue& v);
// "{n} elements in sequence", "1 element in sequence".
std::string in_sequence(std::size_t n);
// "{what} with {n} elements", "{what} with 1 element".
std::string with_length(std::string_view what, std::size_t n);

// ---- Readable form -----------------------------------------------------------

// Text in double quotes with backslash escapes, as log lines show it.
void debug_text(std::string& out, std::string_view text);
void debug_json(std::string& out, const JsonValue& v);

// ---- Descriptions ------------------------------------------------------------

// How a field may be left out. Required: never. Defaulted: left out of the
// object or off the end of the array, it keeps the value a default-made
// record holds. Absent (optional fields only): left out of the object it
// holds nothing, but the array form needs its element.
enum class Presence { Required, Defaulted, Absent };

// One field of a record: its member, its JSON key and, when the member's
// type alone does not say how it is read, its kind.
template <auto Member, class K = void>
struct Field {
    std::string_view key;
    Presence presence = Presence::Required;
    // The name in the readable form when it differs from the key.
    std::string_view name = {};
    // Left out of the written object while it holds a default-made value.
    bool omit_default = false;
};

// Desc<R> describes record R: `name` (its readable name), `what` (its
// description in refusals), `fields` (a tuple of Field in declaration order),
// and optionally `deny_unknown` (refuse keys it does not define) or
// `newtype` (a named value's payload that is its one field's value alone).
template <class R>
struct Desc;

// Names<N> lists the names of named value N as they stand on the wire
// (`wire`) and, for plain enums, in the readable form (`debug`).
template <class N>
struct Names;

// MessageDesc<M> gives a tagged message's tag key, description and tags.
template <class M>
struct MessageDesc;

template <class T>
struct Kind;

namespace detail {

template <class T>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
    using record = R;
    using type = T;
};

template <class F>
struct FieldTraits;
template <auto M, class K>
struct FieldTraits<Field<M, K>> {
    using member = typename MemberType<decltype(M)>::type;
    using kind = std::conditional_t<std::is_void_v<K>, Kind<member>, K>;
    static constexpr auto pointer = M;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <class T>
concept HasDesc = requires {
    Desc<T>::fields;
};
template <class T>
concept HasNames = requires {
    Names<T>::wire;
};
template <class T>
concept NamedEnum = HasNames<T> && std::is_enum_v<T>;
template <class T>
concept NamedVariant = HasNames<T> && requires(T t) {
    t.value;
} && IsVariant<decltype(T::value)>::value;

template <class D>
constexpr bool deny_unknown() {
    if constexpr (requires { D::deny_unknown; })
        return D::deny_unknown;
    else
        return false;
}
template <class D>
constexpr bool is_newtype() {
    if constexpr (requires { D::newtype; })
        return D::newtype;
    else
        return false;
}

template <class D>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>;
}

template <class D>
constexpr auto field_keys() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{std::get<I>(D::fields).key...};
    }
    (std::make_index_sequence<field_count<D>()>{});
}

// Calls f(field, index_constant) for each field in order while it answers true.
template <class D, class F>
bool each_field(F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (f(std::get<I>(D::fields), std::integral_constant<std::size_t, I>{}) && ...);
    }
    (std::make_index_sequence<field_count<D>()>{});
}

template <class F, class R>
Result<void> read_field(R& out, JsonValue& v) {
    return FieldTraits<F>::kind::read(v, out.*FieldTraits<F>::pointer);
}

}  // namespace detail

// ---- Records -----------------------------------------------------------------

namespace detail {

// The tables of record R, made once from its description.
template <class R>
struct Table {
    using D = Desc<R>;
    static constexpr std::size_t n = field_count<D>();
    static_assert(n <= 32);
    static constexpr auto keys = field_keys<D>();
    static constexpr auto presence = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Presence, n>{std::get<I>(D::fields).presence...};
    }
    (std::make_index_sequence<n>{});
    using Reader = Result<void> (*)(R&, JsonValue&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, n>{&read_field<std::remove_cvref_t<decltype(std::get<I>(D::fields))>, R>...};
    }
    (std::make_index_sequence<n>{});

    static int index_of(std::string_view key) {
        for (std::size_t i = 0; i < n; ++i)
            if (keys[i] == key) return static_cast<int>(i);
        return -1;
    }
    // The refusal of a key met in the object form, if any; else the field's
    // value is read.
    static Result<void> entry(R& out, std::string_view key, JsonValue& v, std::uint32_t& seen) {
        int i = index_of(key);
        if (i < 0) {
            if (deny_unknown<D>()) return Err{unknown_field(key, keys)};
            return {};
        }
        if (seen >> i & 1) return Err{duplicate_field(key)};
        seen |= std::uint32_t{1} << i;
        return readers[static_cast<std::size_t>(i)](out, v);
    }
    // After the last key: the first required field that did not stand.
    static Result<void> complete(std::uint32_t seen) {
        for (std::size_t i = 0; i < n; ++i)
            if (presence[i] == Presence::Required && !(seen >> i & 1)) return Err{missing_field(keys[i])};
        return {};
    }
    // The array form ends before field i: its default, or the refusal.
    static Result<void> short_array(std::size_t i) {
        for (; i < n; ++i)
            if (presence[i] != Presence::Defaulted) return Err{invalid_length(i, with_length(D::what, n))};
        return {};
    }
};

}  // namespace detail

// Reads record R from an object or an array of its fields in order.
template <class R>
Result<void> read_record(JsonValue& v, R& out) {
    using T = detail::Table<R>;
    if (auto* obj = std::get_if<JsonValue::Object>(&v.value)) {
        std::uint32_t seen = 0;
        for (auto& entry : *obj)
            if (auto r = T::entry(out, entry.first, entry.second, seen); !r) return r;
        return T::complete(seen);
    }
    if (auto* arr = std::get_if<JsonValue::Array>(&v.value)) {
        for (std::size_t i = 0; i < T::n; ++i) {
            if (i == arr->size()) return T::short_array(i);
            if (auto r = T::readers[i](out, (*arr)[i]); !r) return r;
        }
        if (arr->size() > T::n) return Err{invalid_length(arr->size(), in_sequence(T::n))};
        return {};
    }
    return Err{invalid_type(found_text(v), Desc<R>::what)};
}

// Reads record R from a whole document's text (a file, a bundle frame, a
// datagram): the top level is judged as it is read, so its refusals carry
// their position; what lies after the record's last field is a fault of the
// text itself.
template <class R>
Result<R> read_record_text(std::string_view text) {
    using T = detail::Table<R>;
    JsonCursor cursor(text);
    R out{};
    auto fail = [&](Result<void> r) -> Result<R> { return Err{cursor.here(r.error())}; };
    char c = cursor.peek();
    if (c == '{') {
        if (auto r = cursor.open(); !r) return Err{std::move(r).error()};
        std::uint32_t seen = 0;
        std::string key;
        for (bool first = true;; first = false) {
            auto more = cursor.next_key(first, key);
            if (!more) return Err{std::move(more).error()};
            if (!*more) break;
            // A key that can't stand is refused before its value is read.
            int i = T::index_of(key);
            if ((i >= 0 && (seen >> i & 1)) || (i < 0 && detail::deny_unknown<Desc<R>>())) {
                cursor.peek();
                return Err{cursor.here(i < 0 ? unknown_field(key, T::keys) : duplicate_field(key))};
            }
            if (auto r = cursor.colon(); !r) return Err{std::move(r).error()};
            auto v = cursor.value();
            if (!v) return Err{std::move(v).error()};
            if (auto r = T::entry(out, key, *v, seen); !r) return fail(std::move(r));
        }
        if (auto r = T::complete(seen); !r) return fail(std::move(r));
    } else if (c == '[') {
        if (auto r = cursor.open(); !r) return Err{std::move(r).error()};
        std::size_t i = 0;
        for (; i < T::n; ++i) {
            auto more = cursor.next_element(i == 0);
            if (!more) return Err{std::move(more).error()};
            if (!*more) break;
            auto v = cursor.value();
            if (!v) return Err{std::move(v).error()};
            if (auto r = T::readers[i](out, *v); !r) return fail(std::move(r));
        }
        if (i < T::n) {
            if (auto r = T::short_array(i); !r) return fail(std::move(r));
        } else {
            auto more = cursor.next_element(T::n == 0);
            if (!more) return Err{std::move(more).error()};
            if (*more) return Err{cursor.ahead("trailing characters")};
        }
    } else {
        auto v = cursor.value();
        if (!v) return Err{std::move(v).error()};
        return Err{cursor.here(invalid_type(found_text(*v), Desc<R>::what))};
    }
    if (auto r = cursor.end(); !r) return Err{std::move(r).error()};
    return out;
}

template <class R>
void debug_record(std::string& out, const R& r) {
    using D = Desc<R>;
    out += D::name;
    if constexpr (detail::is_newtype<D>()) {
        out += '(';
        detail::each_field<D>([&](const auto& field, auto) {
            using F = std::remove_cvref_t<decltype(field)>;
            detail::FieldTraits<F>::kind::debug(out, r.*detail::FieldTraits<F>::pointer);
            return true;
        });
        out += ')';
    } else if constexpr (detail::field_count<D>() > 0) {
        out += " { ";
        detail::each_field<D>([&](const auto& field, auto index) {
            using F = std::remove_cvref_t<decltype(field)>;
            if (decltype(index)::value > 0) out += ", ";
            out += field.name.empty() ? field.key : field.name;
            out += ": ";
            detail::FieldTraits<F>::kind::debug(out, r.*detail::FieldTraits<F>::pointer);
            return true;
        });
        out += " }";
    }
}

// ---- Named values --------------------------------------------------------------

namespace detail {

struct NamedParts {
    std::string name;
    JsonValue* payload = nullptr;
};
// The name and payload of a named value: a bare string, or an object with
// exactly one key.
Result<NamedParts> named_parts(JsonValue& v);
Result<void> unit_payload(const JsonValue* payload);

template <class N>
Result<std::size_t> name_index(std::string_view name) {
    constexpr auto& names = Names<N>::wire;
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (names[i] == name) return i;
    return Err{unknown_variant(name, names)};
}

template <class A>
Result<void> read_alternative(JsonValue* payload, A& out) {
    if (!payload) return Err{invalid_type("unit variant", "struct variant")};
    using D = Desc<A>;
    if constexpr (is_newtype<D>()) {
        using F = std::remove_cvref_t<decltype(std::get<0>(D::fields))>;
        return read_field<F>(out, *payload);
    } else {
        return read_record(*payload, out);
    }
}

}  // namespace detail

template <detail::NamedEnum N>
struct Kind<N> {
    static Result<void> read(JsonValue& v, N& out) {
        auto parts = detail::named_parts(v);
        if (!parts) return Err{std::move(parts).error()};
        auto index = detail::name_index<N>(parts->name);
        if (!index) return Err{std::move(index).error()};
        if (auto r = detail::unit_payload(parts->payload); !r) return r;
        out = static_cast<N>(*index);
        return {};
    }
    static void debug(std::string& out, N v) { out += Names<N>::debug[static_cast<std::size_t>(v)]; }
};

template <detail::NamedVariant N>
struct Kind<N> {
    using Value = decltype(N::value);

    static Result<void> read(JsonValue& v, N& out) {
        auto parts = detail::named_parts(v);
        if (!parts) return Err{std::move(parts).error()};
        auto index = detail::name_index<N>(parts->name);
        if (!index) return Err{std::move(index).error()};
        using Reader = Result<void> (*)(JsonValue*, N&);
        static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Reader, sizeof...(I)>{&read_one<I>...};
        }
        (std::make_index_sequence<std::variant_size_v<Value>>{});
        return readers[*index](parts->payload, out);
    }
    static void debug(std::string& out, const N& v) {
        std::visit([&](const auto& alt) { debug_record(out, alt); }, v.value);
    }

private:
    template <std::size_t I>
    static Result<void> read_one(JsonValue* payload, N& out) {
        std::variant_alternative_t<I, Value> alt{};
        if (auto r = detail::read_alternative(payload, alt); !r) return r;
        out.value = std::move(alt);
        return {};
    }
};

// ---- Kinds of value -------------------------------------------------------------

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Kind<T> {
    static constexpr std::string_view what() {
        if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
        if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
        if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    }
    static Result<void> read(const JsonValue& v, T& out) {
        using L = std::numeric_limits<T>;
        if (auto* u = std::get_if<std::uint64_t>(&v.value)) {
            if (*u > static_cast<std::uint64_t>(L::max())) return Err{invalid_value(found_text(v), what())};
            out = static_cast<T>(*u);
            return {};
        }
        if (auto* i = std::get_if<std::int64_t>(&v.value)) {
            if constexpr (L::is_signed) {
                if (*i >= static_cast<std::int64_t>(L::min())) {
                    out = static_cast<T>(*i);
                    return {};
                }
            }
            return Err{invalid_value(found_text(v), what())};
        }
        return Err{invalid_type(found_text(v), what())};
    }
    static void debug(std::string& out, T v) { out += std::to_string(v); }
};

namespace detail {
// Any JSON number as a 64-bit float.
std::optional<double> number_of(const JsonValue& v);
}  // namespace detail

template <>
struct Kind<double> {
    static Result<void> read(const JsonValue& v, double& out) {
        auto x = detail::number_of(v);
        if (!x) return Err{invalid_type(found_text(v), "f64")};
        out = *x;
        return {};
    }
    static void debug(std::string& out, double v) { append_f64(out, v); }
};

template <>
struct Kind<float> {
    static Result<void> read(const JsonValue& v, float& out) {
        auto x = detail::number_of(v);
        if (!x) return Err{invalid_type(found_text(v), "f32")};
        // Rounded to the nearest float; past the largest one (by half a
        // step or more) it is an infinity, as a plain cast may not say.
        if (std::fabs(*x) >= 0x1.ffffffp127)
            out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(*x > 0 ? 1 : -1));
        else if (std::fabs(*x) > std::numeric_limits<float>::max())
            out = std::copysign(std::numeric_limits<float>::max(), static_cast<float>(*x > 0 ? 1 : -1));
        else
            out = static_cast<float>(*x);
        return {};
    }
    static void debug(std::string& out, float v) { append_f32(out, v); }
};

template <>
struct Kind<bool> {
    static Result<void> read(const JsonValue& v, bool& out) {
        auto* b = std::get_if<bool>(&v.value);
        if (!b) return Err{invalid_type(found_text(v), "a boolean")};
        out = *b;
        return {};
    }
    static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Kind<std::string> {
    static Result<void> read(JsonValue& v, std::string& out) {
        auto* s = std::get_if<std::string>(&v.value);
        if (!s) return Err{invalid_type(found_text(v), "a string")};
        out = std::move(*s);
        return {};
    }
    static void debug(std::string& out, const std::string& v) { debug_text(out, v); }
};

template <>
struct Kind<JsonValue> {
    static Result<void> read(JsonValue& v, JsonValue& out) {
        out = std::move(v);
        return {};
    }
    static void debug(std::string& out, const JsonValue& v) { debug_json(out, v); }
};

template <class T>
struct Kind<std::optional<T>> {
    static Result<void> read(JsonValue& v, std::optional<T>& out) {
        if (std::holds_alternative<std::nullptr_t>(v.value)) {
            out.reset();
            return {};
        }
        return Kind<T>::read(v, out.emplace());
    }
    static void debug(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        Kind<T>::debug(out, *v);
        out += ')';
    }
};

// An optional field that may be left out but, given, may not be null.
template <class T>
struct Present {
    static Result<void> read(JsonValue& v, std::optional<T>& out) { return Kind<T>::read(v, out.emplace()); }
    static void debug(std::string& out, const std::optional<T>& v) { Kind<std::optional<T>>::debug(out, v); }
};

template <class T>
struct Kind<std::vector<T>> {
    static Result<void> read(JsonValue& v, std::vector<T>& out) {
        auto* arr = std::get_if<JsonValue::Array>(&v.value);
        if (!arr) return Err{invalid_type(found_text(v), "a sequence")};
        out.clear();
        out.reserve(arr->size());
        for (auto& item : *arr)
            if (auto r = Kind<T>::read(item, out.emplace_back()); !r) return r;
        return {};
    }
    static void debug(std::string& out, const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            Kind<T>::debug(out, v[i]);
        }
        out += ']';
    }
};

namespace detail {
// A JSON array of exactly `n` elements, or the refusal naming `what`.
Result<JsonValue::Array*> fixed_array(JsonValue& v, std::size_t n, std::string_view what);
}  // namespace detail

template <class T, std::size_t N>
struct Kind<std::array<T, N>> {
    static Result<void> read(JsonValue& v, std::array<T, N>& out) {
        static const std::string what = "an array of length " + std::to_string(N);
        auto arr = detail::fixed_array(v, N, what);
        if (!arr) return Err{std::move(arr).error()};
        for (std::size_t i = 0; i < N; ++i)
            if (auto r = Kind<T>::read((**arr)[i], out[i]); !r) return r;
        return {};
    }
    static void debug(std::string& out, const std::array<T, N>& v) {
        out += '[';
        for (std::size_t i = 0; i < N; ++i) {
            if (i) out += ", ";
            Kind<T>::debug(out, v[i]);
        }
        out += ']';
    }
};

template <class... T>
struct TupleKind {
    template <class Tuple>
    static Result<void> read(JsonValue& v, Tuple& out) {
        static const std::string what = "a tuple of size " + std::to_string(sizeof...(T));
        auto arr = detail::fixed_array(v, sizeof...(T), what);
        if (!arr) return Err{std::move(arr).error()};
        Result<void> result;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((result = Kind<T>::read((**arr)[I], std::get<I>(out)), result.ok()) && ...);
        }
        (std::index_sequence_for<T...>{});
        return result;
    }
    template <class Tuple>
    static void debug(std::string& out, const Tuple& v) {
        out += '(';
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((out += I ? ", " : "", Kind<T>::debug(out, std::get<I>(v))), ...);
        }
        (std::index_sequence_for<T...>{});
        out += ')';
    }
};
template <class A, class B>
struct Kind<std::pair<A, B>> : TupleKind<A, B> {};
template <class... T>
struct Kind<std::tuple<T...>> : TupleKind<T...> {};

template <>
struct Kind<std::map<std::string, std::string>> {
    static Result<void> read(JsonValue& v, std::map<std::string, std::string>& out);
    static void debug(std::string& out, const std::map<std::string, std::string>& v);
};

// A number from 0 to 1, both ends included: the traffic and people densities.
Result<double> unit_number(const JsonValue& v);

template <detail::HasDesc R>
struct Kind<R> {
    static Result<void> read(JsonValue& v, R& out) { return read_record(v, out); }
    static void debug(std::string& out, const R& v) { debug_record(out, v); }
};

// ---- Tagged messages ---------------------------------------------------------------

namespace detail {

struct TaggedParts {
    std::size_t index = 0;
    JsonValue rest;  // the other entries (object form) or elements (array form)
};
// Reads the document's top level: the tag is judged as soon as it is read,
// and every refusal up to here carries its position. The cursor is left
// after the value, for the check of what follows once the payload is read.
Result<TaggedParts> read_tagged(JsonCursor& cursor, std::string_view key, std::string_view what,
                                std::span<const std::string_view> tags);

template <class M, std::size_t I>
Result<M> read_variant_at(JsonValue& payload) {
    std::variant_alternative_t<I, decltype(M::value)> alt{};
    if (auto r = read_record(payload, alt); !r) return Err{std::move(r).error()};
    return M{std::move(alt)};
}

}  // namespace detail

// The slow and exact way: the whole document into the buffered form first,
// so that every refusal is the one the reading rules name.
template <class M>
Result<M> read_message_buffered(std::string_view text) {
    using D = MessageDesc<M>;
    using Value = decltype(M::value);
    JsonCursor cursor(text);
    auto parts = detail::read_tagged(cursor, D::key, D::what, D::tags);
    if (!parts) return Err{std::move(parts).error()};
    // What follows the value is a fault of the document, and comes before any of the payload.
    if (auto r = cursor.end(); !r) return Err{std::move(r).error()};
    using Reader = Result<M> (*)(JsonValue&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{&detail::read_variant_at<M, I>...};
    }
    (std::make_index_sequence<std::variant_size_v<Value>>{});
    return readers[parts->index](parts->rest);
}

// ---- The direct way ------------------------------------------------------------
//
// Writers put the tag first. Then the variant is known before its fields
// come, and they are read from the text straight into the message, with no
// buffered tree. This way only answers yes or no: on any fault, or when the
// tag is not first, the buffered way reads the document again and gives the
// exact refusal, so both ways always agree.

namespace detail {

// Kinds read by parsing their value whole, then reading it as buffered.
template <class K>
struct Direct {
    template <class T>
    static bool read(JsonCursor& c, T& out) {
        JsonValue v;
        return c.take_value(v) && K::read(v, out).ok();
    }
};

template <>
struct Direct<Kind<std::string>> {
    static bool read(JsonCursor& c, std::string& out) { return c.peek() == '"' && c.take_string(out); }
};

template <class R>
bool direct_entries(JsonCursor& c, R& out, bool first, std::string_view tag_key = {});
template <class R>
bool direct_elements(JsonCursor& c, R& out, bool first);

template <class R>
bool direct_record(JsonCursor& c, R& out) {
    char ch = c.peek();
    if ((ch != '{' && ch != '[') || !c.take_open()) return false;
    return ch == '{' ? direct_entries(c, out, true) : direct_elements(c, out, true);
}

template <HasDesc R>
struct Direct<Kind<R>> {
    static bool read(JsonCursor& c, R& out) { return direct_record(c, out); }
};

template <class T>
struct Direct<Kind<std::optional<T>>> {
    static bool read(JsonCursor& c, std::optional<T>& out) {
        if (c.peek() == 'n') {
            JsonValue v;
            out.reset();
            return c.take_value(v);
        }
        return Direct<Kind<T>>::read(c, out.emplace());
    }
};

template <class T>
struct Direct<Kind<std::vector<T>>> {
    static bool read(JsonCursor& c, std::vector<T>& out) {
        if (c.peek() != '[' || !c.take_open()) return false;
        out.clear();
        for (bool first = true;; first = false) {
            int more = c.take_element(first);
            if (more <= 0) return more == 0;
            if (!Direct<Kind<T>>::read(c, out.emplace_back())) return false;
        }
    }
};

template <class T, std::size_t N>
struct Direct<Kind<std::array<T, N>>> {
    static bool read(JsonCursor& c, std::array<T, N>& out) {
        if (c.peek() != '[' || !c.take_open()) return false;
        for (std::size_t i = 0; i < N; ++i)
            if (c.take_element(i == 0) != 1 || !Direct<Kind<T>>::read(c, out[i])) return false;
        return c.take_element(N == 0) == 0;
    }
};

template <class... T>
struct DirectTuple {
    template <class Tuple>
    static bool read(JsonCursor& c, Tuple& out) {
        if (c.peek() != '[' || !c.take_open()) return false;
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ((c.take_element(I == 0) == 1 && Direct<Kind<T>>::read(c, std::get<I>(out))) && ...);
        }
        (std::index_sequence_for<T...>{});
        return ok && c.take_element(false) == 0;
    }
};
template <class A, class B>
struct Direct<Kind<std::pair<A, B>>> : DirectTuple<A, B> {};
template <class... T>
struct Direct<Kind<std::tuple<T...>>> : DirectTuple<T...> {};

template <class F, class R>
bool direct_field(JsonCursor& c, R& out) {
    return Direct<typename FieldTraits<F>::kind>::read(c, out.*FieldTraits<F>::pointer);
}

template <class R>
struct DirectTable {
    using D = Desc<R>;
    using Reader = bool (*)(JsonCursor&, R&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, Table<R>::n>{
            &direct_field<std::remove_cvref_t<decltype(std::get<I>(D::fields))>, R>...};
    }
    (std::make_index_sequence<Table<R>::n>{});
};

// The rest of an object once it is open (and, for a message, its tag read:
// the tag's key standing again is a fault).
template <class R>
bool direct_entries(JsonCursor& c, R& out, bool first, std::string_view tag_key) {
    using T = Table<R>;
    std::uint32_t seen = 0;
    std::string_view key;
    std::string scratch;
    for (;; first = false) {
        int more = c.take_key(first, key, scratch);
        if (more < 0) return false;
        if (more == 0) return T::complete(seen).ok();
        if (!c.take_colon() || (!tag_key.empty() && key == tag_key)) return false;
        int i = T::index_of(key);
        if (i < 0) {
            JsonValue skipped;
            if (deny_unknown<Desc<R>>() || !c.take_value(skipped)) return false;
            continue;
        }
        if (seen >> i & 1) return false;
        seen |= std::uint32_t{1} << i;
        if (!DirectTable<R>::readers[static_cast<std::size_t>(i)](c, out)) return false;
    }
}

// The rest of an array once it is open (and, for a message, its tag read).
template <class R>
bool direct_elements(JsonCursor& c, R& out, bool first) {
    using T = Table<R>;
    for (std::size_t i = 0; i < T::n; ++i, first = false) {
        int more = c.take_element(first);
        if (more < 0) return false;
        if (more == 0) return T::short_array(i).ok();
        if (!DirectTable<R>::readers[i](c, out)) return false;
    }
    return c.take_element(first) == 0;
}

template <class M, std::size_t I>
bool direct_variant_at(JsonCursor& c, bool object, std::optional<M>& out) {
    std::variant_alternative_t<I, decltype(M::value)> alt{};
    if (!(object ? direct_entries(c, alt, false, MessageDesc<M>::key) : direct_elements(c, alt, false))) return false;
    out.emplace(std::move(alt));
    return true;
}

template <class M>
std::optional<M> read_message_direct(std::string_view text) {
    using D = MessageDesc<M>;
    using Value = decltype(M::value);
    JsonCursor c(text);
    char ch = c.peek();
    if ((ch != '{' && ch != '[') || !c.take_open()) return std::nullopt;
    bool object = ch == '{';
    std::string tag;
    if (object) {
        std::string_view key;
        if (c.take_key(true, key, tag) != 1 || key != D::key || !c.take_colon()) return std::nullopt;
    } else if (c.take_element(true) != 1) {
        return std::nullopt;
    }
    if (c.peek() != '"' || !c.take_string(tag)) return std::nullopt;
    std::size_t index = 0;
    while (index < std::size(D::tags) && D::tags[index] != tag)
        ++index;
    if (index == std::size(D::tags)) return std::nullopt;
    using Reader = bool (*)(JsonCursor&, bool, std::optional<M>&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{&direct_variant_at<M, I>...};
    }
    (std::make_index_sequence<std::variant_size_v<Value>>{});
    std::optional<M> msg;
    if (!readers[index](c, object, msg) || !c.at_end()) return std::nullopt;
    return msg;
}

}  // namespace detail

// One frame body into one message of M, or the refusal.
template <class M>
Result<M> read_message(std::string_view text) {
    if (auto msg = detail::read_message_direct<M>(text)) return std::move(*msg);
    return read_message_buffered<M>(text);
}

// ---- Memory ---------------------------------------------------------------------

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

// The heap a value holds beyond its own size, walked through the same
// descriptions that read it: what a queued message really costs.
template <class T>
std::size_t heap_bytes(const T& v) {
    if constexpr (std::is_trivially_destructible_v<T>) {
        return 0;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // A short text lives inside the string itself.
        auto* p = reinterpret_cast<const char*>(&v);
        bool inside = v.data() >= p && v.data() < p + sizeof v;
        return inside ? 0 : v.capacity() + 1;
    } else if constexpr (IsVector<T>::value) {
        std::size_t n = v.capacity() * sizeof(typename T::value_type);
        for (const auto& item : v)
            n += heap_bytes(item);
        return n;
    } else if constexpr (IsOptional<T>::value) {
        return v ? heap_bytes(*v) : 0;
    } else if constexpr (IsArray<T>::value || IsTuple<T>::value) {
        return std::apply([](const auto&... item) { return (std::size_t{0} + ... + heap_bytes(item)); }, v);
    } else if constexpr (IsVariant<T>::value) {
        return std::visit([](const auto& alt) { return heap_bytes(alt); }, v);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        // A tree node holds the pair and four words of links and colour.
        std::size_t n = 0;
        for (const auto& [key, value] : v)
            n += sizeof(typename T::value_type) + 4 * sizeof(void*) + heap_bytes(key) + heap_bytes(value);
        return n;
    } else if constexpr (std::is_same_v<T, JsonValue>) {
        return heap_bytes(v.value);
    } else if constexpr (HasDesc<T>) {
        std::size_t n = 0;
        each_field<Desc<T>>([&](const auto& field, auto) {
            n += heap_bytes(v.*FieldTraits<std::remove_cvref_t<decltype(field)>>::pointer);
            return true;
        });
        return n;
    } else if constexpr (requires { v.value; }) {
        return heap_bytes(v.value);  // a tagged message or a named value
    } else {
        static_assert(!sizeof(T), "no way to weigh this type");
    }
}

}  // namespace detail

template <class M>
std::string debug_message(const M& m) {
    std::string out;
    std::visit([&](const auto& alt) { debug_record(out, alt); }, m.value);
    return out;
}

}  // namespace norv_net::proto
