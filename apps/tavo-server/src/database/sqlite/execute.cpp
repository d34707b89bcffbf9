/*
 * Runs a database request as one transaction. run_request begins it, switches the script checks
 * on, passes each statement to apply_translated, switches the checks off and commits.
 * execute_statement runs a single SQLite statement: it takes it from the connection's cache, binds
 * the parameters, then either steps it once for its change counts or reads its rows within the
 * limits, and shapes the answer by the kind of call. control has to run with the authorizer off,
 * so run_request calls it before ScriptChecks exists or after its end.
 */
#include "database/sqlite/execute.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/sqlite/apply.hpp"
#include "database/translate/typed.hpp"

namespace tavo::db {

namespace {

using Clock = std::chrono::steady_clock;

// A limit in milliseconds from the settings, kept where the clock's arithmetic cannot overflow.
Clock::duration limit(std::uint64_t ms) {
    // Even counted in nanoseconds this is 10^18, below the 64-bit maximum of about 9.2 * 10^18,
    // which leaves room to add it to the current time.
    constexpr std::uint64_t kLongest = 1'000'000'000'000;  // about 31 years
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest)));
}

// The first rowid a statement inserted, written by the update hook.
struct InsertSlot {
    bool set = false;
    std::int64_t rowid = 0;
};

// Later inserts are ignored, so a statement adding rowids 5, 6 and 7 leaves 5. SQLite does not
// call the hook for WITHOUT ROWID tables, so the slot stays unset for them.
void on_update(void* slot, int operation, const char*, const char*, sqlite3_int64 rowid) {
    auto& insert = *static_cast<InsertSlot*>(slot);
    if (operation == SQLITE_INSERT && !insert.set) insert = {true, rowid};
}

// A nonzero result makes SQLite stop the running statement with SQLITE_INTERRUPT.
int on_progress(void* deadline) { return Clock::now() >= *static_cast<Clock::time_point*>(deadline) ? 1 : 0; }

// The authorizer and the time limit, on while a request's statements run;
// off again however the request ends.
class ScriptChecks {
public:
    ScriptChecks(Connection& connection, Clock::time_point deadline) : connection_(connection), deadline_(deadline) {
        connection.set_authorizer(true);
        // SQLite calls the handler about every 500 virtual machine instructions and keeps the
        // address of deadline_, so this object must neither move nor be copied while the handler
        // is set.
        sqlite3_progress_handler(connection.handle(), 500, on_progress, &deadline_);
    }
    ~ScriptChecks() { end(); }
    ScriptChecks(const ScriptChecks&) = delete;
    ScriptChecks& operator=(const ScriptChecks&) = delete;

    // May run twice, once by hand before the commit and again from the destructor; the second call
    // changes nothing.
    void end() {
        sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
        connection_.set_authorizer(false);
    }

private:
    Connection& connection_;
    Clock::time_point deadline_;
};

// Leaves a cached statement ready for its next use.
class ResetOnExit {
public:
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ~ResetOnExit() {
        // The reset ends a read that stopped before its last row. Clearing the bindings drops
        // pointers into the request's strings, which the cached statement would otherwise keep
        // after they are gone.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    sqlite3_stmt* statement_;
};

DbFailure sqlite_error(sqlite3* db, int rc) { return failure_of(failure(db, rc)); }

// BEGIN, COMMIT and ROLLBACK, from the cache of statements checked without the
// authorizer, which script SQL never reaches.
DbResult<void> control(Connection& connection, const char* sql) {
    auto statement = connection.cached(sql);
    if (!statement) return Err{std::move(statement).error()};
    int rc = sqlite3_step(*statement);
    // The error is taken before the reset, while the message still belongs to the step.
    DbFailure error = rc == SQLITE_DONE ? DbFailure() : sqlite_error(connection.handle(), rc);
    sqlite3_reset(*statement);
    if (rc != SQLITE_DONE) return Err{std::move(error)};
    return {};
}

// Compares each pair of names exactly, case included, so id and ID count as distinct.
bool distinct_names(sqlite3_stmt* statement, int columns) {
    for (int i = 0; i < columns; ++i)
        for (int j = i + 1; j < columns; ++j)
            if (std::string_view(sqlite3_column_name(statement, i)) == sqlite3_column_name(statement, j))
                return false;
    return true;
}

// A parameter's name as scripts give it: leading "@" and ":" dropped, a nameless one numbered.
std::string parameter_name(sqlite3_stmt* statement, int index) {
    const char* raw = sqlite3_bind_parameter_name(statement, index);
    if (!raw) return std::to_string(index);
    std::string_view name(raw);
    name.remove_prefix(std::min(name.find_first_not_of("@:"), name.size()));
    return std::string(name);
}

int bind(sqlite3_stmt* statement, int index, const DbValue& value) {
    struct Binder {
        sqlite3_stmt* s;
        int i;
        int operator()(DbNull) const { return sqlite3_bind_null(s, i); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
        int operator()(double v) const { return sqlite3_bind_double(s, i, v); }
        int operator()(const std::string& v) const {
            // SQLITE_STATIC means SQLite does not copy the text: the parameter's string must stay
            // unchanged until the bindings are cleared, which ResetOnExit does.
            return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        int operator()(bool v) const { return sqlite3_bind_int64(s, i, v ? 1 : 0); }
    };
    return std::visit(Binder{statement, index}, value);
}

DbResult<void> bind_parameters(sqlite3* db, sqlite3_stmt* statement, const DbStatement& given) {
    int count = sqlite3_bind_parameter_count(statement);
    // Plain SQLite statements need as many values as parameters, and each parameter must find its
    // value. For the MySQL dialect a missing value is bound as NULL and a surplus one is ignored.
    if (!given.mysql && static_cast<std::size_t>(count) != given.params.size()) return Err{"database parameter count"};
    // SQLite numbers parameters from 1.
    for (int index = 1; index <= count; ++index) {
        auto it = given.params.find(parameter_name(statement, index));
        if (it == given.params.end() && !given.mysql) return Err{"missing database parameter"};
        int rc = it == given.params.end() ? sqlite3_bind_null(statement, index) : bind(statement, index, it->second);
        if (rc != SQLITE_OK) return Err{sqlite_error(db, rc)};
    }
    return {};
}

struct Changes {
    std::int64_t rows = 0;
    std::int64_t insert_id = 0;
};

// Steps a statement that should give no rows. The hook is set just around the step, because it
// points at the local slot and must be gone before this returns.
DbResult<Changes> execute_once(sqlite3* db, sqlite3_stmt* statement) {
    InsertSlot inserted;
    sqlite3_update_hook(db, on_update, &inserted);
    std::int64_t changes_before = sqlite3_total_changes64(db);
    int rc = sqlite3_step(statement);
    sqlite3_update_hook(db, nullptr, nullptr);
    if (rc == SQLITE_ROW) return Err{"Execute returned results - did you mean to call query?"};
    if (rc != SQLITE_DONE) return Err{sqlite_error(db, rc)};
    // SQLite keeps the count of the last INSERT, UPDATE or DELETE through other
    // statements; one that changed nothing changed no rows.
    Changes changes{sqlite3_total_changes64(db) == changes_before ? 0 : sqlite3_changes64(db), 0};
    // For a single changed row SQLite's last rowid is the answer; for several it would be the last
    // of them, so the first one seen by the hook is used. Inserting 5, 6 and 7 gives 5. Without an
    // insert the id stays 0.
    if (inserted.set) changes.insert_id = changes.rows == 1 ? sqlite3_last_insert_rowid(db) : inserted.rowid;
    return changes;
}

// Charges the value against the bytes left for the whole answer: its column name, the text's bytes
// and 8 for text, or the name and 16 for anything else. "Ann" in column name costs 4 + 3 + 8 = 15,
// an integer in column id 2 + 16 = 18.
DbResult<DbValue> column_value(sqlite3_stmt* statement, int column, std::size_t name_size, std::uint64_t& remaining) {
    DbValue value;
    std::uint64_t cost = name_size;
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_BLOB: return Err{"no blobs"};
        case SQLITE_INTEGER: value = static_cast<std::int64_t>(sqlite3_column_int64(statement, column)); break;
        case SQLITE_FLOAT: value = sqlite3_column_double(statement, column); break;
        case SQLITE_TEXT: {
            // The text is fetched before its size, so that the size is that of the UTF-8 form.
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            value = std::string(text ? text : "", size);
            cost += size;
            break;
        }
        default: break;
    }
    cost += std::holds_alternative<std::string>(value) ? 8 : 16;
    // Compared before subtracting, as the unsigned remainder would wrap around instead of going
    // negative.
    if (remaining < cost) return Err{"answer too large"};
    remaining -= cost;
    return value;
}

DbResult<std::vector<DbRow>> read_rows(sqlite3* db, sqlite3_stmt* statement, std::uint64_t row_limit,
                                     std::uint64_t byte_limit, const DbStatement& given) {
    bool single = given.kind == DbKind::one || given.kind == DbKind::scalar;
    int columns = sqlite3_column_count(statement);
    // The dialect's scalar looks at the first column only, so further columns are neither read nor
    // charged.
    int taken_columns = given.mysql && given.kind == DbKind::scalar ? 1 : columns;
    std::vector<std::string> names;
    // The dialect's values are typed by their columns' declared types.
    std::vector<typed::TypedKind> kinds;
    for (int i = 0; i < taken_columns; ++i) {
        names.emplace_back(sqlite3_column_name(statement, i));
        if (!given.mysql) continue;
        // SQLite has a declared type only for a result that comes straight from a table column; an
        // expression such as a + 1 gives null.
        const char* declared = sqlite3_column_decltype(statement, i);
        kinds.push_back(typed::column_kind(declared ? std::optional<std::string_view>(declared) : std::nullopt));
    }

    std::vector<DbRow> rows;
    std::uint64_t remaining = byte_limit;
    // The dialect's "one" and "scalar" take the first row and leave the rest unread.
    while (!(given.mysql && single && !rows.empty())) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return Err{sqlite_error(db, rc)};
        // Too many rows fail the statement rather than shorten the answer: with a limit of 100,
        // the 101st row is the error. Outside the dialect, a second row fails one and scalar the
        // same way.
        if (rows.size() >= row_limit || (single && !rows.empty())) return Err{"too many rows"};
        DbRow row;
        row.reserve(names.size());
        for (int i = 0; i < taken_columns; ++i) {
            auto value = column_value(statement, i, names[i].size(), remaining);
            if (!value) return Err{std::move(value).error()};
            if (given.mysql) {
                // Typing comes after the charge, so the limit counts the value as SQLite stored
                // it.
                auto typed = typed::column_value(kinds[i], *value);
                if (!typed) return Err{std::move(typed).error()};
                *value = std::move(*typed);
            }
            row.emplace_back(names[i], std::move(*value));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Shapes the rows by kind. For prepare the result itself decides: no rows give an empty row,
// several give the list, a single row gives itself, or just its value when it has one column.
DbAnswer answer_of(DbKind kind, std::vector<DbRow> rows) {
    switch (kind) {
        case DbKind::one:
            if (rows.empty()) return DbOneRow{};
            return DbOneRow{std::move(rows.front())};
        case DbKind::scalar:
            if (rows.empty() || rows.front().empty()) return DbSingle{DbNull{}};
            // The row holds one column here: read_rows takes only the first for the dialect, and
            // execute_statement refuses other scalars with more.
            return DbSingle{std::move(rows.front().back().second)};
        case DbKind::prepare:
            if (rows.empty()) return DbOneRow{};
            if (rows.size() > 1) return DbRows{std::move(rows)};
            if (rows.front().size() == 1) return DbSingle{std::move(rows.front().front().second)};
            return DbOneRow{std::move(rows.front())};
        default: return DbRows{std::move(rows)};
    }
}

}  // namespace

DbResult<DbAnswer> execute_statement(Connection& connection, std::uint64_t rows, std::uint64_t bytes,
                                   const DbStatement& given, bool expired) {
    sqlite3* db = connection.handle();
    auto cached = connection.cached(given.sql);
    if (!cached) return Err{std::move(cached).error()};
    sqlite3_stmt* statement = *cached;
    ResetOnExit reset(statement);

    bool read_only = sqlite3_stmt_readonly(statement) != 0;
    int columns = sqlite3_column_count(statement);
    // Both tests are needed: INSERT with RETURNING has columns but writes, and a read-only
    // statement may have no columns.
    bool reads = read_only && columns > 0;
    if (reads) {
        if (!(given.mysql && given.kind == DbKind::scalar) && !distinct_names(statement, columns))
            return Err{"use distinct column aliases"};
        if (!given.mysql && given.kind == DbKind::scalar && columns != 1) return Err{"scalar expects one column"};
    }
    // A request that waited too long loses its reads only; a write still runs.
    if (expired && read_only) return Err{"read queue expired"};
    // Clears the id left by an earlier statement, so that it cannot pass for one made by this
    // statement.
    sqlite3_set_last_insert_rowid(db, 0);
    if (auto bound = bind_parameters(db, statement, given); !bound) return Err{std::move(bound).error()};

    switch (given.kind) {
        case DbKind::run:
        case DbKind::insert: {
            auto changes = execute_once(db, statement);
            if (!changes) return Err{std::move(changes).error()};
            return DbAnswer{DbCount{given.kind == DbKind::run ? changes->rows : changes->insert_id}};
        }
        case DbKind::query:
        case DbKind::prepare:
        case DbKind::rawExecute:
            // Without columns these kinds act as a write and report its counts. With columns, as
            // from SELECT or INSERT with RETURNING, they go on to read_rows.
            if (columns == 0) {
                auto changes = execute_once(db, statement);
                if (!changes) return Err{std::move(changes).error()};
                return DbAnswer{DbOneRow{DbRow{{"affectedRows", changes->rows}, {"insertId", changes->insert_id}}}};
            }
            break;
        case DbKind::one:
        case DbKind::all:
        case DbKind::scalar:
            if (!reads) return Err{"use db.run for writes"};
            break;
    }
    auto read = read_rows(db, statement, rows, bytes, given);
    if (!read) return Err{std::move(read).error()};
    return answer_of(given.kind, std::move(*read));
}

DbResult<DbAnswer> run_request(Connection& connection, const Settings& settings, const DbRequest& request) {
    if (auto begun = control(connection, "BEGIN"); !begun) return Err{std::move(begun).error()};
    Clock::duration run_limit = limit(settings.run_ms);
    Clock::time_point start = Clock::now();
    ScriptChecks checks(connection, start + run_limit);

    // One budget for the whole request: each statement draws on what the earlier ones left.
    TranslationBudget budget{settings.statements, settings.bytes};
    std::optional<DbAnswer> kept;
    for (const DbStatement& statement : request.statements) {
        // The waiting time counts up to this statement, so it includes the time earlier statements
        // took. Transactions are exempt and never expire here.
        bool expired = !request.transaction && Clock::now() - request.enqueued > limit(settings.wait_ms);
        auto answer = apply_translated(connection, settings, statement, expired, budget, request.database);
        if (!answer) return Err{statement_error(answer.error(), statement.sql)};
        kept = std::move(*answer);
        // A short statement can finish without the progress handler being called, so the time is
        // checked after each one as well. This also keeps a late request from reaching the commit.
        if (Clock::now() - start >= run_limit) return Err{"database query timeout"};
    }
    // The checks end before COMMIT, so that neither the authorizer nor the deadline can stop it.
    checks.end();

    if (auto committed = control(connection, "COMMIT"); !committed) {
        // SQLite ended the transaction itself: whether it was written is not known.
        if (sqlite3_get_autocommit(connection.handle()))
            return Err{DbFailure{FailureKind::commit_unknown, "database commit outcome unknown; reconcile before retry"}};
        (void)control(connection, "ROLLBACK");
        std::string last = request.statements.empty() ? "" : strip_controls(request.statements.back().sql, 80);
        // The commit's failure was stored before the rollback ran, so the rollback cannot replace
        // its message. The last statement is added only to show which request it was.
        return Err{DbFailure{committed.error().kind, committed.error().text + " [" + last + "]"}};
    }
    if (request.transaction) return DbAnswer{DbTransactionDone{}};
    // A request without statements changed nothing.
    return kept ? std::move(*kept) : DbAnswer{DbCount{}};
}

}  // namespace tavo::db
