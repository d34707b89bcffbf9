#include "database/sqlite/connection.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "database/sqlite/authorize.hpp"
#include "database/sqlite/files.hpp"
#include "database/translate/functions.hpp"
#include "base/text.hpp"

namespace tavo::db {

namespace fs = std::filesystem;

namespace {



// What may follow the one statement: blanks, comments and semicolons.
bool only_trailing_filler(std::string_view rest) {
    // Each pass moves i beyond a whole blank, semicolon or comment, so the scan ends. A rest of ";
    // " passes, while "; SELECT 1" fails at the S.
    std::size_t i = 0;
    while (i < rest.size()) {
        char c = rest[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            std::size_t end = rest.find('\n', i);
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            // The search starts behind the opening mark, so that its star cannot also close the
            // comment. An unclosed comment reaches to the end of the text, as it does for SQLite.
            std::size_t end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// Must follow the failed call directly, since the message is that of the handle's latest call.
DbResult<void> sqlite_ok(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) return Err{failure_of(failure(db, rc))};
    return {};
}

// The statement stepped to its first row.
DbResult<Statement> first_row(sqlite3* db, std::string_view pragma) {
    auto statement = prepare_one(db, pragma);
    if (!statement) return statement;
    if (sqlite3_bind_parameter_count(statement->get()) != 0) return Err{"pragma takes no parameters"};
    int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE) return Err{"pragma gave no value"};
    if (rc != SQLITE_ROW) return Err{failure_of(failure(db, rc))};
    return statement;
}

}  // namespace

// The message is copied because SQLite reuses its buffer on the next call. Without a handle only
// the general text for the code is left.
SqliteFailure failure(sqlite3* db, int code) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return {code, message ? message : ""};
}

// SQLite compiles the first statement and points tail at what follows it. For "SELECT 1; SELECT 2"
// used is 9 and the rest " SELECT 2" is refused; the compiled first statement is then finalized
// without having run.
DbResult<Statement> prepare_one(sqlite3* db, std::string_view sql, unsigned flags) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(std::min<std::size_t>(sql.size(), INT32_MAX)), flags,
                                &raw, &tail);
    Statement statement(raw);
    if (rc != SQLITE_OK) return Err{failure_of(failure(db, rc))};
    // Blank or comment-only SQL prepares successfully but yields a null statement.
    if (!statement) return Err{"SQL is empty or comment only"};
    std::size_t used = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    if (!only_trailing_filler(sql.substr(used))) return Err{"Multiple statements provided"};
    return statement;
}

// The pointer returned stays owned by the connection: it is good until its entry is evicted or,
// for a long statement, until the next long one is prepared.
DbResult<sqlite3_stmt*> Connection::cached(std::string_view sql) {
    bool authorized = checks_->on;
    auto hit = std::find_if(cache_.begin(), cache_.end(),
                            [&](const Cached& c) { return c.authorized == authorized && c.sql == sql; });
    if (hit != cache_.end()) {
        // Splicing relinks the list node without moving the statement and keeps the list in order
        // of use, which eviction relies on.
        cache_.splice(cache_.begin(), cache_, hit);
        return cache_.front().statement.get();
    }
    // Cleared first, so that a refusal left from an earlier statement is not taken for this one's.
    checks_->denied = false;
    auto statement = prepare_one(handle(), sql, SQLITE_PREPARE_PERSISTENT | SQLITE_PREPARE_NO_VTAB);
    // SQLite words some refusals (functions, for one) as plain errors.
    if (!statement && checks_->denied) return Err{error_text({SQLITE_AUTH, ""})};
    if (!statement) return Err{std::move(statement).error()};
    if (sql.size() > kCachedBytes) {
        long_ = std::move(*statement);
        return long_.get();
    }
    // Evicts the least recently used entry, which finalizes it. This comes after the prepare, so
    // SQL that fails to compile costs no cached statement.
    if (cache_.size() >= kCacheSize) cache_.pop_back();
    cache_.push_front({std::string(sql), authorized, std::move(*statement)});
    return cache_.front().statement.get();
}

void Connection::set_authorizer(bool on) {
    // Installed once and then only switched: installing or removing an
    // authorizer makes SQLite prepare every cached statement again.
    if (on && !authorizer_installed_) {
        // The lambda captures nothing, as SQLite takes a plain function pointer; its state arrives
        // through the first argument.
        auto callback = [](void* checks, int action, const char* first, const char* second, const char* database,
                           const char*) {
            auto& c = *static_cast<Checks*>(checks);
            if (!c.on || authorize(action, first, second, database)) return SQLITE_OK;
            c.denied = true;
            return SQLITE_DENY;
        };
        sqlite3_set_authorizer(handle(), callback, checks_.get());
        authorizer_installed_ = true;
    }
    checks_->on = on;
}

DbResult<void> Connection::close() {
    // Statements go first, because sqlite3_close refuses with a busy error while any is not
    // finalized.
    cache_.clear();
    long_.reset();
    sqlite3* db = db_.release();
    int rc = sqlite3_close(db);
    if (rc == SQLITE_OK) return {};
    // The error is read before sqlite3_close_v2, after which the handle may no longer exist.
    DbFailure failed = failure_of(failure(db, rc));
    sqlite3_close_v2(db);
    return Err{std::move(failed)};
}

DbResult<void> exec(Connection& connection, const char* sql) {
    return sqlite_ok(connection.handle(), sqlite3_exec(connection.handle(), sql, nullptr, nullptr, nullptr));
}

DbResult<void> harden(sqlite3* db) {
    // Starts at 1, so that only a value really written back as 0 proves loading is off.
    int load_extension = 1;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &load_extension) != SQLITE_OK ||
        load_extension != 0)
        return Err{"extension lock unavailable"};
    return sqlite_ok(db, sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr));
}

DbResult<std::string> query_journal_mode(sqlite3* db) {
    auto row = first_row(db, "PRAGMA journal_mode");
    if (!row) return Err{std::move(row).error()};
    const unsigned char* text = sqlite3_column_text(row->get(), 0);
    return std::string(text ? reinterpret_cast<const char*>(text) : "");
}

DbResult<std::int64_t> query_pragma_int(sqlite3* db, std::string_view pragma) {
    auto row = first_row(db, pragma);
    if (!row) return Err{std::move(row).error()};
    return static_cast<std::int64_t>(sqlite3_column_int64(row->get(), 0));
}

DbResult<std::int64_t> query_page_size(sqlite3* db) { return query_pragma_int(db, "PRAGMA page_size"); }

DbResult<Connection> open(const fs::path& base, const Settings& settings, std::string_view database) {
    fs::path folder = base / "db";
    for (const fs::path& path : {base, folder})
        if (auto checked = check_reparse(path); !checked) return Err{std::move(checked).error()};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err{"cannot create database folder"};
    // SQLite opens the side files itself by adding these suffixes to the database name, so they
    // are checked along with the main file.
    for (std::string_view suffix : {"", "-journal", "-wal", "-shm"})
        if (auto checked = check_reparse(folder / (std::string(database) + std::string(suffix))); !checked)
            return Err{std::move(checked).error()};

    std::string file = (folder / std::string(database)).string();
    // c_str() would end the path at an embedded null character and so name a different file.
    if (file.find('\0') != std::string::npos) return Err{"database storage unavailable"};
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    // SQLite may hand out a handle even when opening fails, so it is owned before rc is looked at.
    Connection connection(raw);
    if (rc != SQLITE_OK) return Err{"database storage unavailable"};
    sqlite3* db = connection.handle();

    if (auto hardened = harden(db); !hardened) return Err{std::move(hardened).error()};
    translate::register_functions(db);
    // With no busy timeout, a locked database fails at once instead of waiting.
    if (auto busy = sqlite_ok(db, sqlite3_busy_timeout(db, 0)); !busy) return Err{std::move(busy).error()};
    if (auto set = exec(connection,
                        "PRAGMA trusted_schema=OFF; PRAGMA temp_store=MEMORY; PRAGMA foreign_keys=ON; "
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
        !set)
        return Err{std::move(set).error()};

    auto mode = query_journal_mode(db);
    if (!mode) return Err{std::move(mode).error()};
    if (norv_net::text::lower_ascii(*mode) != "wal") return Err{"database WAL unavailable"};

    auto page_size = query_page_size(db);
    if (!page_size) return Err{std::move(page_size).error()};
    // With 4096-byte pages, a file_bytes of 1048576 gives 256 pages. The floor of 512 keeps the
    // divisor positive.
    std::uint64_t pages = settings.file_bytes / static_cast<std::uint64_t>(std::max<std::int64_t>(*page_size, 512));
    auto limit = query_pragma_int(db, "PRAGMA max_page_count=" + std::to_string(pages));
    if (!limit) return Err{std::move(limit).error()};
    // SQLite does not lower the limit below the file's present size and returns the one in force.
    // A file of 300 pages with 256 allowed answers 300 and is refused here.
    if (*limit < 1 || static_cast<std::uint64_t>(*limit) > pages) return Err{"database file limit"};

    // Settings are capped before the cast, so that a large value cannot turn into a negative int,
    // which SQLite would take as a query only.
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, static_cast<int>(std::min<std::uint64_t>(settings.values, 32766)));
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::uint64_t>(settings.bytes, 16777216)));
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 128);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 64);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    return connection;
}

}  // namespace tavo::db
