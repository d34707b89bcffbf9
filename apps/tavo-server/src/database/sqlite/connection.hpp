#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "config/record.hpp"
#include "database/sqlite/error_text.hpp"
#include "base/result.hpp"

namespace tavo::db {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// One open database file with its cache of prepared statements. Used by one
// thread only (opened without SQLite's mutex).
class Connection {
public:
    explicit Connection(sqlite3* handle) : db_(handle), checks_(std::make_unique<Checks>()) {}

    sqlite3* handle() const { return db_.get(); }

    // The statement for `sql` from the cache, prepared on a miss as exactly one
    // statement without virtual tables. Statements prepared with the authorizer
    // on are kept apart from the others, so script SQL never runs a statement
    // that was not checked.
    DbResult<sqlite3_stmt*> cached(std::string_view sql);

    // Switches the script authorizer on or off. A statement it refuses fails as
    // not permitted, whatever SQLite's own wording.
    void set_authorizer(bool on);
    bool authorizer_on() const { return checks_->on; }

    // Closes now, with the error of a close that failed (the handle is then
    // closed once nothing uses it).
    DbResult<void> close();

private:
    struct Cached {
        std::string sql;
        bool authorized;
        Statement statement;
    };
    static constexpr std::size_t kCacheSize = 32;
    // Longer statements (a dump's bulk rows) run once each and are not kept.
    static constexpr std::size_t kCachedBytes = 65'536;

    // What the authorizer callback sees; on the heap, so that its pointer
    // survives a move of the connection.
    struct Checks {
        bool on = false;
        // Set when the authorizer refuses an action.
        bool denied = false;
    };

    std::unique_ptr<sqlite3, CloseDatabase> db_;
    // Most recently used first; destroyed before the handle.
    std::list<Cached> cache_;
    // The last statement too long for the cache.
    Statement long_;
    std::unique_ptr<Checks> checks_;
    bool authorizer_installed_ = false;
};

// Our own statements in the middle of a script's request (savepoints, schema
// pragmas scripts may not run): the authorizer is off until the scope ends.
class AuthorizerOff {
public:
    explicit AuthorizerOff(Connection& connection) : connection_(connection), was_on_(connection.authorizer_on()) {
        connection.set_authorizer(false);
    }
    ~AuthorizerOff() { connection_.set_authorizer(was_on_); }
    AuthorizerOff(const AuthorizerOff&) = delete;
    AuthorizerOff& operator=(const AuthorizerOff&) = delete;

private:
    Connection& connection_;
    bool was_on_;
};

// The failure of the connection's last call that returned `code`.
SqliteFailure failure(sqlite3* db, int code);

// Prepares exactly one statement: "SQL is empty or comment only" for none,
// "Multiple statements provided" for more.
DbResult<Statement> prepare_one(sqlite3* db, std::string_view sql, unsigned flags = 0);

// Runs SQL outside any script check (transaction control, settings).
DbResult<void> exec(Connection& connection, const char* sql);

// Opens the request's database file under `base`/db with its checks, hardening,
// settings and limits.
DbResult<Connection> open(const std::filesystem::path& base, const Settings& settings, std::string_view database);

// Extension loading off (read back), defensive mode on.
DbResult<void> harden(sqlite3* db);

DbResult<std::string> query_journal_mode(sqlite3* db);
DbResult<std::int64_t> query_page_size(sqlite3* db);
// The first column of the first row of a pragma without parameters.
DbResult<std::int64_t> query_pragma_int(sqlite3* db, std::string_view pragma);

}  // namespace tavo::db
