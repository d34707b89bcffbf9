#pragma once

#include <memory>

#include "database/request.hpp"
#include "database/script/resource_db.hpp"

struct lua_State;

namespace tavo::db {

// What sets one of the fourteen db functions apart from the others.
struct CallKind {
    // "run" for the statements of a transaction.
    DbKind kind = DbKind::run;
    bool mysql = false;
    bool transaction = false;
};

// A resource may have this many requests waiting, whatever `open` says.
inline constexpr std::uint64_t kResourceRequests = 64;

// Pushes the raw script function behind a db function: (sql, params,
// callback) or (sql, callback). It never waits: an accepted request goes to
// the worker (or the held list) and its callback to the back of the waiting
// list; a refusal is handed to the callback before it returns. Only bad
// arguments and a missing callback raise. May raise a memory error.
void push_call(lua_State* L, std::shared_ptr<CallState> state, CallKind kind);

}  // namespace tavo::db
