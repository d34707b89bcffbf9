/*
 * Turns SQLite result codes and messages into the text and kind that a failed request carries, and
 * holds the helpers for printing lines and quoting table names. failure_of adds to error_text's
 * wording whether the file is corrupt, and statement_error keeps that kind while appending the
 * SQL.
 */
#include "database/sqlite/error_text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"

namespace tavo::db {

namespace {

// Counts characters, not bytes, and goes on over the rest without adding to the output. For a,
// tab, b with n = 2, stripping gives "a" and blanking gives "a" and a space.
std::string pass_controls(std::string_view text, std::size_t n, bool blank) {
    std::string out;
    std::size_t read = 0;
    norv_net::text::for_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (read++ >= n) return;
        if (!norv_net::text::is_control(c))
            out += bytes;
        else if (blank)
            out += ' ';
    });
    return out;
}

}  // namespace

std::string error_text(const SqliteFailure& failure) {
    // The low byte is the primary code. An extended code such as SQLITE_IOERR_READ, 266, gives 266
    // - 256 = 10, which is SQLITE_IOERR.
    switch (failure.code & 0xff) {
        case SQLITE_INTERRUPT: return "database interrupted";
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN: return "database storage unavailable";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return "database corrupt: preserve file and journal for owner";
        case SQLITE_FULL: return "database disk or quota full";
        case SQLITE_AUTH: return "database action not permitted";
        default: return strip_controls(failure.message, 240);
    }
}

DbFailure failure_of(const SqliteFailure& failure) {
    int primary = failure.code & 0xff;
    bool corrupt = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    return {corrupt ? FailureKind::corrupt : FailureKind::other, error_text(failure)};
}

std::ostream& operator<<(std::ostream& out, const DbFailure& failure) { return out << failure.text; }

void print_line(std::string_view line) {
    // Text and newline go out in one write, so that another thread's line does not land between
    // them.
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

void print_result(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

std::string strip_controls(std::string_view text, std::size_t n) { return pass_controls(text, n, false); }
std::string blank_controls(std::string_view text, std::size_t n) { return pass_controls(text, n, true); }

std::string statement_error(std::string_view error, std::string_view sql) {
    return std::string(error) + " [" + blank_controls(sql, 80) + "]";
}

DbFailure statement_error(const DbFailure& error, std::string_view sql) {
    return {error.kind, statement_error(error.text, sql)};
}

norv_net::Result<std::string> main_table_name(std::string_view name) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    // The allowed characters include no quote, so the name needs no escaping: users becomes
    // main."users".
    if (name.empty() || !std::all_of(name.begin(), name.end(), plain)) return norv_net::Err{"use a simple table name"};
    return "main.\"" + std::string(name) + "\"";
}

}  // namespace tavo::db
