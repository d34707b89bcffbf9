/*
 * Runs the database service's threads and routes script requests to them. submit takes a request's
 * counter units and queues it on the worker picked by hashing its database name, and run_worker
 * answers it there through the promise queued with it. Beside the four workers, a low-priority
 * thread makes daily snapshots, claiming each database at the gates first. The threads share the
 * queues, flags and counters by shared pointer and don't refer to the Database object, so a
 * detached one can outlive it. An orderly stop is close, then drain_confirmed on its future, then
 * the destructor.
 */
#include "database/service.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <limits>
#include <system_error>
#include <utility>

namespace tavo::db {

namespace {

// Sorts and temporary tables live in memory: four workers must not be able to
// take the process's memory between them.
constexpr sqlite3_int64 kHeapLimit = 256ll << 20;

// Every kind but scalar, all and one counts as a write, so a new kind is a write until it is
// listed here.
bool writes_data(const DbRequest& request) {
    for (const DbStatement& s : request.statements)
        if (s.kind != DbKind::scalar && s.kind != DbKind::all && s.kind != DbKind::one) return true;
    return false;
}

void daily_thread(DailyQueue& queue, const std::filesystem::path& base, const DailyJobs& jobs, DbGates& gates,
                  const std::atomic<bool>& closing) {
    pthread_setname_np(pthread_self(), "db-daily");
    // On Linux this lowers just the calling thread, to 19, the weakest priority.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) != 0)
        print_line("db: could not lower backup priority");
    for (;;) {
        bool timed_out = false;
        auto ack = queue.pop(std::chrono::seconds(60), &timed_out);
        if (ack) {
            ack->set_value();
            return;
        }
        // Neither an item nor a timeout: the queue was closed, so there is nobody to acknowledge.
        if (!timed_out) return;
        if (!closing) daily_pass(jobs, base, gates, closing);
    }
}

// Waits for one acknowledgement; false when the thread ended without it.
template <class Q, class Item>
bool acknowledged(Q& queue, Item item, std::future<void> ack) {
    if (!queue.push(std::move(item))) return false;
    try {
        // A thread that drops the item unanswered destroys its promise, which makes get throw
        // rather than wait for ever.
        ack.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

void shutdown_thread(std::shared_ptr<DailyQueue> daily, std::array<std::shared_ptr<JobQueue>, 4> workers,
                     std::shared_ptr<std::atomic<bool>> confirmed, std::promise<void> done) {
    if (daily) {
        std::promise<void> ack;
        auto acked = ack.get_future();
        (void)acknowledged(*daily, std::move(ack), std::move(acked));
    }
    for (auto& worker : workers) {
        std::promise<void> ack;
        auto acked = ack.get_future();
        if (!acknowledged(*worker, DbJob{Shutdown{std::move(ack)}}, std::move(acked))) return;
    }
    *confirmed = true;
    // Answered only after the flag is set: a caller that wakes on this and destroys the Database
    // must find the drain confirmed, or busy threads are detached instead of joined.
    done.set_value();
}

}  // namespace

std::shared_ptr<const void> take_unit(const Counter& counter, std::uint64_t cap) {
    std::uint64_t now = counter->load();
    // A failed exchange reloads `now`, so the cap is tested again. With a cap of 128, a count of
    // 127 becomes 128 and the next caller gets null.
    do {
        if (now >= cap) return nullptr;
    } while (!counter->compare_exchange_weak(now, now + 1));
    // The pointer is only a token. Its deleter holds a copy of the counter, which keeps it alive
    // until the unit is back.
    return std::shared_ptr<const void>(counter.get(), [counter](const void*) { counter->fetch_sub(1); });
}

bool drain_confirmed(std::future<void>& done, std::chrono::steady_clock::duration limit) {
    if (done.wait_for(limit) != std::future_status::ready) return false;
    try {
        // A broken promise also makes the future ready, so only get can tell it from an answer.
        // get uses the future up: after a ready result it can't be passed here again.
        done.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

std::size_t worker_of(std::string_view database) {
    std::uint32_t h = 0;
    // Unsigned arithmetic wraps long names modulo 2^32. For "ab" this is 97 * 31 + 98 = 3105, and
    // 3105 % 4 picks worker 1.
    for (unsigned char byte : database) h = h * 31 + byte;
    return h % Database::kWorkers;
}

void daily_pass(const DailyJobs& jobs, const std::filesystem::path& base, DbGates& gates,
                const std::atomic<bool>& closing) {
    auto candidates = jobs.candidates(base, closing);
    if (!candidates) {
        print_line("db automatic backup: " + candidates.error());
        return;
    }
    for (const std::string& database : *candidates) {
        if (closing) return;
        auto cancel = gates.claim_daily(database, closing);
        if (!cancel) continue;
        if (auto made = jobs.snapshot(database, **cancel); !made)
            print_line("db daily " + database + ": " + made.error());
        // Needed after a failure too: claim_daily refuses every database while a snapshot is
        // recorded as current.
        gates.clear_current();
    }
}

Database::Database(std::filesystem::path base, Settings settings, DailyJobs daily)
    : settings_(std::make_shared<const Settings>(std::move(settings))) {
    // The limit holds for SQLite in the whole process, so it is set before a worker can open a
    // connection; 256 << 20 is 268435456 bytes.
    sqlite3_hard_heap_limit64(kHeapLimit);
    auto finish = [](Thread& t, auto body) {
        t.thread = std::thread([ended = t.ended, body = std::move(body)]() mutable {
            body();
            *ended = true;
        });
    };
    if (settings_->enabled && settings_->daily_backup && !base.empty() && daily.candidates && daily.snapshot) {
        daily_ = std::make_shared<DailyQueue>();
        Thread t;
        try {
            finish(t, [queue = daily_, base, jobs = std::move(daily), gates = gates_, closing = closing_] {
                daily_thread(*queue, base, jobs, *gates, *closing);
                queue->discard();
            });
            threads_.push_back(std::move(t));
        } catch (const std::system_error& e) {
            print_line(std::string("db automatic backup unavailable: ") + e.what());
            // With no queue, close and the destructor pass over the daily thread, and the service
            // runs on its workers alone.
            daily_.reset();
        }
    }
    try {
        for (std::size_t i = 0; i < kWorkers; ++i) {
            workers_[i] = std::make_shared<JobQueue>();
            Thread t;
            finish(t, [queue = workers_[i], state = WorkerState{base, settings_, gates_, pending_, {}, {}, {}}]() mutable {
                // A fault ends only this worker: what it had queued is dropped, so
                // every waiting answer and acknowledgement sees it gone.
                try {
                    run_worker(*queue, state);
                } catch (...) {
                }
                queue->discard();
            });
            threads_.push_back(std::move(t));
        }
    } catch (...) {
        // No destructor runs for a constructor that throws, and destroying a joinable std::thread
        // ends the process, so the threads already started are stopped and joined here.
        if (daily_) daily_->close();
        for (auto& worker : workers_)
            if (worker) worker->close();
        for (Thread& t : threads_) t.thread.join();
        throw;
    }
}

Database::~Database() {
    *closing_ = true;
    gates_->cancel_current();
    if (daily_) daily_->close();
    for (auto& worker : workers_)
        if (worker) worker->close();
    // After a confirmed drain every thread is past its last job. One still
    // busy is not waited for: a stop must not hang on a queue of slow requests.
    for (Thread& t : threads_) {
        if (!t.thread.joinable()) continue;
        if (*confirmed_ || *t.ended)
            t.thread.join();
        else
            t.thread.detach();
    }
}

DbHandle Database::handle() const {
    return {workers_, settings_, closing_, gates_, std::make_shared<std::atomic<std::uint64_t>>(0)};
}

void Database::close(std::promise<void> done) {
    *closing_ = true;
    // Must follow the closing flag: claim_daily reads that flag under the gates' lock, so a
    // snapshot was either claimed earlier and is cancelled here, or is refused.
    gates_->cancel_current();
    std::thread(shutdown_thread, daily_, workers_, confirmed_, std::move(done)).detach();
}

Result<std::future<DbResult<DbAnswer>>> Database::submit(DbRequest request) {
    if (*closing_) return Err{"database requires a started resource"};
    QueuedRequest queued{std::move(request), {}, take_unit(queued_, kQueued), nullptr};
    if (!queued.permit) return Err{"database queue full"};
    // The cap is out of reach: this counts unfinished writes without limiting them.
    if (writes_data(queued.request)) queued.writer = take_unit(writes_, std::numeric_limits<std::uint64_t>::max());
    auto answer = queued.reply.get_future();
    JobQueue& queue = *workers_[worker_of(queued.request.database)];
    // Counted before the push, since a worker may finish the request at once and its decrement
    // would wrap a count of 0.
    pending_->fetch_add(1);
    if (!queue.push(std::move(queued))) {
        pending_->fetch_sub(1);
        return Err{"database worker stopped"};
    }
    return answer;
}

Counter Database::in_flight(const std::string& resource) {
    std::lock_guard guard(quotas_lock_);
    // The map holds weak references, so it keeps no counter alive; sweeping on each call stops it
    // growing with names no longer in use.
    std::erase_if(quotas_, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = quotas_.find(resource); it != quotas_.end()) return it->second.lock();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    quotas_.emplace(resource, counter);
    return counter;
}

}  // namespace tavo::db
