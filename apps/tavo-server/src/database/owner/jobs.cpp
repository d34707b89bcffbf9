/*
 * Carries out maintenance on SQLite database files: listing, snapshots, restore, import and the
 * daily snapshot with its retention. Console jobs enter through run_maintenance_job and the daily
 * thread's through the callbacks of daily_jobs; both reach maintain, which builds a Job for
 * run_job. run_job makes its checks in a fixed order (cancellation, gate, clock, paths, file type)
 * before a connection is opened, then picks the step for the command. Restore and import save a
 * preimage of an existing database before they change it. Errors come back as DbResult; the worker
 * side prints them and may quarantine the database, the daily side passes on their text.
 */
#include "database/owner/jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "database/dump/import.hpp"
#include "database/owner/names.hpp"
#include "database/snapshot/checks.hpp"
#include "database/snapshot/snapshot.hpp"
#include "database/sqlite/files.hpp"

namespace tavo::db {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSecondsPerDay = 86400;
// Verified daily snapshots kept by the retention.
constexpr std::size_t kDailyKept = 7;

// Turns the plain error of check_reparse into the DbResult that the job steps return.
DbResult<void> checked(const fs::path& path) {
    if (auto ok = check_reparse(path); !ok) return Err{std::move(ok).error()};
    return {};
}

// The kind of entry at a path, read without following it; ENOENT is none.
DbResult<std::optional<mode_t>> entry_type(const fs::path& path) {
    // lstat reports a link as a link, even one whose target is gone, so callers can tell it from a
    // regular file. A failure other than ENOENT is an error and is not taken for a missing entry.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode);
    if (errno == ENOENT) return std::optional<mode_t>();
    return Err{storage_error(errno)};
}

// What one job on one database reads of its request and place.
struct Job {
    // The job borrows these, so it must not outlive the arguments of maintain.
    const MaintenanceRequest& request;
    const fs::path& base;
    const Settings& settings;
    const std::string& file;
    const norv_net::Clock& clock;
    // Both stay 0 until run_job reads the clock after the gate wait. One reading serves both, so
    // the file names of a job agree with its day.
    FileNumber nanoseconds = 0;
    std::uint64_t day = 0;

    // Dereferenced without a test: a request must come with its cancel flag set.
    const std::atomic<bool>& cancel() const { return *request.cancel; }
    SnapshotContext into(const fs::path& folder) const { return {folder, settings.file_bytes, cancel(), clock}; }
};

// The daily job's own connection: read-only, in a read transaction that the
// snapshot copies from, so the worker goes on writing meanwhile.
DbResult<Connection> open_for_daily(const fs::path& path) {
    // SQLite opens these files by itself beside the database, for a.db the names a.db-journal,
    // a.db-wal and a.db-shm, so their paths are checked before it gets the chance.
    for (const char* sidecar : {"-journal", "-wal", "-shm"})
        if (auto ok = checked(path.string() + sidecar); !ok) return Err{std::move(ok).error()};
    // NOFOLLOW makes SQLite itself refuse a link, should the path have changed since run_job
    // looked at it.
    auto opened = open_file(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
    if (!opened) return opened;
    if (auto hardened = harden(opened->handle()); !hardened) return Err{std::move(hardened).error()};
    // A plain BEGIN is deferred in SQLite: the view of the data is fixed by the first read after
    // it, not by the BEGIN.
    if (auto begun = exec(*opened, "PRAGMA trusted_schema=OFF; BEGIN"); !begun) return Err{std::move(begun).error()};
    if (auto probed = probe_schema(opened->handle()); !probed) return Err{std::move(probed).error()};
    auto mode = query_journal_mode(opened->handle());
    if (!mode) return Err{std::move(mode).error()};
    // Under WAL a long read does not block a writer. With a rollback journal the open read
    // transaction would hold up the worker's commits, so another mode is refused.
    if (!is_wal(*mode)) return Err{"database WAL unavailable"};
    return opened;
}

// Gathers the whole answer in one string and prints it at the end, so a failure halfway prints no
// partial list. The first line reads like "db a.db 8192 bytes; last backup: 90 seconds ago", then
// comes one indented line for each table.
DbResult<void> list(const Job& job, Connection& connection) {
    auto size = file_size(connection.handle());
    if (!size) return Err{std::move(size).error()};
    auto last = last_backup_time(job.base, job.file);
    if (!last) return Err{std::move(last).error()};
    std::string out = "db " + job.file + " " + std::to_string(*size) +
                      " bytes; last backup: " + last_backup_text(*last, job.clock.wall_now());
    auto statement = prepare_one(connection.handle(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    if (!statement) return Err{std::move(statement).error()};
    int rc;
    while ((rc = sqlite3_step(statement->get())) == SQLITE_ROW) {
        // The pointer is valid until the next step, so the text is copied into out at once.
        // Control characters are dropped to keep a table name on its own line.
        const unsigned char* name = sqlite3_column_text(statement->get(), 0);
        out += "\n  ";
        out += name ? strip_controls(reinterpret_cast<const char*>(name), 240) : "";
    }
    // The loop also ends on an error; SQLITE_DONE alone means that the table names are complete.
    if (rc != SQLITE_DONE) return Err{failure_of(failure(connection.handle(), rc))};
    print_result(out);
    return {};
}

// The order protects the live database: a snapshot that cannot be opened ends the job before
// anything is written, and the preimage must exist before the copy overwrites the data.
DbResult<void> restore(const Job& job, const fs::path& folder, Connection& live) {
    auto source = open_snapshot(folder / job.request.argument, job.settings.file_bytes, job.cancel());
    if (!source) return Err{DbFailure("invalid snapshot: " + source.error().text)};
    if (auto before = snapshot(job.into(folder), live.handle(), before_name(job.nanoseconds)); !before) return before;
    if (auto copied = copy_database(source->handle(), live.handle(), job.cancel()); !copied)
        return Err{restore_failure_text(copied.error())};
    // By now the old content is gone from the live file, so a failed check is reported as
    // commit_unknown and not as an ordinary failure. The way back is the preimage made above.
    if (auto verified = integrity_check(live.handle(), job.cancel()); !verified)
        return Err{DbFailure(FailureKind::commit_unknown, "database commit: restored file check failed; preimage retained")};
    print_result("db " + job.file + " restored");
    return {};
}

// Keeps the newest verified daily snapshots up to today, and every file that
// does not look like a database, for the host to look at.
DbResult<void> keep_recent_days(const Job& job, const fs::path& folder) {
    auto names = folder_entry_names(folder);
    if (!names) return Err{std::move(names).error()};
    // Days later than today are left out by daily_numbers, so such files are neither counted nor
    // removed.
    std::vector<std::uint64_t> days = daily_numbers(*names, job.day);
    // Newest first, so that the count below uses up the kept places on the latest days.
    std::sort(days.begin(), days.end(), std::greater<>());
    std::size_t verified = 0;
    for (std::uint64_t day : days) {
        if (auto cancelled = check_cancel(job.cancel()); !cancelled) return Err{std::move(cancelled).error()};
        fs::path path = folder / day_name(day);
        if (!looks_like_database(path)) {
            print_line("db " + job.file + ": keeping unverified daily snapshot " + std::to_string(day) +
                       " for inspection");
            continue;
        }
        // With good snapshots for days 1 to 10, days 10 to 4 take the counts 1 to 7 and stay, and
        // 3, 2 and 1 go on to the unlink. A file skipped above takes no place: were day 9
        // unverified, day 3 would stay too.
        if (++verified <= kDailyKept) continue;
        // A failure here ends the retention with this snapshot and the older ones still in place.
        if (auto clean = check_no_sidecars(path); !clean) return clean;
        if (auto cancelled = check_cancel(job.cancel()); !cancelled) return Err{std::move(cancelled).error()};
        if (::unlink(path.c_str()) != 0) return Err{storage_error(errno)};
    }
    return {};
}

// An entry of any type under today's name counts as done, which makes a second run on the same day
// harmless. The retention then does not run either: old days are removed only after a new snapshot
// has been made.
DbResult<void> daily(const Job& job, const fs::path& folder, Connection& reader) {
    auto existing = entry_type(folder / day_name(job.day));
    if (!existing) return Err{std::move(existing).error()};
    if (*existing) return {};
    if (auto made = snapshot(job.into(folder), reader.handle(), day_name(job.day)); !made) return made;
    (void)exec(reader, "ROLLBACK");
    // The read transaction is ended first, since an open one keeps SQLite from reusing the WAL
    // while the old files are looked through.
    return keep_recent_days(job, folder);
}

// The folder a job writes into, made with its parents.
DbResult<fs::path> job_folder(const Job& job) {
    // Preimages and daily snapshots go to backups along with manual ones. The database's file name
    // becomes a folder name, as in backups/a.db/.
    fs::path parent = job.base / (job.request.command == "export" ? "export" : "backups");
    fs::path folder = parent / job.file;
    for (const fs::path& path : {parent, folder})
        if (auto ok = checked(path); !ok) return Err{std::move(ok).error()};
    std::error_code ec;
    // The return value is false for a folder that already exists, so success is judged by ec
    // alone.
    fs::create_directories(folder, ec);
    if (ec) return Err{storage_error(ec.value())};
    return folder;
}

// The dump is read and planned before anything changes; a database that was
// there keeps its preimage.
DbResult<void> load_dump(const Job& job, bool existed) {
    // A dump that prepare_dump refuses ends the job before the database is even opened.
    fs::path folder = job.base / "import";
    for (const fs::path& path : {folder, folder / job.request.argument})
        if (auto ok = checked(path); !ok) return ok;
    auto scan = prepare_dump(folder, job.request.argument, job.cancel());
    if (!scan) return Err{std::move(scan).error()};
    auto connection = open(job.base, job.settings, job.file);
    if (!connection) return Err{std::move(connection).error()};
    // The flag comes from run_job's look at the path before the open above. A database that was
    // not there has no content to preserve.
    if (existed) {
        auto into = job_folder(job);
        if (!into) return Err{std::move(into).error()};
        if (auto before = snapshot(job.into(*into), connection->handle(), before_name(job.nanoseconds)); !before)
            return before;
    }
    // The last point at which a cancelled job leaves the content as it was; import_dump gets the
    // same flag for its own work.
    if (auto cancelled = check_cancel(job.cancel()); !cancelled) return Err{std::move(cancelled).error()};
    auto count = import_dump(*scan, *connection, job.settings, job.cancel(), job.file);
    if (!count) return Err{std::move(count).error()};
    print_result("db " + job.file + " imported " + std::to_string(*count) + " statements");
    return {};
}

DbResult<void> run_job(Job& job) {
    const std::string& command = job.request.command;
    if (auto cancelled = check_cancel(job.cancel()); !cancelled) return Err{std::move(cancelled).error()};
    // Jobs without a gate skip the wait. It comes before the clock is read, so a long wait does
    // not give the snapshot an old time or yesterday's day number.
    if (job.request.gate)
        if (auto waited = job.request.gate->gates().wait_current(job.file, job.cancel()); !waited)
            return Err{std::move(waited).error()};
    if (auto ok = checked(job.base); !ok) return ok;
    auto now = wall_nanoseconds(job.clock);
    if (!now) return Err{std::move(now).error()};
    job.nanoseconds = *now;
    // Whole days since the epoch, in UTC: 1,700,000,000 seconds divided by 86400 gives 19675, so
    // the daily file is day-19675.db.
    job.day = static_cast<std::uint64_t>(*now / 1'000'000'000 / kSecondsPerDay);

    fs::path folder = job.base / "db";
    fs::path path = folder / job.file;
    for (const fs::path& p : {folder, path})
        if (auto ok = checked(p); !ok) return ok;
    auto type = entry_type(path);
    if (!type) return Err{std::move(type).error()};
    // Import alone may start without a database file.
    if (!*type && command != "import") return Err{"database missing"};
    // Anything but a regular file: a folder, a link, or a pipe that would hang the worker.
    if (*type && !S_ISREG(**type)) return Err{"not a regular file"};
    // Import leaves before the shared open below because it has to read its dump first.
    if (command == "import") return load_dump(job, type->has_value());

    auto connection = command == "daily" ? open_for_daily(path) : open(job.base, job.settings, job.file);
    if (!connection) return Err{std::move(connection).error()};
    // Handled before job_folder, so that listing creates no backup folder.
    if (command == "list") return list(job, *connection);
    auto into = job_folder(job);
    if (!into) return Err{std::move(into).error()};
    // Both commands write the same kind of file; job_folder has already chosen between the two
    // places.
    if (command == "backup" || command == "export")
        return snapshot(job.into(*into), connection->handle(), manual_name(job.nanoseconds));
    if (command == "restore") {
        // The argument is joined to the folder path. A name that passes is a known kind, a dash,
        // digits and ".db", so it has no slash that could lead elsewhere.
        if (!is_published_backup(job.request.argument)) return Err{"not a published backup"};
        return restore(job, *into, *connection);
    }
    if (command == "daily") return daily(job, *into, *connection);
    return Err{"unknown maintenance command"};
}

}  // namespace

DbResult<void> maintain(const MaintenanceRequest& request, const fs::path& base, const Settings& settings,
                        const std::string& file, const norv_net::Clock& clock) {
    Job job{request, base, settings, file, clock};
    return run_job(job);
}

// Works through the databases one by one: a failure is printed and the next one still gets its
// turn. Must run on the worker that owns the state, since it closes cached connections and changes
// the import and quarantine records.
void run_maintenance_job(const MaintenanceRequest& request, std::size_t worker, WorkerState& state,
                         const norv_net::Clock& clock) {
    const fs::path& base = state.base;
    if (auto ok = check_reparse(base); !ok) {
        print_line("db list: " + ok.error());
        return;
    }
    std::vector<std::string> names;
    if (request.target) {
        names.push_back(*request.target);
    } else {
        auto type = entry_type(base / "db");
        if (!type) {
            print_line("db list: " + type.error().text);
            return;
        }
        // Without a db folder the list of names stays empty, which is not an error.
        if (*type) {
            auto listed = folder_entry_names(base / "db");
            if (!listed) {
                print_line("db list: " + listed.error());
                return;
            }
            names = worker_database_files(*listed, worker);
        }
    }
    const std::string& command = request.command;
    for (const std::string& name : names) {
        if (*request.cancel) break;
        // Comes before the two lookups below because it is given the state that they read.
        collect_imports(state, false, request.gate ? &name : nullptr);
        if (state.imports.contains(name)) {
            print_line("db " + name + ": import still running; retry later");
            continue;
        }
        if (state.quarantined.contains(name)) {
            print_line("db " + name + " quarantined");
            continue;
        }
        // The job opens its own connection, so the worker's cached one for this database is given
        // up first.
        state.cache.close(name);
        if (command == "import") {
            // The import outlives this call, so the request, path, settings pointer and name are
            // copied in. The copied request also keeps the gate and the ticket held while the
            // import exists. The clock is held by reference and must outlive the import.
            auto import = [request, base, settings = state.settings, name, &clock]() {
                return maintain(request, base, *settings, name, clock);
            };
            if (!start_import(state, name, std::move(import))) print_line("db " + name + ": cannot start import");
            // One request starts at most one import, and the closing "finished" line is not
            // printed for it.
            return;
        }
        auto done = maintain(request, base, *state.settings, name, clock);
        if (!done) {
            // The kind of the failure decides; once quarantined, the database is skipped by later
            // jobs through the test above.
            if (done.error().quarantines()) state.quarantine(name);
            print_line("db " + command + " " + name + ": " + done.error().text);
        }
    }
    if (command != "daily") print_result("db " + command + " worker " + std::to_string(worker) + " finished");
}

Result<std::vector<std::string>> daily_candidates(const fs::path& base, const std::atomic<bool>& cancel,
                                                  const norv_net::Clock& clock) {
    fs::path folder = base / "db";
    for (const fs::path& path : {base, folder})
        if (auto ok = check_reparse(path); !ok) return Err{std::move(ok).error()};
    auto type = entry_type(folder);
    if (!type) return Err{type.error().text};
    // No db folder means no databases yet, hence an empty list and no error.
    if (!*type) return std::vector<std::string>();
    auto now = wall_nanoseconds(clock);
    if (!now) return Err{"clock"};
    // The same division as in run_job, so both build the same file name for a day. Should midnight
    // pass in between, the daily job looks again under its own day.
    std::uint64_t today = static_cast<std::uint64_t>(*now / 1'000'000'000 / kSecondsPerDay);
    auto names = folder_entry_names(folder);
    if (!names) return Err{std::move(names).error()};
    fs::path backups = base / "backups";
    std::vector<std::string> kept;
    for (const std::string& name : *names) {
        if (cancel) return Err{"maintenance cancelled"};
        if (!is_database_file(name)) continue;
        // A bad backups folder concerns all databases and ends the search, while a bad folder of
        // one database, tested next, drops just that one.
        if (auto ok = check_reparse(backups); !ok) return Err{std::move(ok).error()};
        if (auto ok = check_reparse(backups / name); !ok) {
            print_line("db " + name + ": " + ok.error());
            continue;
        }
        // A missing backup folder also gives ENOENT, so a database that was never backed up
        // becomes a candidate.
        auto today_file = entry_type(backups / name / day_name(today));
        if (!today_file) {
            print_line("db " + name + ": backup metadata unavailable");
            continue;
        }
        if (!*today_file) kept.push_back(name);
    }
    return kept;
}

DailyJobs daily_jobs(fs::path base, Settings settings, const norv_net::Clock& clock) {
    DailyJobs jobs;
    jobs.candidates = [&clock](const fs::path& base, const std::atomic<bool>& closing) {
        return daily_candidates(base, closing, clock);
    };
    // Copies of the callback share this one constant record instead of copying the settings.
    auto shared = std::make_shared<const Settings>(std::move(settings));
    jobs.snapshot = [base = std::move(base), shared, &clock](const std::string& database,
                                                            const std::atomic<bool>& cancel) -> Result<void> {
        // The claim's flag lives as long as the pass that holds it.
        std::shared_ptr<const std::atomic<bool>> flag(&cancel, [](const std::atomic<bool>*) {});
        // The null gate makes run_job skip its wait, and the daily job has no console ticket to
        // hold.
        MaintenanceRequest request{"daily", "", database, flag, nullptr, nullptr};
        auto made = maintain(request, base, *shared, database, clock);
        // The callback's result carries plain text, so the kind of failure ends here.
        if (!made) return Err{std::move(made).error().text};
        return {};
    };
    return jobs;
}

}  // namespace tavo::db
