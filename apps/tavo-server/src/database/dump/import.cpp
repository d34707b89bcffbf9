/*
 * Loads an SQL dump into a database in two readings of the same open file. prepare_dump checks
 * each statement and builds a plan of the definitions, without touching a database. import_dump
 * then runs the accepted statements in one transaction, folding them by that plan, and commits
 * only if the file's digests, the foreign keys and the row counts agree. The DumpScan carries the
 * file, the plan and the digests from one to the other, so prepare_dump must have succeeded first.
 */
#include "database/dump/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "base/text.hpp"
#include "database/dump/reader.hpp"
#include "database/dump/splitter.hpp"
#include "database/sqlite/apply.hpp"

namespace tavo::db {

namespace {

constexpr std::string_view kRefused = "unsupported import; use tables, literal rows and ordinary keys";
constexpr std::uint64_t kTranslatedBytes = 33'554'432;
constexpr int kLengthLimit = 16'777'216;
// SQLite calls the progress handler about once per this many steps of its virtual machine. A
// smaller number notices a stop sooner but costs more calls.
constexpr int kProgressSteps = 1000;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The first four words, split at white space only, each cut to 32 characters, in upper case.
std::vector<std::string> first_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (words.size() < 4) {
        while (at < text.size() && is_space(text[at]))
            ++at;
        if (at == text.size()) break;
        std::size_t end = at;
        while (end < text.size() && !is_space(text[end]))
            ++end;
        // The cut keeps a long literal from being copied just to name the statement: "insert into
        // t values(...)" gives INSERT, INTO, T and the first 32 characters of the rest.
        words.push_back(translate::ascii_upper(text.substr(at, std::min<std::size_t>(end - at, 32))));
        at = end;
    }
    return words;
}

// Without `exact` the wanted words need only come first. With it nothing may follow, so COMMIT
// matches alone but "COMMIT WORK" doesn't. At most four words are kept, so an exact match works
// for patterns of up to three.
bool words_are(const std::vector<std::string>& words, std::initializer_list<std::string_view> wanted, bool exact) {
    if (words.size() < wanted.size() || (exact && words.size() != wanted.size())) return false;
    std::size_t i = 0;
    for (std::string_view word : wanted)
        if (words[i++] != word) return false;
    return true;
}

struct Pass {
    std::vector<std::string> digests;
    std::uint64_t comments = 0;
};

// One reading of the whole dump, each statement handed to `sink`.
DbResult<Pass> split_dump(int fd, const std::atomic<bool>& cancel, const dump::Splitter::Sink& sink) {
    // Both passes share one descriptor, and the first leaves its position at the end, so each
    // reading starts by going back.
    if (::lseek(fd, 0, SEEK_SET) != 0) return Err{"cannot rewind dump"};
    dump::DumpReader reader(fd, cancel);
    dump::Splitter splitter;
    while (true) {
        auto chunk = reader.read();
        if (!chunk) return Err{"read failed, stop or size limit"};
        // An empty chunk is the end of the file. The splitter must still be finished, since a last
        // statement may be waiting in it.
        if (chunk->empty()) break;
        if (auto fed = splitter.feed(*chunk, sink); !fed) return Err{std::move(fed).error()};
    }
    if (auto done = splitter.finish(sink); !done) return Err{std::move(done).error()};
    return Pass{reader.digests(), splitter.comments()};
}

// What a statement is; a refused one or one that is not UTF-8 stops the pass.
DbResult<DumpKind> checked_kind(std::uint64_t line, std::string_view statement) {
    if (!norv_net::text::is_utf8(statement)) return Err{dump_error(line, statement, DbFailure("expected UTF-8"))};
    DumpKind kind = dump_kind(statement);
    if (kind == DumpKind::refused) return Err{dump_error(line, statement, DbFailure(std::string(kRefused)))};
    return kind;
}

// The first pass's look at one statement: its kind, and the plan of an accepted one.
DbResult<DumpKind> check_dump_statement(std::uint64_t line, std::string_view statement, DumpPlan& plan) {
    auto kind = checked_kind(line, statement);
    // Session statements and empty ones add nothing to the plan; only accepted statements can
    // change what the second pass does.
    if (kind && *kind == DumpKind::accepted)
        if (auto planned = dump_ddl::plan_statement(plan, statement, line); !planned)
            return Err{dump_error(line, statement, DbFailure(planned.error()))};
    return kind;
}

// The second pass's state.
struct ImportContext {
    const Settings& settings;
    Connection& connection;
    const DumpPlan& plan;
    const std::atomic<bool>& cancel;
    std::string_view database;
    std::uint64_t ran = 0;
    // Where a refused commit is blamed: the last statement that ran.
    DbFailure blame;
};

DbResult<void> run_dump_statement(std::uint64_t line, std::string_view statement, ImportContext& context) {
    // Judged again because the text is read anew from the file, which may have changed since the
    // first pass.
    auto kind = checked_kind(line, statement);
    if (!kind) return Err{std::move(kind).error()};
    if (*kind != DumpKind::accepted) return {};
    if (context.cancel) return Err{"maintenance cancelled"};
    auto folded = dump_ddl::fold_statement(context.plan, statement);
    if (!folded) return Err{dump_error(line, statement, DbFailure(folded.error()))};
    // The plan has left nothing to run for this statement, so it isn't counted in `ran` either.
    if (!*folded) return {};
    if (folded->value().size() > dump::kStatementBytes)
        return Err{dump_error(line, statement, DbFailure("merged definition exceeds 8 MiB"))};
    // The budget is made anew for each statement. The count is in effect unlimited, and the bytes
    // allow 32 MiB of SQL, four times the 8 MiB a statement may have.
    TranslationBudget budget{std::numeric_limits<std::uint64_t>::max(), kTranslatedBytes};
    DbStatement run{DbKind::run, std::move(**folded), {}, true};
    auto answer = apply_translated(context.connection, context.settings, run, false, budget, context.database,
                                   &context.plan);
    if (!answer) {
        DbFailure failed = std::move(answer).error();
        // The reason goes after the Part's advice, so that the host sees what to change.
        if (!failed.text.starts_with("database "))
            failed = DbFailure("check SQL, constraints and supported MySQL syntax: " + failed.text);
        return Err{dump_error(line, statement, failed)};
    }
    ++context.ran;
    // Made ready now, while the line and the statement are at hand; at commit time they are gone.
    context.blame = dump_error(line, statement, DbFailure("commit refused; check constraints"));
    return {};
}

// Keeps the second pass's switches only while it runs; what is not committed is rolled back.
struct ImportScope {
    Connection& connection;
    // Runs on every way out of import_dump after BEGIN. The authorizer and the progress handler go
    // first, so that neither can stop the ROLLBACK. After a successful COMMIT SQLite is back in
    // autocommit mode and no rollback is tried.
    ~ImportScope() {
        connection.set_authorizer(false);
        sqlite3_progress_handler(connection.handle(), 0, nullptr, nullptr);
        if (!sqlite3_get_autocommit(connection.handle())) (void)exec(connection, "ROLLBACK");
    }
};

// A result other than zero makes SQLite interrupt the running statement, so a stop is noticed
// inside a long one and not just between statements.
int stop_when_cancelled(void* cancel) { return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0; }

std::string column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? strip_controls(reinterpret_cast<const char*>(text), 240) : "";
}

}  // namespace

DumpKind dump_kind(std::string_view statement) {
    const std::vector<std::string> words = first_words(statement);
    if (words.empty()) return DumpKind::empty;
    // Session statements are skipped and counted, not run: the import has its own transaction, and
    // a COMMIT from the dump would end it early.
    if (words_are(words, {"COMMIT"}, true) || words_are(words, {"SET"}, false) || words_are(words, {"USE"}, false) ||
        words_are(words, {"LOCK", "TABLES"}, false) || words_are(words, {"UNLOCK", "TABLES"}, false) ||
        words_are(words, {"START", "TRANSACTION"}, true) || words_are(words, {"CREATE", "DATABASE"}, false))
        return DumpKind::session;
    // The DROP must say IF EXISTS: "DROP TABLE t" matches nothing here and is refused. So is
    // "CREATE TABLE`t`", because without white space its second word is "TABLE`T`".
    if (words_are(words, {"INSERT"}, false) || words_are(words, {"REPLACE"}, false) ||
        words_are(words, {"CREATE", "TABLE"}, false) || words_are(words, {"CREATE", "INDEX"}, false) ||
        words_are(words, {"CREATE", "UNIQUE", "INDEX"}, false) ||
        words_are(words, {"DROP", "TABLE", "IF", "EXISTS"}, false) || words_are(words, {"ALTER", "TABLE"}, false))
        return DumpKind::accepted;
    return DumpKind::refused;
}

DbResult<DumpScan> prepare_dump(const std::filesystem::path& folder, const std::string& name,
                                const std::atomic<bool>& cancel) {
    constexpr std::string_view kRegular = "use a regular file up to 256 MiB";
    norv_net::files::Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) return Err{"dump missing"};
    struct stat st;
    // Symbolic links aren't followed, so a link counts as no regular file. The size is checked
    // here, before a byte is read.
    if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{"dump missing"};
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > dump::kDumpBytes)
        return Err{std::string(kRegular)};
    // Not waited on should a pipe take the name's place meanwhile.
    norv_net::files::Fd file(
        ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return Err{"cannot open dump"};
    // Checked again on the open file, because the name may have come to mean something else since
    // the first look.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err{std::string(kRegular)};

    DumpScan scan;
    std::uint64_t sessions = 0;
    auto pass = split_dump(file.get(), cancel, [&](std::uint64_t line, std::string_view statement) -> DbResult<void> {
        auto kind = check_dump_statement(line, statement, scan.plan);
        if (!kind) return Err{std::move(kind).error()};
        if (*kind == DumpKind::session) ++sessions;
        return {};
    });
    if (!pass) return Err{std::move(pass).error()};
    // Asked after the whole pass, when the plan has seen every statement.
    if (auto unmade = dump_ddl::unmade_drop(scan.plan); !unmade) return Err{DbFailure(unmade.error())};
    scan.skipped = pass->comments + sessions;
    scan.digests = std::move(pass->digests);
    // The open file is handed on, not its name, so replacing the name between the passes doesn't
    // change what the second one reads.
    scan.file = std::move(file);
    print_line("db import: skipped " + std::to_string(scan.skipped) + " comments and session directives");
    return scan;
}

DbResult<void> check_foreign_keys(Connection& connection) {
    auto statement = prepare_one(connection.handle(), "PRAGMA foreign_key_check");
    if (!statement) return Err{std::move(statement).error()};
    // One step is enough: a first row is already a broken reference, and no row at all means that
    // none is broken. Column 0 names the table holding the row, column 2 the table it points to.
    int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_ROW)
        return Err{"rows in " + column_text(statement->get(), 0) + " would point at nothing in " +
                   column_text(statement->get(), 2) + "; export both tables together"};
    if (rc != SQLITE_DONE) return Err{failure_of(failure(connection.handle(), rc))};
    return {};
}

DbResult<std::vector<std::string>> compare_row_counts(Connection& connection, const dump::RowCounts& before) {
    std::vector<std::string> names;
    for (const auto& [name, rows] : before)
        names.push_back(name);
    auto after = dump::table_rows(connection, names);
    if (!after) return Err{std::move(after).error()};
    std::vector<std::string> notes;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto& [name, rows] = before[i];
        const std::int64_t now = (*after)[i].second;
        // A table going from 10 rows to 0 stops the import, from 10 to 7 gives a note, and from 5
        // to 9 or from 0 to 0 says nothing.
        if (rows > 0 && now == 0)
            return Err{name + " has " + std::to_string(rows) +
                       " rows now and the file has none for it; is the file complete? If it is meant to be empty, "
                       "delete its rows first"};
        if (now < rows) notes.push_back(name + " goes from " + std::to_string(rows) + " rows to " + std::to_string(now));
    }
    return notes;
}

DbResult<std::uint64_t> import_dump(DumpScan& scan, Connection& connection, const Settings& settings,
                                    const std::atomic<bool>& cancel, std::string_view database) {
    if (cancel) return Err{"maintenance cancelled"};
    sqlite3* db = connection.handle();
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLengthLimit);
    if (auto begun = exec(connection, "PRAGMA foreign_keys=OFF; BEGIN IMMEDIATE"); !begun)
        return Err{std::move(begun).error()};
    ImportScope scope{connection};
    sqlite3_progress_handler(db, kProgressSteps, stop_when_cancelled,
                             const_cast<void*>(static_cast<const void*>(&cancel)));
    const std::vector<std::string> tables(scan.plan.touched.begin(), scan.plan.touched.end());
    auto before = dump::table_rows(connection, tables);
    if (!before) return Err{std::move(before).error()};

    connection.set_authorizer(true);
    ImportContext context{settings, connection, scan.plan, cancel, database, 0, DbFailure()};
    auto pass = split_dump(scan.file.get(), cancel, [&](std::uint64_t line, std::string_view statement) {
        return run_dump_statement(line, statement, context);
    });
    if (!pass) return Err{std::move(pass).error()};
    if (context.ran == 0) return Err{"empty import"};
    // The plan came from the first reading. If the second gave other bytes, the statements ran
    // against a plan that isn't theirs, and the transaction is dropped.
    if (pass->digests != scan.digests) return Err{"dump changed during import; rolled back"};
    // The checks below and the COMMIT are the import's own statements, and authorize() lets
    // through neither foreign_key_check nor a transaction statement.
    connection.set_authorizer(false);

    if (auto checked = check_foreign_keys(connection); !checked) return Err{std::move(checked).error()};
    auto notes = compare_row_counts(connection, *before);
    if (!notes) return Err{std::move(notes).error()};
    for (const std::string& note : *notes)
        print_line("db import: " + note);
    // Taken away before the last look at `cancel`, so a stop that comes later can't interrupt the
    // COMMIT midway.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (cancel) return Err{"maintenance cancelled"};

    int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return context.ran;
    SqliteFailure failed = failure(db, rc);
    // The commit failed, yet no transaction is open any more, so whether the rows were kept can't
    // be told from here. If one is still open, the scope rolls it back and the failure below is
    // definite.
    if (sqlite3_get_autocommit(db))
        return Err{DbFailure(FailureKind::commit_unknown, "database commit outcome unknown; reconcile before retry")};
    DbFailure text = failure_of(failed);
    // Corruption keeps its own kind and text, with the last statement added. Other refusals are
    // reported as that statement's.
    if (text.text.starts_with("database corrupt:"))
        return Err{DbFailure(FailureKind::corrupt, text.text + "; " + context.blame.text)};
    return Err{context.blame};
}

}  // namespace tavo::db
