/*
 * Turns stored database values into what a script reads, in two steps: column_kind reduces a
 * column's declared type to a kind, and column_value converts a value by that kind. Dates are
 * taken apart at fixed positions, with parse_digits reading their numbers, so a sign or blank
 * inside a number is refused. No state is kept between calls.
 */
#include "database/translate/typed.hpp"

#include <array>

namespace tavo::typed {
namespace {

using norv_net::Err;
using norv_net::Result;

bool leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Two or four digits at `at`; nothing when one is not a digit.
std::optional<std::int64_t> field(std::string_view text, std::size_t at, std::size_t width) {
    // substr throws when `at` lies past the end, so the caller checks the length first.
    auto number = parse_digits(text.substr(at, width));
    if (!number) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// YYYY-MM-DD[( |T)HH:MM:SS[.f{1,6}]][Z] as milliseconds since 1970-01-01 UTC.
std::optional<std::int64_t> timestamp_millis(std::string_view text) {
    // The Z goes before the length check, so a bare date may carry one too.
    if (text.ends_with('Z')) text.remove_suffix(1);
    const std::size_t size = text.size();
    // 10 is a date, 19 adds the time, and 21 to 26 add a dot with one to six digits; 20 would be a
    // dot with nothing after it. The fixed indexes below rely on this check.
    if (size != 10 && size != 19 && (size < 21 || size > 26)) return std::nullopt;
    if (text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
    if (!year || !month || !day || *year == 0 || *month < 1 || *month > 12) return std::nullopt;
    const int month_days = kMonthDays[*month - 1] + (*month == 2 && leap_year(*year) ? 1 : 0);
    if (*day < 1 || *day > month_days) return std::nullopt;

    std::int64_t millis_of_day = 0;
    if (size > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') return std::nullopt;
        const auto hour = field(text, 11, 2), minute = field(text, 14, 2), second = field(text, 17, 2);
        if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
        millis_of_day = ((*hour * 60 + *minute) * 60 + *second) * 1000;
    }
    if (size > 19) {
        // The whole fraction must be digits, though only the first three count: ".5" is padded to
        // 500 ms and ".123456" is cut to 123 ms.
        if (text[19] != '.' || !parse_digits(text.substr(20))) return std::nullopt;
        std::string digits(text.substr(20, 3));
        digits.resize(3, '0');
        millis_of_day += static_cast<std::int64_t>(*parse_digits(digits));
    }

    // Counts the days of the full years before this one. For 1970-01-01, y is 1969 and 718685 +
    // 492 - 19 + 4 + 1 - 719163 gives 0; earlier dates come out negative.
    const std::int64_t y = *year - 1;
    std::int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + *day - 719'163;
    for (std::int64_t m = 1; m < *month; ++m)
        days += kMonthDays[m - 1] + (m == 2 && leap_year(*year) ? 1 : 0);
    return days * 86'400'000 + millis_of_day;
}

}  // namespace

// White space is dropped and letters raised before comparing, so "tinyint (1)" is a boolean, while
// TINYINT(4) stays plain.
TypedKind column_kind(std::optional<std::string_view> declared_type) {
    if (!declared_type) return TypedKind::plain;
    std::string type;
    for (char c : *declared_type) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        type += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (type == "BOOL" || type == "BOOLEAN" || type == "TINYINT(1)") return TypedKind::boolean;
    if (type == "DATETIME" || type == "TIMESTAMP" || type == "DATETIMETEXT" || type == "TIMESTAMPTEXT") {
        return TypedKind::timestamp;
    }
    return TypedKind::plain;
}

Result<DbValue> column_value(TypedKind kind, const DbValue& value) {
    if (kind == TypedKind::plain || std::holds_alternative<DbNull>(value)) return value;
    if (kind == TypedKind::boolean) {
        const auto* integer = std::get_if<std::int64_t>(&value);
        if (!integer) return Err{std::string("expected an integer in a boolean column")};
        // The alternative is named outright, so the variant's converting constructor has no say in
        // which type is stored.
        return DbValue(std::in_place_type<bool>, *integer != 0);
    }
    const auto* text = std::get_if<std::string>(&value);
    if (!text) return Err{std::string("expected text in a timestamp column")};
    auto millis = timestamp_millis(*text);
    if (!millis) return Err{std::string("expected a UTC timestamp YYYY-MM-DD HH:MM:SS[.fff]")};
    return DbValue(std::in_place_type<std::int64_t>, *millis);
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap unnoticed. After
        // 1844674407370955161 a final 5 just fits and a 6 is refused.
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

}  // namespace tavo::typed
