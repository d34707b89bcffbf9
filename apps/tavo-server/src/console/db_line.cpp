/*
 * Turns the text after `db` into a maintenance request and queues it on database workers,
 * answering with one line of text. The words are checked for form first, then the name becomes a
 * database file, then the gate and the ticket are taken, and a copy of the request goes into each
 * job pushed. Failures come back as the reply itself. A queued job's outcome isn't waited for.
 */
#include "console/db_line.hpp"

#include <optional>
#include <vector>

#include "base/text.hpp"
#include "console/command_table.hpp"
#include "database/owner/jobs.hpp"
#include "database/owner/names.hpp"
#include "database/sqlite/files.hpp"

namespace tavo::console {

namespace {

constexpr std::string_view kUsage =
    "db list | backup [name] | export <name> | restore <name> <snapshot.db> | import <resource> <dump.sql>";

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        text = norv_net::text::trim_white_space(text);
        if (text.empty()) return out;
        Line line = split(text);
        out.push_back(line.word);
        text = line.rest;
    }
}

// A file word: "{stem}{extension}" with a valid stem.
bool valid_file_word(std::string_view word, std::string_view extension) {
    // The word must be longer than the extension, so ".db" alone is refused before its stem is
    // looked at; "a.db" leaves the stem "a" for valid_name.
    return word.size() > extension.size() && word.ends_with(extension) &&
           db::valid_name(word.substr(0, word.size() - extension.size()));
}

bool valid_form(const std::vector<std::string_view>& w) {
    if (w.empty()) return false;
    std::string_view command = w[0];
    if (command == "list") return w.size() == 1;
    if (command == "backup") return w.size() <= 2;
    if (command == "export") return w.size() == 2;
    if (command == "restore") return w.size() == 3 && valid_file_word(w[2], ".db");
    if (command == "import") return w.size() == 3 && db::valid_name(w[1]) && valid_file_word(w[2], ".sql");
    return false;
}

norv_net::Result<std::string> database_file(const Settings& settings, std::string_view name) {
    // A "group." name is tried as a file stem first: "group.x" becomes "group.x.db". If that isn't
    // a database file, the name is looked up in the settings like any other.
    if (name.starts_with("group.")) {
        std::string file = std::string(name) + ".db";
        if (db::is_database_file(file)) return file;
    }
    return db::file_name(settings, name);
}

}  // namespace

std::string db_line(const db::DbHandle& database, const norv_net::Clock& clock, std::string_view rest) {
    std::vector<std::string_view> w = words(rest);
    if (!valid_form(w)) return std::string(kUsage);
    db::MaintenanceRequest request;
    request.command = std::string(w[0]);
    if (w.size() == 3) request.argument = std::string(w[2]);
    if (w.size() >= 2) {
        auto file = database_file(*database.settings, w[1]);
        if (!file) return std::move(file).error();
        request.target = std::move(*file);
    }
    if (request.command == "restore" || request.command == "import") {
        // Held before queueing, and shared by the request's copies, so the hold lasts until the
        // last copy is gone. A later return in this function drops it too.
        auto hold = database.gates->acquire(*request.target, "");
        if (!hold) return std::move(hold).error();
        request.gate = std::make_shared<const db::GateGuard>(std::move(*hold));
    }
    request.ticket = db::take_unit(database.jobs, kMaintenanceInFlight);
    if (!request.ticket) return "database maintenance busy";
    request.cancel = database.closing;

    auto send = [&](std::size_t worker) {
        db::MaintenanceJob job = [request, worker, &clock](db::WorkerState& state) {
            db::run_maintenance_job(request, worker, state, clock);
        };
        return database.workers[worker]->push(std::move(job));
    };
    bool sent = true;
    if (request.target) {
        sent = send(db::worker_of(*request.target));
    } else {
        // The send stands left of `&&`, so an earlier failure doesn't keep the remaining workers
        // from getting their job.
        for (std::size_t worker = 0; worker < database.workers.size(); ++worker) sent = send(worker) && sent;
    }
    if (!sent) return "maintenance worker unavailable";
    return "database job queued; see server log";
}

}  // namespace tavo::console
