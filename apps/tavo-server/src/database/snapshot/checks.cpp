/*
 * Vets a database file by its path and asks short questions of an open one. looks_like_database
 * passes through check_no_sidecars before it opens anything. The queries share first_row, which
 * steps once and hands back the statement still on its row, so a caller reads columns before
 * letting it go. No state is kept between calls.
 */
#include "database/snapshot/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "database/sqlite/files.hpp"

namespace tavo::db {

namespace {

constexpr std::array<const char*, 3> kSidecars = {"-wal", "-shm", "-journal"};

// A statement without parameters stepped once: its row, or none.
DbResult<std::optional<Statement>> first_row(sqlite3* db, std::string_view sql) {
    auto statement = prepare_one(db, sql);
    if (!statement) return Err{std::move(statement).error()};
    if (sqlite3_bind_parameter_count(statement->get()) != 0) return Err{"statement takes no parameters"};
    int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE) return std::optional<Statement>();
    if (rc != SQLITE_ROW) return Err{failure_of(failure(db, rc))};
    return std::optional<Statement>(std::move(*statement));
}

}  // namespace

DbResult<void> check_no_sidecars(const std::filesystem::path& path) {
    if (auto checked = check_reparse(path); !checked) return Err{std::move(checked).error()};
    for (const char* suffix : kSidecars) {
        // The suffix goes after the whole name, as SQLite does it: "a.db" gives "a.db-wal".
        std::filesystem::path sidecar = path.string() + suffix;
        if (auto checked = check_reparse(sidecar); !checked) return Err{std::move(checked).error()};
        struct stat st;
        if (::lstat(sidecar.c_str(), &st) == 0) return Err{"snapshot has sidecar"};
        // Only ENOENT proves absence; a failure such as EACCES must not pass for a missing
        // sidecar.
        if (errno != ENOENT) return Err{storage_error(errno)};
    }
    return {};
}

bool looks_like_database(const std::filesystem::path& path) {
    if (!check_no_sidecars(path)) return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then turns down.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    std::array<char, 16> header{};
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 512 &&
                 ::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
    ::close(fd);
    // The literal has 15 characters, so comparing 16 bytes includes its closing NUL, which is part
    // of SQLite's header.
    return whole && std::memcmp(header.data(), "SQLite format 3", 16) == 0;
}

DbResult<Connection> open_file(const std::filesystem::path& path, int flags) {
    std::string file = path.string();
    // c_str() would end at an embedded NUL and open a different, shorter path.
    if (file.find('\0') != std::string::npos) return Err{"database storage unavailable"};
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes the handle before rc is looked at, since SQLite can return one even when opening
    // fails.
    Connection connection(raw);
    if (rc != SQLITE_OK) return Err{failure_of(failure(raw, rc))};
    return connection;
}

DbResult<std::int64_t> file_size(sqlite3* db) {
    auto row = first_row(db, "SELECT page_count * page_size FROM pragma_page_count(),pragma_page_size()");
    if (!row) return Err{std::move(row).error()};
    if (!*row) return Err{"database size unavailable"};
    return static_cast<std::int64_t>(sqlite3_column_int64((*row)->get(), 0));
}

DbResult<std::optional<std::string>> foreign_key_check(sqlite3* db) {
    auto row = first_row(db, "PRAGMA foreign_key_check");
    if (!row) return Err{std::move(row).error()};
    if (!*row) return std::optional<std::string>();
    const unsigned char* table = sqlite3_column_text((*row)->get(), 0);
    // A null name becomes an empty string, so the violation is still reported as one.
    return std::optional<std::string>(table ? reinterpret_cast<const char*>(table) : "");
}

DbResult<bool> probe_schema(sqlite3* db) {
    auto row = first_row(db, "SELECT 1 FROM sqlite_schema LIMIT 1");
    if (!row) return Err{std::move(row).error()};
    return row->has_value();
}

bool is_wal(std::string_view journal_mode) {
    return journal_mode.size() == 3 && norv_net::text::lower_ascii(journal_mode) == "wal";
}

}  // namespace tavo::db
