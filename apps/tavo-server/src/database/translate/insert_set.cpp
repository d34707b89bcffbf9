/*
 * Turns MySQL's INSERT ... SET into a column list and a value list. One loop over the assignments
 * fills both lists in step, then the part before SET and the ON DUPLICATE KEY UPDATE part go
 * through `expression` separately and the pieces are joined. With IGNORE the place of each value
 * is noted as well, first within the value list and at the end within the whole statement.
 */
#include "database/translate/insert_set.hpp"

#include "database/translate/expression.hpp"

namespace tavo::translate {

Result<std::vector<std::string>> insert_set(Tokens tokens, std::size_t table, TranslationNotes& notes) {
    constexpr std::string_view kShape = "use INSERT SET column=value";
    if (table >= tokens.size()) return Err{std::string("use a simple identifier")};
    auto table_name = simple_identifier(tokens[table]);
    if (!table_name) return Err{std::move(table_name).error()};
    auto update = find_words(tokens, {"ON", "DUPLICATE", "KEY", "UPDATE"});
    if (!update) return Err{std::move(update).error()};
    const std::size_t end = update->value_or(tokens.size());
    // Skips the table and the SET after it.
    const std::size_t first = table + 2;
    if (first >= end) return Err{std::string(kShape)};

    auto items = split_list(tokens.subspan(first, end - first));
    if (!items) return Err{std::move(items).error()};
    std::string columns;
    std::string values;
    const bool ignore = same_word(tokens[1], "IGNORE");
    IgnoredInsert ignored{std::string(*table_name), {}, {}};
    for (auto item : *items) {
        if (item.size() < 3 || item[1] != "=") return Err{std::string(kShape)};
        auto name = simple_identifier(item[0]);
        if (!name) return Err{std::move(name).error()};
        auto value = expression(item.subspan(2));
        if (!value) return Err{std::move(value).error()};
        if (!columns.empty()) {
            columns += ", ";
            values += ", ";
        }
        // The statement keeps the column as written, backquotes included, while the notes take the
        // bare name.
        columns += item[0];
        if (ignore) {
            // Measured before the value is appended: for a = 1, b = 'x' the second value starts at
            // 3, after "1, ".
            ignored.values.push_back({{values.size(), value->size()}, ignored.columns.size()});
            ignored.columns.emplace_back(*name);
        }
        values += *value;
    }
    auto head = expression(tokens.first(table + 1));
    if (!head) return Err{std::move(head).error()};
    auto tail = expression(tokens.subspan(end));
    if (!tail) return Err{std::move(tail).error()};
    std::string statement = *head + " (" + columns + ") VALUES (";
    if (ignore) {
        // The values follow this prefix, so its length moves the spans into the final text.
        for (auto& value : ignored.values) value.span.at += statement.size();
        notes.ignored_insert = std::move(ignored);
    }
    return std::vector<std::string>{statement + values + ") " + *tail};
}

}  // namespace tavo::translate
