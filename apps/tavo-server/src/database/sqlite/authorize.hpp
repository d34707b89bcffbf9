#pragma once

#include <span>
#include <string_view>

namespace tavo::db {

// Whether script SQL may do an action, given SQLite's authorizer arguments
// (the action code, its two names and the schema it works on; each may be
// null). Keeps scripts inside their own main database: no attached or
// temporary objects, no views or triggers, no transactions of their own, no
// pragmas but table_info and index_list, and only the SQL functions judged safe.
bool authorize(int action, const char* first, const char* second, const char* database);

// An SQL function this build's SQLite can offer, and whether scripts may call it.
struct JudgedFunction {
    std::string_view name;
    bool allowed;
};
// Every function judged, allowed or not; a function not in it is refused.
std::span<const JudgedFunction> judged_functions();

}  // namespace tavo::db
