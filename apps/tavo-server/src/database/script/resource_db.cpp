/*
 * Runs the resource's side of requests after they were accepted. Deliveries take finished answers
 * from the front of the waiting list and pass them to the kept callbacks, draining sends requests
 * held during start to the worker, and a reset ends the resource's use of its database. All three
 * work on the CallState that the script functions also hold.
 */
#include "database/script/resource_db.hpp"

#include <utility>

#include "database/script/answer.hpp"

namespace tavo::db {

namespace {

// Bounds one pass, so a resource with many finished answers leaves the rest for a later pass.
constexpr int kAnswersPerPass = 8;

DbResult<DbAnswer> take_answer(std::future<DbResult<DbAnswer>>& reply) {
    try {
        return reply.get();
    } catch (const std::future_error&) {
        // The request was dropped unanswered: its worker ended, or a send failed.
        return Err{DbFailure("database worker gone")};
    }
}

}  // namespace

ServiceLinks links_of(Database& database) {
    // The lambda below keeps a reference to `database`, which must therefore outlive the returned
    // links.
    DbHandle handle = database.handle();
    return {handle.settings,
            handle.closing,
            database.queued(),
            database.writes(),
            database.pending(),
            database.gates(),
            handle.workers,
            [&database](const std::string& resource) { return database.in_flight(resource); }};
}

Result<void> ResourceDb::deliver(script::ScriptHost& host, std::chrono::steady_clock::time_point deadline) {
    for (int delivered = 0; state_ && delivered < kAnswersPerPass; ++delivered) {
        if (state_->answers.empty() || std::chrono::steady_clock::now() >= deadline) break;
        // Later answers wait for the first, even when they are in.
        PendingCall& head = state_->answers.front();
        if (head.reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        DbResult<DbAnswer> result = take_answer(head.reply);
        // Moved out and popped before the callback is involved, because `head` points into a list
        // that new calls append to.
        PendingCall call = std::move(head);
        state_->answers.pop_front();
        // Gives up this share of the units before the answer is handed on, so a finished request
        // needn't count against the next one.
        call.ticket.reset();
        script::DbDelivery delivery;
        if (result)
            delivery.push = [&](lua_State* L) { answer_to_lua(L, *result, call.mysql); };
        else
            delivery.error = result.error().text;
        delivery.shape = call.mysql;
        delivery.false_on_failure = call.transaction;
        if (auto done = script::bind_db_answer(host, call.callback.ref(), delivery); !done) return done;
    }
    return {};
}

void ResourceDb::drain() {
    if (!state_ || !state_->held) return;
    // Emptied first, so later calls go straight to the worker; the loop keeps the order of the
    // calls.
    std::vector<QueuedRequest> held = std::move(*state_->held);
    state_->held.reset();
    // A request whose push fails is dropped with its promise, and its callback later gets
    // "database worker gone".
    for (QueuedRequest& request : held)
        if (!state_->worker->push(std::move(request))) state_->pending->fetch_sub(1);
}

void ResourceDb::reset() {
    if (!state_) return;
    // Calls made from now on are refused, as scripts may still hold the functions.
    state_->started = false;
    if (state_->held) {
        // Held requests were counted when accepted but never reached the worker, so their count is
        // taken back here.
        state_->pending->fetch_sub(state_->held->size());
        state_->held.reset();
    }
    state_->answers.clear();
    gate_.reset();
}

}  // namespace tavo::db
