/*
 * Makes checked copies of a live database and holds the copy and check steps they are built from.
 * snapshot reserves a partial file, fills it through write_partial and copy_database, reopens it
 * with open_snapshot, and publishes it only when all of that succeeded. Until then the final name
 * is untouched, and PartialFile removes the partial one on early returns. The caller's cancel flag
 * is read between copy steps, during the integrity check and before publishing.
 */
#include "database/snapshot/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "database/service/gates.hpp"
#include "database/snapshot/checks.hpp"
#include "database/sqlite/files.hpp"

namespace tavo::db {

namespace fs = std::filesystem;

namespace {

// The text of a step wrapped in its own words; the kind goes with the text,
// so a wrapped "database corrupt" quarantines nothing.
DbFailure wrapped(std::string_view prefix, const DbFailure& error) { return DbFailure(std::string(prefix) + error.text); }

// So that the folder entry of a published copy survives a power loss.
void sync_folder(const fs::path& folder) {
    // Runs after publishing, so a failure here is ignored: the copy already stands under its final
    // name.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Removes the partial file when it was not moved into place.
struct PartialFile {
    fs::path path;
    bool kept = false;
    ~PartialFile() {
        if (!kept) (void)::unlink(path.c_str());
    }
};

// Expects the partial file to exist, since the flags lack SQLITE_OPEN_CREATE.
DbResult<void> write_partial(const SnapshotContext& context, sqlite3* source, const fs::path& partial) {
    auto opened = open_file(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    if (!opened) return Err{std::move(opened).error()};
    Connection connection = std::move(*opened);
    if (auto full = exec(connection, "PRAGMA synchronous=FULL"); !full) return full;
    if (auto copied = copy_database(source, connection.handle(), context.cancel); !copied)
        return Err{wrapped("backup copy failed: ", copied.error())};
    // Comes after the copy, because the copied pages bring the source's WAL mode with them in the
    // header. In DELETE mode the result is a single file, which check_no_sidecars demands on
    // reopening.
    if (auto mode = exec(connection, "PRAGMA journal_mode=DELETE"); !mode) return mode;
    // Closed explicitly so that an error from closing reaches the caller before the file is
    // checked.
    return connection.close();
}

}  // namespace

std::string decimal(FileNumber n) {
    std::string digits;
    // The loop runs at least once, so 0 gives "0". For 120 it collects "021", which the reverse
    // puts right.
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

DbResult<FileNumber> wall_nanoseconds(const norv_net::Clock& clock) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
    // A negative count cast to the unsigned FileNumber would turn into a huge number.
    if (since < 0) return Err{"clock error"};
    return static_cast<FileNumber>(since);
}

DbResult<void> snapshot(const SnapshotContext& context, sqlite3* source, std::string_view name) {
    fs::path final_path = context.folder / std::string(name);
    auto now = wall_nanoseconds(context.clock);
    if (!now) return Err{std::move(now).error()};
    fs::path partial_path = context.folder / ("partial-" + decimal(*now) + "-" + std::string(name));
    for (const fs::path& path : {partial_path, final_path})
        if (auto clean = check_no_sidecars(path); !clean) return clean;

    // O_EXCL makes a name that is already taken an error instead of reusing the file. The
    // descriptor only reserves the name; SQLite opens the path itself.
    int fd = ::open(partial_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Err{storage_error(errno)};
    ::close(fd);
    // Set up only after the exclusive create succeeded, so the destructor cannot unlink a file
    // that someone else made.
    PartialFile partial{partial_path};

    if (auto written = write_partial(context, source, partial_path); !written) return written;
    // The checked connection lives only as long as this if statement, so it is gone before the
    // file is moved.
    if (auto checked = open_snapshot(partial_path, context.file_bytes, context.cancel); !checked)
        return Err{wrapped("new snapshot check: ", checked.error())};
    if (auto cancelled = check_cancel(context.cancel); !cancelled) return Err{std::move(cancelled).error()};
    auto published = publish_file(partial_path, final_path);
    if (!published) return Err{storage_error(published.error())};
    // When publish_file answers false, kept stays false and the destructor unlinks the partial
    // path.
    partial.kept = *published;
    sync_folder(context.folder);
    print_result("db snapshot " + context.folder.filename().string() + "/" + std::string(name));
    return {};
}

DbResult<void> copy_database(sqlite3* source, sqlite3* destination, const std::atomic<bool>& cancel) {
    // SQLite records a refused start on the destination handle, which is why the error is read
    // from there.
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup)
        return Err{wrapped("backup refused: ", failure_of(failure(destination, sqlite3_errcode(destination))))};
    while (!cancel) {
        // SQLITE_OK means pages remain. A database of 200 pages takes four steps, 64 + 64 + 64 +
        // 8, and the last returns SQLITE_DONE.
        int rc = sqlite3_backup_step(backup, 64);
        if (rc == SQLITE_OK) continue;
        sqlite3_backup_finish(backup);
        if (rc == SQLITE_DONE) return {};
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return Err{"backup busy"};
        return Err{failure_of({rc, sqlite3_errstr(rc)})};
    }
    // Finishing before SQLITE_DONE rolls back the destination's open write transaction.
    sqlite3_backup_finish(backup);
    return Err{"maintenance cancelled"};
}

DbResult<Connection> open_snapshot(const fs::path& path, std::uint64_t limit, const std::atomic<bool>& cancel) {
    if (auto clean = check_no_sidecars(path); !clean) return Err{std::move(clean).error()};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Err{storage_error(errno)};
    if (!S_ISREG(st.st_mode) || st.st_size < 512 || static_cast<std::uint64_t>(st.st_size) > limit)
        return Err{"snapshot size"};
    auto opened = open_file(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
    if (!opened) return opened;
    if (auto hardened = harden(opened->handle()); !hardened) return Err{std::move(hardened).error()};
    // BEGIN takes no lock yet; the integrity check's first read does. The transaction stays open
    // on the returned connection, so later reads see the same content that was checked.
    if (auto begun = exec(*opened, "PRAGMA trusted_schema=OFF; BEGIN"); !begun) return Err{std::move(begun).error()};
    if (auto checked = integrity_check(opened->handle(), cancel); !checked) return Err{std::move(checked).error()};
    return opened;
}

DbResult<void> integrity_check(sqlite3* db, const std::atomic<bool>& cancel) {
    if (auto cancelled = check_cancel(cancel); !cancelled) return Err{std::move(cancelled).error()};
    auto interrupt = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; };
    // Called about every 256 virtual machine instructions; a nonzero answer makes the running step
    // fail as interrupted.
    sqlite3_progress_handler(db, 256, interrupt, const_cast<std::atomic<bool>*>(&cancel));
    // The lambda gives its many returns one way out, so the handler is removed on each and keeps
    // no pointer to the caller's flag.
    auto result = [&]() -> DbResult<void> {
        auto statement = prepare_one(db, "PRAGMA integrity_check(1)");
        if (!statement) return Err{std::move(statement).error()};
        int rc = sqlite3_step(statement->get());
        if (rc == SQLITE_ROW) {
            const unsigned char* first = sqlite3_column_text(statement->get(), 0);
            if (!first || std::string_view(reinterpret_cast<const char*>(first)) != "ok")
                return Err{"integrity check failed"};
            return {};
        }
        // Tested before rc is translated, so an interrupted step reads as a cancellation and not
        // as a database error.
        if (cancel) return Err{"maintenance cancelled"};
        if (rc == SQLITE_DONE) return Err{"integrity check failed"};
        return Err{failure_of(failure(db, rc))};
    }();
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!result) return result;
    if (auto cancelled = check_cancel(cancel); !cancelled) return Err{std::move(cancelled).error()};
    auto violation = foreign_key_check(db);
    if (!violation) return Err{std::move(violation).error()};
    if (*violation) return Err{"integrity check failed"};
    return {};
}

DbFailure restore_failure_text(const DbFailure& copy_error) {
    const std::string& text = copy_error.text;
    // Matches the exact texts that copy_database returns; rewording one there without changing it
    // here would turn a harmless failure into commit_unknown.
    if (text == "backup busy" || text == "maintenance cancelled" || text.starts_with("backup refused:"))
        return DbFailure(text);
    return DbFailure(FailureKind::commit_unknown, "database commit: restore not confirmed; preimage retained");
}

}  // namespace tavo::db
