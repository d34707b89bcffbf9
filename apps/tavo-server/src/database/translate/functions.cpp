#include "database/translate/functions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "database/typed.hpp"

namespace tavo::translate {
namespace {

// Past this many months either way every result is outside the years 0000 to 9999.
constexpr std::int64_t kMaxMonths = 120'000;

struct DateTime {
    std::int64_t year = 0, month = 0, day = 0;
    std::optional<std::array<std::int64_t, 3>> time;  // hour, minute, second
};

bool leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::int64_t month_days(std::int64_t year, std::int64_t month) {
    constexpr std::array<std::int64_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

std::optional<std::int64_t> digits(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return std::nullopt;
    auto number = typed::parse_digits(text.substr(at, width));
    if (!number) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// YYYY-MM-DD, optionally with ( |T)HH:MM[:SS[.fraction]] and a final Z: the
// forms MySQL and SQLite both read as a date and time.
std::optional<DateTime> parse(std::string_view text) {
    if (text.ends_with('Z')) text.remove_suffix(1);
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > month_days(*year, *month)) {
        return std::nullopt;
    }
    DateTime value{*year, *month, *day, std::nullopt};
    if (text.size() == 10) return value;
    if (text.size() < 16 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':') return std::nullopt;
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2);
    std::optional<std::int64_t> second = 0;
    if (text.size() > 16) {
        if (text[16] != ':') return std::nullopt;
        second = digits(text, 17, 2);
        if (text.size() > 19 && (text[19] != '.' || !typed::parse_digits(text.substr(20)))) return std::nullopt;
    }
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    value.time = std::array<std::int64_t, 3>{*hour, *minute, *second};
    return value;
}

std::optional<std::int64_t> whole_months(sqlite3_value* value) {
    switch (sqlite3_value_numeric_type(value)) {
    case SQLITE_INTEGER:
        return sqlite3_value_int64(value);
    case SQLITE_FLOAT: {
        const double months = sqlite3_value_double(value);
        if (std::isfinite(months) && std::fabs(months) <= 1e15 && months == std::trunc(months)) {
            return static_cast<std::int64_t>(months);
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

void add_months(sqlite3_context* context, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto months = whole_months(args[1]);
    if (!months) {
        sqlite3_result_error(context, "add whole months or years", -1);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    auto value =
        text ? parse(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])))) : std::nullopt;
    if (!value || *months > kMaxMonths || *months < -kMaxMonths) {
        sqlite3_result_null(context);
        return;
    }
    const std::int64_t total = value->year * 12 + value->month - 1 + *months;
    const std::int64_t year = total >= 0 ? total / 12 : -1;
    if (year < 0 || year > 9999) {
        sqlite3_result_null(context);
        return;
    }
    const std::int64_t month = total % 12 + 1;
    const std::int64_t day = std::min(value->day, month_days(year, month));
    char out[32];
    int size = 0;
    if (value->time) {
        const auto& [hour, minute, second] = *value->time;
        size = std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                             static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(hour),
                             static_cast<long long>(minute), static_cast<long long>(second));
    } else {
        size = std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                             static_cast<long long>(month), static_cast<long long>(day));
    }
    sqlite3_result_text(context, out, size, SQLITE_TRANSIENT);
}

}  // namespace

void register_functions(sqlite3* connection) {
    // Innocuous: the function has no side effects, so schema objects (views,
    // CHECK and DEFAULT expressions) may call it with trusted_schema off.
    sqlite3_create_function_v2(connection, "tavo_add_months", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, add_months, nullptr, nullptr, nullptr);
}

}  // namespace tavo::translate
