#pragma once

#include <string>
#include <vector>

#include "database/translate/tokenizer.hpp"

namespace tavo::translate {

// INSERT [IGNORE] INTO t SET c = v, ... [ON DUPLICATE KEY UPDATE ...] as one
// INSERT ... (columns) VALUES (values) statement; the table token stands at `table`.
Result<std::vector<std::string>> insert_set(Tokens tokens, std::size_t table);

}  // namespace tavo::translate
