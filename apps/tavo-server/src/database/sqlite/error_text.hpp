#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tavo::db {

// A failed SQLite call: its result code and the connection's message.
struct SqliteFailure {
    int code = 0;
    std::string message;
};

// What a request's failure means for its database: a corrupt file or a commit
// whose outcome is unknown keeps the database shut until a restart. Carried
// beside the text, so that no wording of a text decides it.
enum class FailureKind { other, corrupt, commit_unknown };

struct DbFailure {
    FailureKind kind = FailureKind::other;
    std::string text;

    DbFailure() = default;
    explicit DbFailure(std::string text) : text(std::move(text)) {}
    DbFailure(FailureKind kind, std::string text) : kind(kind), text(std::move(text)) {}

    bool quarantines() const { return kind != FailureKind::other; }
    bool operator==(std::string_view other) const { return text == other; }
};
std::ostream& operator<<(std::ostream& out, const DbFailure& failure);

template <class T>
using DbResult = norv_net::Result<T, DbFailure>;

// The text scripts see for a failure.
std::string error_text(const SqliteFailure& failure);
// The text with its kind.
DbFailure failure_of(const SqliteFailure& failure);

// One plain line on standard error, as the database threads print them.
void print_line(std::string_view line);
// One plain line on standard output: what a maintenance job made.
void print_result(std::string_view line);

// The first n characters with every control character dropped (strip) or
// turned into a blank (blank); dropped characters count against n.
std::string strip_controls(std::string_view text, std::size_t n);
std::string blank_controls(std::string_view text, std::size_t n);

// "{error} [{first 80 characters of the statement}]".
std::string statement_error(std::string_view error, std::string_view sql);
DbFailure statement_error(const DbFailure& error, std::string_view sql);

// main."name" for a name of ASCII letters, digits and underscores.
norv_net::Result<std::string> main_table_name(std::string_view name);

}  // namespace tavo::db
