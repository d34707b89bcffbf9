#pragma once

// The console's `db` command: checks the form and the names, takes the
// database's maintenance hold where the job changes it, and queues the job on
// the worker that owns the database (on all four with no name).

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "database/service/service.hpp"

namespace tavo::console {

inline constexpr std::size_t kMaintenanceInFlight = 4;

// The reply to "db {rest}".
std::string db_line(const db::DbHandle& database, const norv_net::Clock& clock, std::string_view rest);

}  // namespace tavo::console
