#pragma once

#include <string>
#include <vector>

#include "database/translate/tokenizer.hpp"
#include "database/translate/translation.hpp"

// The statement layer: the leading words pick one of nine forms, each built
// into SQLite statements from the translated pieces.
namespace tavo::translate {

// The SQLite statements of one statement's rewritten tokens. `notes` starts
// empty and gets what applying the statements must finish.
Result<std::vector<std::string>> rewrite_statement(Tokens tokens, TranslationNotes& notes);

// Two adjacent tokens PRIMARY and KEY.
bool has_primary_key(Tokens tokens);

}  // namespace tavo::translate
