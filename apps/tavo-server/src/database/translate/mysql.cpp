/*
 * Takes one MySQL statement through the whole translation: the size check, the tokenizer, the
 * literal pass and then the statement rewrite, which also fills the notes. The first step that
 * fails ends it with its message. created_table is a separate, lighter look at the tokens alone
 * that rewrites nothing.
 */
#include "database/translate/mysql.hpp"

#include "database/translate/expression.hpp"
#include "database/translate/literals.hpp"
#include "database/translate/rewrite.hpp"

namespace tavo::translate {
namespace {

bool ascii_letters(Token token) {
    for (char c : token) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return !token.empty();
}

// The statement's leading words, which every refusal of the rewrite starts with.
std::string label(Tokens tokens) {
    // Looks at the first two tokens and leaves out one that isn't purely letters, so UPDATE `t` is
    // labelled "UPDATE".
    std::string text;
    for (std::size_t i = 0; i < tokens.size() && i < 2; ++i) {
        if (!ascii_letters(tokens[i])) continue;
        if (!text.empty()) text += ' ';
        text += tokens[i];
    }
    return text;
}

}  // namespace

Result<Translation> mysql_statement(std::string_view text, std::size_t byte_limit) {
    // A zero byte would end the statement early wherever it is read as a C string.
    if (text.size() > byte_limit || text.find('\0') != std::string_view::npos) {
        return Err{std::string("invalid or oversized SQL")};
    }
    auto tokens = tokenize(text);
    if (!tokens) return Err{std::move(tokens).error()};
    // The tokens point into `text` and into `rewritten`, so both have to live until the statements
    // are built.
    auto rewritten = rewrite_literals(*tokens);
    if (!rewritten) return Err{std::move(rewritten).error()};

    Translation translation;
    auto statements = rewrite_statement(rewritten->tokens, translation.notes);
    if (!statements) {
        const std::string words = label(rewritten->tokens);
        if (words.empty()) return Err{std::move(statements).error()};
        return Err{words + ": " + statements.error()};
    }
    translation.statements = std::move(*statements);
    // ALTER TABLE adds one entry for each statement; the others add none, and this fills up with
    // empty entries so that both lists share their indexes.
    translation.notes.add_column_checks.resize(translation.statements.size());
    return translation;
}

Result<std::optional<std::string>> created_table(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return Err{std::move(tokens).error()};
    if (!words_at(*tokens, 0, {"CREATE", "TABLE", "IF", "NOT", "EXISTS"})) return std::optional<std::string>();
    if (tokens->size() == 5) return Err{std::string("missing table")};
    auto name = simple_identifier((*tokens)[5]);
    if (!name) return Err{std::move(name).error()};
    return std::optional<std::string>(std::string(*name));
}

}  // namespace tavo::translate
