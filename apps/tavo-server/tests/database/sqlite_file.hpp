#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/translate/functions.hpp"
#include "temp_dir.hpp"

// A fresh SQLite database in a file of its own, with our SQL functions, for
// checking translated statements against the real thing.
class SqliteFile {
public:
    SqliteFile() {
        sqlite3* db = nullptr;
        sqlite3_open_v2((dir_.path() / "test.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        db_.reset(db);
        tavo::translate::register_functions(db);
    }

    sqlite3* get() const { return db_.get(); }

    // Runs one statement to its end with every parameter bound to `param`;
    // empty on success, else SQLite's error text.
    std::string run(std::string_view sql, std::string_view param = "1") {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
            return sqlite3_errmsg(get());
        }
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
        if (!statement) return "no statement";
        if (tail != sql.data() + sql.size()) return "text after the statement";
        bind_all(raw, param);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        return rc == SQLITE_DONE ? "" : sqlite3_errmsg(get());
    }

    // Every statement in order; the first failure's text, or empty.
    std::string run_all(const std::vector<std::string>& statements) {
        for (const auto& sql : statements) {
            if (auto failed = run(sql); !failed.empty()) return failed + " [" + sql + "]";
        }
        return "";
    }

    // The first column of the first row as text ("NULL" for null), or "error: ...".
    std::string value(std::string_view sql, std::string_view param = "") {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
            return std::string("error: ") + sqlite3_errmsg(get());
        }
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
        bind_all(raw, param);
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return "no row";
        if (rc != SQLITE_ROW) return std::string("error: ") + sqlite3_errmsg(get());
        if (sqlite3_column_type(raw, 0) == SQLITE_NULL) return "NULL";
        return reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    }

private:
    // A parameter of digits is bound as an integer, as a script's number is.
    static void bind_all(sqlite3_stmt* statement, std::string_view param) {
        const bool digits = !param.empty() && param.find_first_not_of("0123456789") == std::string_view::npos;
        for (int i = 1; i <= sqlite3_bind_parameter_count(statement); ++i) {
            if (digits) {
                sqlite3_bind_int64(statement, i, std::stoll(std::string(param)));
            } else {
                sqlite3_bind_text(statement, i, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
            }
        }
    }

    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    TempDir dir_;
    std::unique_ptr<sqlite3, Close> db_;
};
