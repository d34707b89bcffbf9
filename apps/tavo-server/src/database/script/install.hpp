#pragma once

#include "base/result.hpp"
#include "database/script/resource_db.hpp"
#include "script/host.hpp"

namespace tavo::db {

// Fills the `db` table of a resource being built: `NULL`, the fourteen
// functions over one shared state, and the await functions of "db-await".
// A resource that may not have a database still gets the table; its calls
// answer why. Fails when the database is under maintenance (the resource
// then does not start) or the host can't take the table.
Result<ResourceDb> install_api(const ServiceLinks& service, script::ScriptHost& host);

}  // namespace tavo::db
