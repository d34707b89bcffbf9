#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/request.hpp"
#include "base/result.hpp"

// MySQL-dialect reads hand scripts booleans and timestamps where the column's
// declared type says so: timestamps as milliseconds since 1970 UTC.
namespace tavo::typed {

enum class TypedKind { plain, boolean, timestamp };

// From a result column's declared type; an expression column has none.
TypedKind column_kind(std::optional<std::string_view> declared_type);

// A null stays null; a value that does not fit its kind is refused, never guessed.
norv_net::Result<DbValue> column_value(TypedKind kind, const DbValue& value);

// The number a run of ASCII digits writes; nothing for an empty run, another
// character, or a number past 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text);

}  // namespace tavo::typed
