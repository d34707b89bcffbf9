/*
 * Runs one statement of a request, translating it first when it is marked as MySQL.
 * apply_translated is the way in: plain SQL is charged and executed, while MySQL goes through
 * apply_mysql, which may turn it into several SQLite statements. There the order matters: rewrite,
 * charge the budget, check the target, run, then repair foreign keys and seed the automatic key.
 * The budget is the caller's and shrinks with each charge. Schema questions go through bound and
 * step_once on cached statements, which must be left reset for their next use.
 */
#include "database/sqlite/apply.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "database/sqlite/execute.hpp"
#include "database/dump_ddl/plan.hpp"
#include "database/sqlite/schema.hpp"
#include "database/translate/dump.hpp"
#include "database/translate/mysql.hpp"

namespace tavo::db {

namespace {

// Each statement costs one from the count and its length from the bytes. With 100 bytes left, a
// statement of 60 leaves 40, and a following one of 50 is refused. Comparing before subtracting
// keeps the remainder from going below zero.
DbResult<void> charge(TranslationBudget& budget, std::size_t bytes) {
    if (budget.statements == 0) return Err{"too many translated statements"};
    --budget.statements;
    if (budget.bytes < bytes) return Err{"translated SQL too large"};
    budget.bytes -= bytes;
    return {};
}

// Our own schema queries, their values bound; they run under the request's
// checks like the script's statements.
DbResult<sqlite3_stmt*> bound(Connection& connection, std::string_view sql, std::initializer_list<DbValue> values) {
    auto statement = connection.cached(sql);
    if (!statement) return statement;
    int index = 0;
    for (const DbValue& value : values) {
        ++index;
        // Parameter indexes start at 1, hence the increment before use. SQLITE_TRANSIENT makes
        // SQLite copy the text, which matters because the strings live in the caller's temporary
        // list and are gone before the statement is stepped.
        int rc = std::holds_alternative<std::int64_t>(value)
                     ? sqlite3_bind_int64(*statement, index, std::get<std::int64_t>(value))
                     : sqlite3_bind_text64(*statement, index, std::get<std::string>(value).data(),
                                           std::get<std::string>(value).size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (rc != SQLITE_OK) {
            sqlite3_reset(*statement);
            return Err{failure_of(failure(connection.handle(), rc))};
        }
    }
    return statement;
}

// Steps a bound statement once: true for a row (its first column read by
// `read`), false when done. The statement is left reset.
template <class Read>
DbResult<bool> step_once(Connection& connection, sqlite3_stmt* statement, Read read) {
    int rc = sqlite3_step(statement);
    // The row must be read here, since its column values are no longer valid after the reset
    // below.
    if (rc == SQLITE_ROW) read(statement);
    // The error is taken before the reset and the clearing, while the connection still describes
    // this step.
    DbFailure error = rc == SQLITE_ROW || rc == SQLITE_DONE ? DbFailure() : failure_of(failure(connection.handle(), rc));
    sqlite3_reset(statement);
    // A reset keeps bound values, so they are cleared apart from it; otherwise the cached
    // statement would carry them into its next use.
    sqlite3_clear_bindings(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Err{std::move(error)};
    return rc == SQLITE_ROW;
}

// Meant for SELECT EXISTS queries, which always give one row holding 0 or 1. The answer therefore
// comes from the column, not from whether a row came back.
DbResult<bool> exists(Connection& connection, std::string_view sql, std::string name) {
    auto statement = bound(connection, sql, {std::move(name)});
    if (!statement) return Err{std::move(statement).error()};
    bool yes = false;
    auto stepped = step_once(connection, *statement, [&](sqlite3_stmt* s) { yes = sqlite3_column_int(s, 0) != 0; });
    if (!stepped) return Err{std::move(stepped).error()};
    return yes;
}

// Passes only for a real table whose rowid can be named. A view or missing table fails the first
// query, a declared column called rowid fails the second test, and a WITHOUT ROWID table fails the
// last.
DbResult<void> check_limit_target(Connection& connection, const std::string& table) {
    constexpr std::string_view kShadowed = "LIMIT requires a table with an unshadowed rowid";
    auto table_there = exists(
        connection, "SELECT EXISTS(SELECT 1 FROM main.sqlite_master WHERE type='table' AND name=? COLLATE NOCASE)",
        table);
    if (!table_there) return Err{std::move(table_there).error()};
    if (!*table_there) return Err{std::string(kShadowed)};
    auto rowid_column = column_exists(connection, table, "rowid");
    if (!rowid_column) return Err{std::move(rowid_column).error()};
    if (*rowid_column) return Err{std::string(kShadowed)};
    auto name = main_table_name(table);
    if (!name) return Err{std::move(name).error()};
    // Preparing is enough, because SQLite resolves column names then; nothing is stepped.
    if (!prepare_one(connection.handle(), "SELECT rowid FROM " + *name + " LIMIT 0"))
        return Err{"LIMIT requires a rowid table"};
    return {};
}

// INSERT IGNORE: a NULL for a NOT NULL column becomes the implicit default of
// its type, as MySQL's IGNORE stores it, where SQLite's would drop the row.
DbResult<std::string> with_implicit_defaults(Connection& connection, std::string statement,
                                             const translate::IgnoredInsert& insert) {
    auto columns = table_columns(connection, insert.table);
    if (!columns) return Err{std::move(columns).error()};
    // A nullable column gets no fallback, so a NULL written to it stays NULL.
    auto fallback = [](const TableColumn& column) {
        return column.not_null ? implicit_default(column.type) : std::nullopt;
    };
    std::vector<std::optional<std::string>> fallbacks;
    // fallbacks follows the order of the inserted values: the table's own order when the INSERT
    // names no columns, else the order of its column list. value->column below is an index into
    // it.
    if (insert.columns.empty()) {
        for (const TableColumn& column : *columns) fallbacks.push_back(fallback(column));
    } else {
        for (const std::string& name : insert.columns) {
            auto found = std::find_if(columns->begin(), columns->end(), [&](const TableColumn& column) {
                return norv_net::text::lower_ascii(column.name) == norv_net::text::lower_ascii(name);
            });
            // An unknown column gets no fallback and its value stays as written, which leaves the
            // error to SQLite.
            fallbacks.push_back(found == columns->end() ? std::nullopt : fallback(*found));
        }
    }
    // From the back, so that the places still ahead stay where they were.
    for (auto value = insert.values.rbegin(); value != insert.values.rend(); ++value) {
        if (value->column >= fallbacks.size() || !fallbacks[value->column]) continue;
        // The tail goes in before the head, so span.at still holds for the second insert. A value
        // "?" at 30 with fallback "0" first becomes "?, 0)" and then "coalesce(?, 0)".
        statement.insert(value->span.at + value->span.size, ", " + *fallbacks[value->column] + ")");
        statement.insert(value->span.at, "coalesce(");
    }
    return statement;
}

// The new table's foreign keys whose parent columns are neither its primary
// key nor unique: SQLite would refuse every change of the parent and the child.
DbResult<std::vector<const translate::ForeignKey*>> keys_without_unique_parent(
    Connection& connection, const std::vector<translate::ForeignKey>& keys) {
    // The pointers refer into keys, so the caller's list must outlive the result. They keep its
    // order, which without_clauses relies on.
    std::vector<const translate::ForeignKey*> loose;
    for (const translate::ForeignKey& key : keys) {
        auto unique = unique_columns(connection, key.parent, key.parent_columns);
        if (!unique) return Err{std::move(unique).error()};
        // A missing parent is left to SQLite's own answer.
        if (*unique && !**unique) loose.push_back(&key);
    }
    return loose;
}

std::string without_clauses(std::string statement, const std::vector<const translate::ForeignKey*>& keys) {
    // Erasing from the back keeps earlier offsets valid: with clauses at 40 and 80, removing the
    // one at 80 does not move the one at 40. This needs the keys in rising order of position.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) statement.erase((*key)->clause.at, (*key)->clause.size);
    return statement;
}

// Runs the translated statements in their order; the answer of the first that ran.
DbResult<std::optional<DbAnswer>> run_translated(Connection& connection, const Settings& settings,
                                                 const DbStatement& given, bool expired,
                                                 const std::vector<std::string>& statements,
                                                 const translate::TranslationNotes& notes, bool existing,
                                                 bool dump) {
    std::optional<DbAnswer> first;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        // An existing table keeps its keys: only the CREATE itself runs.
        if (existing && i >= 1) break;
        // add_column_checks runs parallel to statements; apply_mysql has made sure that a list
        // that is not empty has the same length. An entry without a check runs unconditionally.
        if (!notes.add_column_checks.empty() && notes.add_column_checks[i]) {
            const translate::ColumnCheck& check = *notes.add_column_checks[i];
            auto there = column_exists(connection, check.table, check.column);
            if (!there) return Err{std::move(there).error()};
            // A column that is already there makes its statement a no-op instead of a duplicate
            // column error.
            if (*there) continue;
        }
        // Only the statement the script wrote gets its kind and parameters.
        DbStatement run = i == 0 ? DbStatement{given.kind, statements[i], given.params, !dump}
                                 : DbStatement{DbKind::run, statements[i], {}, false};
        auto answer = execute_statement(connection, settings.rows, settings.bytes, run, expired);
        if (!answer) return Err{std::move(answer).error()};
        // Later answers are dropped. If the checks skip every statement, first stays empty and the
        // caller supplies an answer.
        if (!first) first = std::move(*answer);
    }
    return first;
}

// For savepoint commands of our own, which are not part of the script. The guard lasts for this
// one call, so translated statements run outside it.
DbResult<void> own(Connection& connection, const char* sql) {
    AuthorizerOff off(connection);
    return exec(connection, sql);
}

DbResult<DbAnswer> apply_mysql(Connection& connection, const Settings& settings, const DbStatement& given,
                               bool expired, TranslationBudget& budget, std::string_view database,
                               const DumpPlan* plan) {
    auto translated =
        plan ? translate::dump_statement(given.sql) : translate::mysql_statement(given.sql, translate::kStatementBytes);
    if (!translated) return Err{std::move(translated).error()};
    std::vector<std::string>& statements = translated->statements;
    const translate::TranslationNotes& notes = translated->notes;

    // Must come before any other edit of statements[0], because the value spans are offsets into
    // the text as translated. It also comes before charging, so the added coalesce calls count
    // towards the byte budget.
    if (notes.ignored_insert) {
        auto filled = with_implicit_defaults(connection, std::move(statements[0]), *notes.ignored_insert);
        if (!filled) return Err{std::move(filled).error()};
        statements[0] = std::move(*filled);
    }

    // The whole allowance is charged before anything runs.
    for (const std::string& sql : statements)
        if (auto charged = charge(budget, sql.size()); !charged) return Err{std::move(charged).error()};

    if (notes.limit_table)
        if (auto checked = check_limit_target(connection, *notes.limit_table); !checked)
            return Err{std::move(checked).error()};

    bool existing = false;
    auto created = translate::created_table(given.sql);
    if (!created) return Err{std::move(created).error()};
    // The name is looked up before anything runs, since afterwards the table would be there either
    // way. An existing table or view limits the run to the first statement and turns off the
    // foreign key repair and the seeding.
    if (*created) {
        auto there = exists(connection,
                            "SELECT EXISTS(SELECT 1 FROM main.sqlite_master WHERE type IN ('table','view') AND "
                            "name=? COLLATE NOCASE)",
                            **created);
        if (!there) return Err{std::move(there).error()};
        existing = *there;
        // The folded ALTER parts would be lost, as the CREATE does not change a table that exists.
        if (existing && plan && plan->has_folded(**created)) return Err{"cannot fold ALTER into an existing table"};
    }

    // run_translated indexes both lists with the same counter, so unequal lengths would read past
    // the end.
    if (!notes.add_column_checks.empty() && notes.add_column_checks.size() != statements.size())
        return Err{"unexpected translated statements"};

    // Whether a foreign key's parent columns are unique is known once the new
    // table and its keys are there (a table may refer to itself); one that is
    // not is left out and the table made again without it.
    const bool check_keys = !existing && !notes.foreign_keys.empty();
    // The savepoint lets the first attempt be taken back whole, including the statements that
    // follow the CREATE.
    if (check_keys)
        if (auto saved = own(connection, "SAVEPOINT mysql_foreign_keys"); !saved) return Err{std::move(saved).error()};
    auto first = run_translated(connection, settings, given, expired, statements, notes, existing, plan != nullptr);
    if (!first) return Err{std::move(first).error()};
    if (check_keys) {
        auto loose = keys_without_unique_parent(connection, notes.foreign_keys);
        if (!loose) return Err{std::move(loose).error()};
        if (!loose->empty()) {
            // ROLLBACK TO undoes the work but leaves the savepoint open. The second attempt
            // therefore runs inside it too, and the one RELEASE below serves both paths.
            if (auto undone = own(connection, "ROLLBACK TO mysql_foreign_keys"); !undone)
                return Err{std::move(undone).error()};
            statements[0] = without_clauses(std::move(statements[0]), *loose);
            // All statements run again, since the rollback removed what the later ones had made as
            // well. The answer of the first attempt is replaced.
            first = run_translated(connection, settings, given, expired, statements, notes, existing, plan != nullptr);
            if (!first) return Err{std::move(first).error()};
            for (const translate::ForeignKey* key : *loose)
                print_line("database " + std::string(database) + ": foreign key on " + key->child +
                           " dropped: its parent columns are not unique");
        }
        if (auto released = own(connection, "RELEASE mysql_foreign_keys"); !released)
            return Err{std::move(released).error()};
    }

    // Seeding waits until the statements have run: it looks the table up in the schema and needs
    // sqlite_sequence, which SQLite creates with the first AUTOINCREMENT table.
    if (!existing) {
        if (notes.auto_increment_seed) {
            if (auto seeded = seed_auto_increment(connection, notes.auto_increment_seed->table, SequenceMode::seed,
                                                  notes.auto_increment_seed->start);
                !seeded)
                return Err{std::move(seeded).error()};
        } else if (notes.truncated_table) {
            if (auto reset = seed_auto_increment(connection, *notes.truncated_table, SequenceMode::reset); !reset)
                return Err{std::move(reset).error()};
        }
    }
    if (notes.on_update_timestamp && !existing && *first)
        print_line(
            "database: ON UPDATE CURRENT_TIMESTAMP does not update automatically; set the time in UPDATE explicitly");
    // When nothing ran, for instance because each added column was already there, the answer is an
    // empty count.
    return *first ? std::move(**first) : DbAnswer{DbCount{}};
}

}  // namespace

DbResult<bool> column_exists(Connection& connection, std::string_view table, std::string_view column) {
    auto name = main_table_name(table);
    if (!name) return Err{std::move(name).error()};
    // The names come from the prepared statement without reading a row. SELECT * leaves out the
    // implicit rowid, so check_limit_target finds that name only when a column declares it. A
    // missing table is an error here, not false.
    auto statement = prepare_one(connection.handle(), "SELECT * FROM " + *name + " LIMIT 0");
    if (!statement) return Err{std::move(statement).error()};
    std::string wanted = norv_net::text::lower_ascii(column);
    for (int i = 0, n = sqlite3_column_count(statement->get()); i < n; ++i)
        if (norv_net::text::lower_ascii(sqlite3_column_name(statement->get(), i)) == wanted) return true;
    return false;
}

DbResult<void> seed_auto_increment(Connection& connection, std::string_view table, SequenceMode mode,
                                   std::int64_t start) {
    auto sequence = exists(connection,
                           "SELECT EXISTS(SELECT 1 FROM main.sqlite_master WHERE type='table' AND name=?)",
                           "sqlite_sequence");
    if (!sequence) return Err{std::move(sequence).error()};
    // Without sqlite_sequence there is no counter to forget, so a reset is already done, while a
    // seed has nowhere to go.
    if (!*sequence) {
        if (mode == SequenceMode::reset) return {};
        return Err{"AUTO_INCREMENT needs an automatic primary key"};
    }
    // sqlite_sequence has no unique constraint on name, so inserting without this delete could
    // leave two rows for one table. For a reset the delete is the whole job.
    auto forget = bound(connection, "DELETE FROM main.sqlite_sequence WHERE name=? COLLATE NOCASE", {std::string(table)});
    if (!forget) return Err{std::move(forget).error()};
    if (auto done = step_once(connection, *forget, [](sqlite3_stmt*) {}); !done) return Err{std::move(done).error()};
    if (mode == SequenceMode::reset) return {};

    if (start <= 0) return Err{"AUTO_INCREMENT must be positive"};
    // The row carries the table's name as the schema spells it.
    auto seed = bound(connection,
                      "INSERT INTO main.sqlite_sequence(name,seq) SELECT name,? FROM main.sqlite_master "
                      "WHERE type='table' AND name=? COLLATE NOCASE",
                      {start - 1, std::string(table)});
    if (!seed) return Err{std::move(seed).error()};
    if (auto done = step_once(connection, *seed, [](sqlite3_stmt*) {}); !done) return Err{std::move(done).error()};
    // The INSERT takes its row from the schema, so an unknown table inserts nothing without an
    // error; the change count is what reveals it.
    if (sqlite3_changes64(connection.handle()) != 1) return Err{"missing automatic table"};
    return {};
}

DbResult<DbAnswer> apply_translated(Connection& connection, const Settings& settings, const DbStatement& statement,
                                    bool expired, TranslationBudget& budget, std::string_view database,
                                    const DumpPlan* plan) {
    if (statement.mysql) return apply_mysql(connection, settings, statement, expired, budget, database, plan);
    // SQL that needs no translation draws on the same budget, so a script mixing both kinds has
    // one common limit.
    if (auto charged = charge(budget, statement.sql.size()); !charged) return Err{std::move(charged).error()};
    return execute_statement(connection, settings.rows, settings.bytes, statement, expired);
}

}  // namespace tavo::db
