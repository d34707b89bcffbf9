#pragma once

#include <string>
#include <vector>

#include "database/translate/tokenizer.hpp"
#include "database/translate/translation.hpp"

namespace tavo::translate {

// INSERT [IGNORE] INTO t SET c = v, ... [ON DUPLICATE KEY UPDATE ...] as one
// INSERT ... (columns) VALUES (values) statement; the table token stands at `table`.
// With IGNORE, the notes say where the values stand.
Result<std::vector<std::string>> insert_set(Tokens tokens, std::size_t table, TranslationNotes& notes);

}  // namespace tavo::translate
