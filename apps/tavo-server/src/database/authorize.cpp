/*
 * Decides, for one action SQLite reports while preparing a statement, whether it may go ahead. The
 * action code picks the rule, and the meaning of the two name arguments changes with the code.
 * Most rules ask for the schema "main"; functions are looked up in the table, and an action
 * without a rule is refused. No state is kept, so the same arguments get the same answer.
 */
#include "database/authorize.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"

namespace tavo::db {

namespace {

// Functions are allowed by name rather than refused by name, so that a function
// a newer SQLite brings is refused until someone has looked at it; the tests
// compare this table with what the linked SQLite offers.
constexpr auto kFunctions = std::to_array<JudgedFunction>({
    // Reach outside the database: files, shared libraries, the process's log.
    {"load_extension", false},
    {"readfile", false},
    {"writefile", false},
    {"fts3_tokenizer", false},
    {"sqlite_log", false},
    // Full-text and R*Tree internals: only meaningful on virtual tables, which
    // are refused, and the R*Tree ones decode raw node blobs.
    {"bm25", false},
    {"fts5", false},
    {"fts5_source_id", false},
    {"highlight", false},
    {"match", false},
    {"matchinfo", false},
    {"offsets", false},
    {"optimize", false},
    {"rtreecheck", false},
    {"rtreedepth", false},
    {"rtreenode", false},
    {"snippet", false},
    // Ours: the date arithmetic of the MySQL dialect.
    {"tavo_add_months", true},
    {"tavo_add_seconds", true},
    // Core, date and time, JSON, math and window functions.
    {"->", true},
    {"->>", true},
    {"abs", true},
    {"acos", true},
    {"acosh", true},
    {"asin", true},
    {"asinh", true},
    {"atan", true},
    {"atan2", true},
    {"atanh", true},
    {"avg", true},
    {"ceil", true},
    {"ceiling", true},
    {"changes", true},
    {"char", true},
    {"coalesce", true},
    {"cos", true},
    {"cosh", true},
    {"count", true},
    {"cume_dist", true},
    {"current_date", true},
    {"current_time", true},
    {"current_timestamp", true},
    {"date", true},
    {"datetime", true},
    {"degrees", true},
    {"dense_rank", true},
    {"exp", true},
    {"first_value", true},
    {"floor", true},
    {"format", true},
    {"glob", true},
    {"group_concat", true},
    {"hex", true},
    {"ifnull", true},
    {"iif", true},
    {"instr", true},
    {"json", true},
    {"json_array", true},
    {"json_array_length", true},
    {"json_extract", true},
    {"json_group_array", true},
    {"json_group_object", true},
    {"json_insert", true},
    {"json_object", true},
    {"json_patch", true},
    {"json_quote", true},
    {"json_remove", true},
    {"json_replace", true},
    {"json_set", true},
    {"json_type", true},
    {"json_valid", true},
    {"julianday", true},
    {"lag", true},
    {"last_insert_rowid", true},
    {"last_value", true},
    {"lead", true},
    {"length", true},
    {"like", true},
    {"likelihood", true},
    {"likely", true},
    {"ln", true},
    {"log", true},
    {"log10", true},
    {"log2", true},
    {"lower", true},
    {"ltrim", true},
    {"max", true},
    {"min", true},
    {"mod", true},
    {"nth_value", true},
    {"ntile", true},
    {"nullif", true},
    {"percent_rank", true},
    {"pi", true},
    {"pow", true},
    {"power", true},
    {"printf", true},
    {"quote", true},
    {"radians", true},
    {"random", true},
    {"randomblob", true},
    {"rank", true},
    {"replace", true},
    {"round", true},
    {"row_number", true},
    {"rtrim", true},
    {"sign", true},
    {"sin", true},
    {"sinh", true},
    {"soundex", true},
    {"sqlite_compileoption_get", true},
    {"sqlite_compileoption_used", true},
    {"sqlite_source_id", true},
    {"sqlite_version", true},
    {"sqrt", true},
    {"strftime", true},
    {"substr", true},
    {"substring", true},
    {"subtype", true},
    {"sum", true},
    {"tan", true},
    {"tanh", true},
    {"time", true},
    {"total", true},
    {"total_changes", true},
    {"trim", true},
    {"trunc", true},
    {"typeof", true},
    {"unicode", true},
    {"unixepoch", true},
    {"unlikely", true},
    {"upper", true},
    {"zeroblob", true},
});

// SQLite passes null for arguments an action doesn't use; null equals no wanted name here, not
// even an empty one.
bool is(const char* name, std::string_view wanted) { return name && name == wanted; }

std::string lower(const char* name) { return norv_net::text::lower_ascii(name ? name : ""); }

// The temp schema is accepted for its own schema table alone; other temp tables are refused, and
// so are attached databases under whatever name they have.
bool main_or_temp_master(const char* table, const char* database) {
    return is(database, "main") || (is(database, "temp") && is(table, "sqlite_temp_master"));
}

bool function_allowed(const char* name) {
    // "ABS" folds to "abs" and is found as allowed. A name missing from the table gets the same
    // refusal as one entered with false; the false entries record that a function has been judged.
    std::string wanted = lower(name);
    auto it = std::find_if(kFunctions.begin(), kFunctions.end(), [&](const auto& f) { return f.name == wanted; });
    return it != kFunctions.end() && it->allowed;
}

}  // namespace

bool authorize(int action, const char* first, const char* second, const char* database) {
    switch (action) {
        // For these actions the schema is in `database`, while `first` holds the table or index
        // name. Temporary tables and indexes have action codes of their own, which aren't listed
        // and so are refused.
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_DELETE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_INSERT:
        case SQLITE_REINDEX: return is(database, "main");
        case SQLITE_UPDATE: return main_or_temp_master(first, database);
        // count(*) reads a table without naming a column or a schema.
        case SQLITE_READ: return (is(second, "") && !database) || main_or_temp_master(first, database);
        // Here SQLite puts the schema name in the first argument and the table in the second, so
        // `database` isn't the one to test.
        case SQLITE_ALTER_TABLE: return is(first, "main");
        case SQLITE_PRAGMA: {
            std::string pragma = lower(first);
            return pragma == "table_info" || pragma == "index_list";
        }
        // The function's name comes in the second argument; the first is unused for this action.
        case SQLITE_FUNCTION: return function_allowed(second);
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE: return true;
        // Attaching, transactions, savepoints, views, triggers and virtual tables end here, and so
        // does an action code that a newer SQLite adds.
        default: return false;
    }
}

std::span<const JudgedFunction> judged_functions() { return kFunctions; }

}  // namespace tavo::db
