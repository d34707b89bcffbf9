// MySQL-dialect statements come from scripts and SQL dumps: the translation
// must take any bytes, and what it accepts must reach SQLite as exactly one
// statement.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "database/translate/functions.hpp"
#include "database/translate/mysql.hpp"

namespace {

sqlite3* empty_database() {
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        sqlite3_open_v2(":memory:", &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        tavo::translate::register_functions(opened);
        return opened;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::translate;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)created_table(text);
    auto translation = mysql_statement(text, kStatementBytes);
    if (!translation) return 0;
    if (translation->statements.empty() ||
        translation->notes.add_column_checks.size() != translation->statements.size()) {
        __builtin_trap();
    }
    for (const auto& sql : translation->statements) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        const int rc =
            sqlite3_prepare_v2(empty_database(), sql.data(), static_cast<int>(sql.size()), &statement, &tail);
        // A second statement hidden in the text would run unchecked.
        if (rc == SQLITE_OK && tail != sql.data() + sql.size()) __builtin_trap();
        sqlite3_finalize(statement);
    }
    return 0;
}
