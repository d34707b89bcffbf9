/*
 * Does MySQL's date arithmetic for SQLite as two SQL functions. Both read the value with parse,
 * turn it into one integer (months since year 0, or seconds since 1970-01-01), add the amount and
 * split the sum back into fields, which are printed as text. A NULL value or amount gives NULL, an
 * amount that can't be used raises an SQL error, and an unreadable date or a resulting year
 * outside 0 to 9999 gives NULL. No state is kept between calls, which is what lets them be
 * registered as deterministic.
 */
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

// An empty `time` means the text was a bare date; both functions look at it to choose between a
// date and a date with time as the result.
struct DateTime {
    std::int64_t year = 0, month = 0, day = 0;
    std::optional<std::array<std::int64_t, 3>> time;  // hour, minute, second
};

bool leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month indexes the table, so it must be 1 to 12; parse tests the month before it calls this,
// and the order of its conditions matters for that.
std::int64_t month_days(std::int64_t year, std::int64_t month) {
    constexpr std::array<std::int64_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

// The length test comes first because substr would quietly return fewer characters than `width` at
// the end of the text.
std::optional<std::int64_t> digits(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return std::nullopt;
    auto number = typed::parse_digits(text.substr(at, width));
    if (!number) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// YYYY-MM-DD, optionally with ( |T)HH:MM[:SS[.fraction]] and a final Z: the
// forms MySQL and SQLite both read as a date and time.
std::optional<DateTime> parse(std::string_view text) {
    // The Z is dropped without any shift of time zone: "2024-01-31T10:00:00Z" is read as 10:00:00
    // and printed without the Z.
    if (text.ends_with('Z')) text.remove_suffix(1);
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > month_days(*year, *month)) {
        return std::nullopt;
    }
    DateTime value{*year, *month, *day, std::nullopt};
    if (text.size() == 10) return value;
    // The shortest form with a time has 16 characters, "2024-01-31 10:05", and then the seconds
    // stay 0.
    if (text.size() < 16 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':') return std::nullopt;
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2);
    std::optional<std::int64_t> second = 0;
    if (text.size() > 16) {
        if (text[16] != ':') return std::nullopt;
        second = digits(text, 17, 2);
        // A fraction must be made of digits but isn't kept: "10:00:05.75" counts as 10:00:05.
        if (text.size() > 19 && (text[19] != '.' || !typed::parse_digits(text.substr(20)))) return std::nullopt;
    }
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    value.time = std::array<std::int64_t, 3>{*hour, *minute, *second};
    return value;
}

// The numeric type is asked for, so text that looks like a number, such as '3', counts as that
// number. 2.0 is taken as 2, while 1.5 gives nothing and so an error in add_months.
std::optional<std::int64_t> whole_months(sqlite3_value* value) {
    switch (sqlite3_value_numeric_type(value)) {
    case SQLITE_INTEGER:
        return sqlite3_value_int64(value);
    case SQLITE_FLOAT: {
        const double months = sqlite3_value_double(value);
        // A double holds every whole number up to 1e15 exactly, so the cast below loses nothing
        // and can't overflow.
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
    // The text is fetched before its byte count, since sqlite3_value_text may convert the value
    // and the count must be that of the converted text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    auto value =
        text ? parse(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])))) : std::nullopt;
    // The range is tested before the sum, so a huge amount can't overflow the addition below.
    if (!value || *months > kMaxMonths || *months < -kMaxMonths) {
        sqlite3_result_null(context);
        return;
    }
    // Months are counted from January of year 0. For 2024-01-31 plus 1 the total is 24289, which
    // is year 2024 with remainder 1, so February, and the day 31 is cut to 29.
    const std::int64_t total = value->year * 12 + value->month - 1 + *months;
    // Division truncates toward zero, so a total of -1 would come out as year 0; a negative total
    // is made year -1 and refused below.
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
    // The buffer is on the stack, so SQLite has to take its own copy.
    sqlite3_result_text(context, out, size, SQLITE_TRANSIENT);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The year is made to begin in March, which puts the leap day at its very end. 1970-01-01
    // becomes y 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 +
    // 135080 - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 is y = -1, which must fall in era -1
    // as its year 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

DateTime civil_from_days(std::int64_t z) {
    // The reverse of days_from_civil, with the same 400-year eras of 146097 days and years that
    // begin in March.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365, otherwise the last day of a leap year would
    // count as part of the next one.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp + (mp < 10 ? 3 : -9);
    // January and February belong to the year that began the March before, so they get one year
    // more.
    return DateTime{yoe + era * 400 + (month <= 2), month, day, std::nullopt};
}

// The amount of an interval in its units: MySQL rounds a fractional day, hour
// or minute to the nearest whole one (half away from zero); fractional seconds,
// which MySQL keeps, are refused rather than cut.
// A text amount counts only its leading whole number ('1.5' HOUR is one hour), as MySQL reads it.
std::optional<std::int64_t> interval_units(sqlite3_value* value, std::int64_t unit_seconds) {
    if (sqlite3_value_type(value) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        std::string_view rest(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // The sign is taken off by hand and put back at the end, so '-1.5' counts as -1.
        const bool negative = !rest.empty() && rest.front() == '-';
        if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
        // When the rest is all digits the search gives npos, which min turns into the full length.
        const std::size_t length = std::min(rest.find_first_not_of("0123456789"), rest.size());
        // Text without a leading number is refused, and 15 digits at most keep the value far from
        // overflow.
        if (length == 0 || length > 15) return std::nullopt;
        const auto number = typed::parse_digits(rest.substr(0, length));
        if (!number) return std::nullopt;
        return negative ? -static_cast<std::int64_t>(*number) : static_cast<std::int64_t>(*number);
    }
    if (sqlite3_value_type(value) == SQLITE_INTEGER) return sqlite3_value_int64(value);
    if (sqlite3_value_type(value) != SQLITE_FLOAT) return std::nullopt;
    const double amount = sqlite3_value_double(value);
    if (!std::isfinite(amount) || std::fabs(amount) > 1e15) return std::nullopt;
    // With seconds as the unit 2.0 passes and 1.5 is refused; in larger units 1.5 becomes 2 and
    // -1.5 becomes -2 below.
    if (unit_seconds == 1 && amount != std::trunc(amount)) return std::nullopt;
    return static_cast<std::int64_t>(std::round(amount));
}

void add_seconds(sqlite3_context* context, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const std::int64_t unit = sqlite3_value_int64(args[2]);
    const auto units = interval_units(args[1], unit);
    if (!units) {
        sqlite3_result_error(context, unit == 1 ? "add whole seconds" : "add a number of days, hours or minutes", -1);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    auto value =
        text ? parse(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])))) : std::nullopt;
    // Past this many seconds either way every result is outside the years 0000 to 9999.
    constexpr std::int64_t kMaxSeconds = 400'000'000'000;
    // The bound is divided by the unit rather than the amount multiplied, so the product below
    // can't overflow. In days the bound is 4629629.
    if (!value || *units > kMaxSeconds / unit || *units < -kMaxSeconds / unit) {
        sqlite3_result_null(context);
        return;
    }
    // A bare date counts from midnight.
    const auto [hour, minute, second] = value->time.value_or(std::array<std::int64_t, 3>{0, 0, 0});
    // 2024-01-31 23:00:00 plus 2 hours is day 19753 with 90000 seconds, which splits into day
    // 19754 and 3600 seconds: 2024-02-01 01:00:00.
    const std::int64_t total = days_from_civil(value->year, value->month, value->day) * 86400 + hour * 3600 +
                               minute * 60 + second + *units * unit;
    // Rounds down, so that `rest` stays within 0 to 86399. A total of -1 is day -1 with 86399
    // seconds, 1969-12-31 23:59:59.
    const std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    const std::int64_t rest = total - days * 86400;
    const DateTime out = civil_from_days(days);
    // The bound on the amount is wider than the printable years, so the result needs its own test.
    if (out.year < 0 || out.year > 9999) {
        sqlite3_result_null(context);
        return;
    }
    char buffer[32];
    int size = 0;
    // A date plus days stays a date, as a DATE column holds it; anything else has a time.
    if (!value->time && unit == 86400) {
        size = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(out.year),
                             static_cast<long long>(out.month), static_cast<long long>(out.day));
    } else {
        size = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                             static_cast<long long>(out.year), static_cast<long long>(out.month),
                             static_cast<long long>(out.day), static_cast<long long>(rest / 3600),
                             static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    }
    sqlite3_result_text(context, buffer, size, SQLITE_TRANSIENT);
}

}  // namespace

// SQLite keeps functions per connection, so this has to run on a connection before it prepares a
// statement that calls them. Deterministic means equal arguments give equal results; a function
// that read the clock could not carry that flag.
void register_functions(sqlite3* connection) {
    // Innocuous: the function has no side effects, so schema objects (views,
    // CHECK and DEFAULT expressions) may call it with trusted_schema off.
    sqlite3_create_function_v2(connection, "tavo_add_months", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, add_months, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(connection, "tavo_add_seconds", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, add_seconds, nullptr, nullptr, nullptr);
}

}  // namespace tavo::translate
