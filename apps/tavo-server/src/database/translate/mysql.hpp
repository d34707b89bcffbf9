#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "database/translate/tokenizer.hpp"
#include "database/translate/translation.hpp"

// The entry of the MySQL-dialect translation.
namespace tavo::translate {

// A script statement may hold this many bytes; a dump statement more.
inline constexpr std::size_t kStatementBytes = 65'536;
inline constexpr std::size_t kDumpStatementBytes = 8'388'608;

// The SQLite statements that do the job of one MySQL-dialect statement, or a
// refusal that tells the script's author what to change.
Result<Translation> mysql_statement(std::string_view text, std::size_t byte_limit);

// The bare table name of a CREATE TABLE IF NOT EXISTS statement; nothing for any other statement.
Result<std::optional<std::string>> created_table(std::string_view text);

}  // namespace tavo::translate
