#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "config/record.hpp"
#include "database/dump/rows.hpp"
#include "database/dump_ddl/plan.hpp"
#include "database/sqlite/connection.hpp"

// Loading an SQL dump of the MySQL dialect into a database: a first pass
// checks and plans every statement, a second runs them in one transaction.
namespace tavo::db {

// What the first pass leaves for the second.
struct DumpScan {
    norv_net::files::Fd file;
    std::vector<std::string> digests;
    std::uint64_t skipped = 0;
    DumpPlan plan;
};

enum class DumpKind { empty, session, accepted, refused };

// What a statement of a dump is, by its first four words.
DumpKind dump_kind(std::string_view statement);

// The first pass over `name` in `folder`: opened without following a link,
// a regular file only.
DbResult<DumpScan> prepare_dump(const std::filesystem::path& folder, const std::string& name,
                                const std::atomic<bool>& cancel);

// The second pass, inside one transaction that commits only when the dump
// read the same as in the first pass, its rows point at rows that are there
// and no table it replaced went empty. Gives the number of statements run.
// `database` names the file in log lines.
DbResult<std::uint64_t> import_dump(DumpScan& scan, Connection& connection, const Settings& settings,
                                    const std::atomic<bool>& cancel, std::string_view database);

DbResult<void> check_foreign_keys(Connection& connection);
// The notes on tables that lost rows; a table that lost all of them fails.
DbResult<std::vector<std::string>> compare_row_counts(Connection& connection, const dump::RowCounts& before);

}  // namespace tavo::db
