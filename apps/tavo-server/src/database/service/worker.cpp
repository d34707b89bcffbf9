/*
 * Executes the jobs of one worker thread, one at a time, so requests for the same database run in
 * queue order. A script request goes through serve to answer, which borrows a connection from the
 * cache or opens one, runs the statements and keeps the connection only if it is left clean of a
 * transaction. Imports run on their own threads and touch the gates but not the WorkerState;
 * collect_imports later joins them on the worker thread and records their outcome there. Ending
 * the loop waits for all imports and closes the cached connections.
 */
#include "database/service/worker.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "database/sqlite/execute.hpp"

namespace tavo::db {

namespace {

using Clock = std::chrono::steady_clock;

bool reads_only(const DbRequest& request) {
    return std::all_of(request.statements.begin(), request.statements.end(), [](const DbStatement& s) {
        return s.kind == DbKind::scalar || s.kind == DbKind::all || s.kind == DbKind::one;
    });
}

// A failed request may have left its transaction open: nothing of it stays.
void close_after_failure(Connection connection) {
    // The progress handler and authorizer go first, so that neither can interrupt or deny the
    // ROLLBACK. Autocommit is 0 while a transaction is open; the connection itself closes when
    // this parameter is dropped.
    sqlite3_progress_handler(connection.handle(), 0, nullptr, nullptr);
    connection.set_authorizer(false);
    if (!sqlite3_get_autocommit(connection.handle())) (void)exec(connection, "ROLLBACK");
}

// g++ 12 takes the failure that `open` may give back, once its text is moved out, for a delete of memory that
// was never allocated (-Wfree-nonheap-object, a known false positive of that release).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
DbResult<DbAnswer> answer(WorkerState& state, const DbRequest& request) {
    const std::string& database = request.database;
    // An import holds the maintenance gate, so scripts can't have asked for
    // its database; waiting for it would stall every database of this worker.
    if (state.imports.contains(database)) return Err{database + " is under maintenance; retry when finished"};
    if (state.quarantined.contains(database)) return Err{"database quarantined until restart"};
    const Settings& settings = *state.settings;
    // Only plain reads expire; writes and transactions run however late they are. With wait_ms at
    // 500, a read that waited 500 ms still runs and one that waited 501 ms is refused.
    if (!request.transaction && reads_only(request)) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request.enqueued).count();
        if (waited > 0 && static_cast<std::uint64_t>(waited) > settings.wait_ms) return Err{"read queue expired"};
    }

    // The connection leaves the cache while in use, so after a failure there is no entry to
    // remove.
    std::optional<Connection> connection = state.cache.take(database);
    if (!connection) {
        // Room is made before opening, so a full cache of eight drops to seven and the new
        // connection brings it back to eight at most.
        state.cache.make_room();
        auto opened = open(state.base, settings, database);
        if (!opened) return Err{std::move(opened).error()};
        connection.emplace(std::move(*opened));
    }
    auto result = run_request(*connection, settings, request);
    // Only a connection with no open transaction may be reused; otherwise the next request would
    // run inside this one's transaction.
    if (result && sqlite3_get_autocommit(connection->handle()))
        state.cache.put(database, std::move(*connection), Clock::now());
    else
        close_after_failure(std::move(*connection));
    return result;
}
#pragma GCC diagnostic pop

void serve(WorkerState& state, QueuedRequest queued) {
    // Reaping first lets a database whose import has just ended be used again, and makes a
    // quarantine from that import known before answer checks for it.
    collect_imports(state, false);
    const DbRequest& request = queued.request;
    auto result = answer(state, request);
    if (!result) {
        // The quarantine is recorded before the reply goes out, so whoever reacts to the failure
        // already finds the database closed off.
        if (result.error().quarantines()) {
            print_line("database " + request.database +
                       ": quarantined until restart. Nothing deleted. Preserve the file and journal; verify "
                       "storage, then restart the server");
            state.quarantine(request.database);
        }
        print_line("database " + request.resource + ": " + result.error().text);
    }
    queued.reply.set_value(std::move(result));
    // Lowered after the reply, so a request stops being pending only once its answer is set. Its
    // permit and writer units go back later still, when `queued` is destroyed.
    state.pending->fetch_sub(1);
}

// What a running import prints while it runs.
void watch_import(const std::string& database, std::future<void> ended, Clock::time_point began) {
    // The wait is both the 3 s timer and the stop signal: setting `ended` wakes it at once, so the
    // join in import_thread is not held up for a full interval.
    while (ended.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
        print_line("db " + database + " import still running: " + std::to_string(seconds) + "s");
    }
}

DbResult<void> import_thread(const std::string& database, const std::function<DbResult<void>()>& import,
                             DbGates& gates) {
    std::promise<void> ended;
    std::thread watchdog(watch_import, database, ended.get_future(), Clock::now());
    DbResult<void> result;
    try {
        result = import();
    } catch (...) {
        // After an exception nobody knows whether the import committed, so it is reported as an
        // uncertain commit and not as a plain failure.
        result = Err{DbFailure{FailureKind::commit_unknown, "database commit uncertain: import worker stopped"}};
    }
    // Must come before the join, or the watchdog would go on reporting and never end.
    ended.set_value();
    watchdog.join();
    if (!result) {
        // Only the shared gates are told here, because the worker's own set belongs to another
        // thread; collect_imports fills that one in.
        if (result.error().quarantines()) gates.quarantine(database);
        print_line("db import " + database + ": " + result.error().text);
    }
    return result;
}

}  // namespace

std::optional<Connection> ConnectionCache::take(const std::string& database) {
    auto entry = entries_.find(database);
    if (entry == entries_.end()) return std::nullopt;
    Connection connection = std::move(entry->second.connection);
    entries_.erase(entry);
    return connection;
}

void ConnectionCache::put(const std::string& database, Connection connection, Instant used) {
    // An older connection stored under the same name is replaced.
    entries_.insert_or_assign(database, Entry{std::move(connection), used});
}

void ConnectionCache::make_room() {
    if (entries_.size() < kCapacity) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
    entries_.erase(oldest);
}

void ConnectionCache::close(const std::string& database) { entries_.erase(database); }
void ConnectionCache::clear() { entries_.clear(); }

void WorkerState::quarantine(const std::string& database) {
    gates->quarantine(database);
    quarantined.insert(database);
}

void run_worker(JobQueue& queue, WorkerState& state) {
    while (auto job = queue.pop()) {
        if (auto* request = std::get_if<QueuedRequest>(&*job)) {
            serve(state, std::move(*request));
        } else if (auto* maintenance = std::get_if<MaintenanceJob>(&*job)) {
            (*maintenance)(state);
        } else {
            // Imports are joined and connections closed before the acknowledgement, so whoever
            // receives it knows that this worker no longer uses its files.
            collect_imports(state, true);
            state.cache.clear();
            std::get<Shutdown>(*job).ack.set_value();
            return;
        }
    }
    // The queue was closed without a Shutdown: the same cleanup, with nobody to answer.
    collect_imports(state, true);
    state.cache.clear();
}

bool start_import(WorkerState& state, const std::string& database, std::function<DbResult<void>()> import) {
    // The task lives on in the future's shared state until it is reaped: what
    // the import holds (its database's maintenance hold) goes when it ends.
    std::packaged_task<DbResult<void>()> task([database, import = std::move(import), gates = state.gates]() mutable {
        auto result = import_thread(database, import, *gates);
        import = nullptr;
        return result;
    });
    RunningImport running{{}, task.get_future()};
    try {
        running.thread = std::thread(std::move(task));
    } catch (const std::system_error&) {
        // Nothing has been recorded in the state yet, so a failed start leaves no entry behind.
        return false;
    }
    // The database must have no import still recorded here: assigning over a joinable std::thread
    // ends the process.
    state.imports.insert_or_assign(database, std::move(running));
    return true;
}

void collect_imports(WorkerState& state, bool all, const std::string* waited) {
    for (auto it = state.imports.begin(); it != state.imports.end();) {
        RunningImport& running = it->second;
        // The zero wait only polls, so imports still running are skipped. With `all` or a matching
        // `waited`, the join below blocks until the import ends.
        bool take = all || (waited && it->first == *waited) ||
                    running.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (!take) {
            ++it;
            continue;
        }
        running.thread.join();
        DbResult<void> result = running.result.get();
        if (!result && result.error().quarantines()) {
            // Copied to the worker's own set, which answer consults without taking the gates'
            // lock.
            state.quarantined.insert(it->first);
            if (result.error().kind == FailureKind::commit_unknown)
                print_line("db " + it->first + ": reconcile before reopening");
        }
        it = state.imports.erase(it);
    }
}

}  // namespace tavo::db
