#pragma once

#include <span>
#include <string>
#include <vector>

#include "database/translate/tokenizer.hpp"
#include "database/translate/translation.hpp"

// Column definitions and index column lists of MySQL DDL in SQLite's form.
namespace tavo::translate {

// One column definition (name, type, optional arguments, attributes) with
// MySQL's types and attributes mapped to SQLite's. Sets the notes' mark for ON
// UPDATE CURRENT_TIMESTAMP, which it drops.
Result<std::string> column_definition(Tokens definition, TranslationNotes& notes);

// An index's column list: plain names, prefix lengths dropped, ASC or DESC kept.
Result<std::string> index_columns(Tokens columns, bool unique);

bool has_auto_increment(Tokens item);
// The first token of every definition item that holds AUTO_INCREMENT.
std::vector<Token> auto_increment_columns(std::span<const Tokens> items);

}  // namespace tavo::translate
