#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::db {

// A failed SQLite call: its result code and the connection's message.
struct SqliteFailure {
    int code = 0;
    std::string message;
};

// The text scripts and the worker's quarantine rule see for a failure.
std::string error_text(const SqliteFailure& failure);

// The first n characters with every control character dropped (strip) or
// turned into a blank (blank); dropped characters count against n.
std::string strip_controls(std::string_view text, std::size_t n);
std::string blank_controls(std::string_view text, std::size_t n);

// "{error} [{first 80 characters of the statement}]".
std::string statement_error(std::string_view error, std::string_view sql);

// main."name" for a name of ASCII letters, digits and underscores.
norv_net::Result<std::string> main_table_name(std::string_view name);

}  // namespace tavo::db
