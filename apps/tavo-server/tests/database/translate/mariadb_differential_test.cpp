// Statement sequences of the kinds game-mode resources send, run on a real
// MariaDB server and through the translation on SQLite, their answers compared
// row by row. The server is the test's own: an ordinary process with its files
// in a temporary folder, a socket and no network.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/record.hpp"
#include "database/sqlite/apply.hpp"
#include "database/sqlite/connection.hpp"
#include "database/translate/mysql.hpp"
#include "temp_dir.hpp"

// Handed to posix_spawnp so that the children get this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace tavo::translate {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A status of -1 covers whatever is not a normal exit: no pipe, no process started, or a child
// ended by a signal. Callers take 0 alone as success.
struct Ran {
    int status = -1;
    std::string out;
};

// Runs a program to its end, its standard output and error together.
Ran run(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps the two original pipe ends out of the child. The copies that dup2 makes
    // as descriptors 1 and 2 do not inherit the flag and stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    // A program that tries to read its input gets end of file at once instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call. The cast is needed because argv is
    // declared as non-const char*, though spawning does not write to the strings.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The p variant looks the program up
    // on PATH.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Ran ran;
    // read reports the end only when no write end is left open, which is why the parent has closed
    // its own before this loop. Reading before waiting also matters: a child that writes more than
    // the pipe holds would block, and a wait placed first would never return.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) ran.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // With no child started there is nothing to wait for, and waitpid with a pid of -1 would
    // collect some other child, such as the running server.
    if (spawned != 0) return ran;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Keeps empty parts, so columns hold their place: "a", tab, tab, "b" gives three parts. An empty
// text gives one empty part, and a separator at the end gives an empty last part.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(at, start);
        // At the last part end is npos, so the length is a huge number, which substr cuts to what
        // is left.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// command is built into the shell rather than a program of its own, so it has to go through sh.
bool on_path(const std::string& program) { return run({"sh", "-c", "command -v " + program}).status == 0; }

// Owns one server process together with the folder that holds its data, socket and log. Objects
// come from start alone, as the constructor is private, and the destructor ends the process, so
// whoever holds the pointer decides how long the server runs.
class MariaDb {
public:
    // A running server, or the reason there is none.
    static std::unique_ptr<MariaDb> start(std::string& why) {
        // All three are looked for before anything is written, so that the reason names the
        // missing program.
        for (const char* program : {"mariadbd", "mariadb-install-db", "mariadb"}) {
            if (!on_path(program)) {
                why = std::string(program) + " is not installed (tools/install-deps.sh installs mariadb-server)";
                return nullptr;
            }
        }
        // make_unique cannot reach the private constructor. As the object is owned from here on,
        // the early returns below clean up through the destructor, including a server that was
        // started but never answered.
        auto db = std::unique_ptr<MariaDb>(new MariaDb);
        const std::string data = (db->dir_.path() / "data").string();
        // --no-defaults has to come first among the options to be accepted. It keeps the machine's
        // own MariaDB configuration out of the test.
        std::vector<std::string> install = {"mariadb-install-db", "--no-defaults", "--datadir=" + data,
                                            "--auth-root-authentication-method=socket", "--skip-test-db"};
        // mariadbd refuses to run as root unless told so by name. The installer gets the same
        // user, so that the files it makes belong to the account that serves them.
        if (::geteuid() == 0) install.push_back("--user=root");
        if (auto ran = run(install); ran.status != 0) {
            why = "mariadb-install-db failed: " + ran.out;
            return nullptr;
        }
        // The data folder must be the one just installed. Without networking the socket is the one
        // way in, and without grant tables client() can connect as root with no password.
        std::vector<std::string> serve = {"mariadbd",
                                          "--no-defaults",
                                          "--datadir=" + data,
                                          "--socket=" + db->socket_,
                                          "--pid-file=" + (db->dir_.path() / "pid").string(),
                                          "--log-error=" + (db->dir_.path() / "error.log").string(),
                                          "--skip-networking",
                                          "--skip-grant-tables",
                                          "--innodb-buffer-pool-size=16M"};
        // This has to happen before argv is filled: a push_back may move the strings, and the
        // pointers taken below would then dangle.
        if (::geteuid() == 0) serve.push_back("--user=root");
        std::vector<char*> argv;
        for (const auto& a : serve) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Nobody reads the server's output while it runs, so it is thrown away; its errors go to
        // the error log named above.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The pid goes straight into the object, so the destructor knows about the process from
        // the moment it exists.
        const int spawned = posix_spawnp(&db->pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            why = "mariadbd could not start";
            return nullptr;
        }
        // A started process is not yet a server that accepts connections, so a real query is tried
        // until one succeeds. 300 pauses of 100 ms make 30 s, plus the time the client runs
        // themselves take.
        for (int i = 0; i < 300; ++i) {
            if (db->client("", "SELECT 1").status == 0) return db;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why = "mariadbd did not answer within 30 s";
        return nullptr;
    }

    // The body of a destructor runs before the members are destroyed, so the wait makes sure the
    // server has gone before dir_ does. The guard matters because kill with a pid of -1 signals
    // every process the user may signal.
    ~MariaDb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Starts a new client, and so a new session, for each call: tables last from one call to the
    // next, but session variables or an open transaction would not. The options leave bare rows
    // with tabs between columns, and --raw turns off the escaping of special characters.
    Ran client(const std::string& database, const std::string& sql) const {
        std::vector<std::string> args = {"mariadb",       "--no-defaults", "--socket=" + socket_,
                                         "--user=root",   "--batch",       "--raw",
                                         "--skip-column-names", "-e",      sql};
        // Left out for the first contact and for CREATE DATABASE, when there is no database to
        // name yet.
        if (!database.empty()) args.push_back("--database=" + database);
        return run(args);
    }

    // The rows of one statement, or nullopt and the server's error in `error`.
    std::optional<Rows> query(const std::string& database, const std::string& sql, std::string& error) const {
        Ran ran = client(database, sql);
        if (ran.status != 0) {
            error = ran.out;
            return std::nullopt;
        }
        Rows rows;
        // The output ends with a newline, which leaves an empty last part to skip. As --raw
        // escapes nothing, compared values must not contain tabs or newlines. A statement that
        // returns no rows gives an empty list, which is distinct from the nullopt of an error.
        for (const auto& line : split(ran.out, '\n')) {
            if (!line.empty()) rows.push_back(split(line, '\t'));
        }
        return rows;
    }

private:
    // Members are initialized in the order they are declared, so dir_ has to stay above socket_,
    // whose path is built from it.
    MariaDb() : socket_((dir_.path() / "sock").string()) {}
    TempDir dir_;
    std::string socket_;
    // Stays -1 until a server is spawned, which tells the destructor that there is nothing to
    // stop.
    pid_t pid_ = -1;
};

// The rows of a statement on a database opened as a resource's is, with the
// script authorizer on; or nullopt and the error. A statement that reads is
// compared as SQLite stores its values (the typed reads are not MySQL's
// concern); any other is applied as a resource's statement is.
std::optional<Rows> sqlite_rows(db::Connection& db, const std::string& statement, std::string& error) {
    auto translation = mysql_statement(statement, kStatementBytes);
    if (!translation) {
        error = translation.error();
        return std::nullopt;
    }
    const std::vector<std::string>& statements = translation->statements;
    // The first translated statement is compiled but not stepped, so asking whether it has result
    // columns changes nothing. If it does not compile it counts as not reading, and the apply path
    // below reports the error. Finalizing a null probe is harmless.
    sqlite3_stmt* probe = nullptr;
    const bool reads = sqlite3_prepare_v2(db.handle(), statements[0].c_str(), -1, &probe, nullptr) == SQLITE_OK &&
                       probe && sqlite3_column_count(probe) > 0;
    sqlite3_finalize(probe);
    if (!reads) {
        // Made anew on each call, so one statement's use does not count against the next.
        TranslationBudget budget{1000, 1 << 20};
        // This takes the MySQL text as it came, not the translated list from above.
        auto applied =
            db::apply_translated(db, Settings{}, DbStatement{DbKind::run, statement, {}, true}, false, budget, "test");
        if (!applied) {
            error = applied.error().text;
            return std::nullopt;
        }
        // An empty list means success without rows, the same as MariaDb::query gives for a write,
        // so the two sides compare equal.
        return Rows{};
    }
    Rows rows;
    for (const auto& sql : statements) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db.handle());
            return std::nullopt;
        }
        // Finalizes the statement on the error returns as well. The message is copied into error
        // before that happens.
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(raw); ++i) {
                // The type is asked for before the text, because sqlite3_column_text may convert
                // the value. Nulls are spelled as the mariadb client prints them. The text belongs
                // to SQLite until the next step, so it is copied into the row.
                row.emplace_back(sqlite3_column_type(raw, i) == SQLITE_NULL
                                     ? "NULL"
                                     : reinterpret_cast<const char*>(sqlite3_column_text(raw, i)));
            }
            rows.push_back(std::move(row));
        }
        // An error part of the way through drops the rows read so far: the answer is either whole
        // or an error.
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db.handle());
            return std::nullopt;
        }
    }
    return rows;
}

// Equal texts, or numbers equal to MySQL's four decimals of a division
// (div_precision_increment): 433.3333 against SQLite's 433.333333333333,
// and a REAL's "2.0" against "2".
bool same_value(const std::string& mysql, const std::string& sqlite) {
    if (mysql == sqlite) return true;
    char* end_a = nullptr;
    char* end_b = nullptr;
    // Both texts must be numbers to their very end. A date such as 2024-01-31 stops at the first
    // hyphen, so dates have to match as text.
    const double a = std::strtod(mysql.c_str(), &end_a);
    const double b = std::strtod(sqlite.c_str(), &end_b);
    // strtod reads nothing from an empty text and leaves the end pointer on its terminator, so
    // without these checks an empty text would pass for 0.
    if (mysql.empty() || sqlite.empty() || *end_a != '\0' || *end_b != '\0') return false;
    // The allowance grows with the value and is 0.0001 for values up to 1. For 433.3333 against
    // 433.333333333333 the gap is about 0.00003 and the limit about 0.043.
    return std::fabs(a - b) <= 1e-4 * std::max(1.0, std::fabs(a));
}

// The statements run in order on a database of the sequence's own, and later ones read what
// earlier ones wrote, so inserting or moving one can change the answers after it.
struct Sequence {
    const char* name;
    std::vector<std::string> statements;
};

// Where the two may differ, and why. A statement listed here is run on both
// but its answer is not compared; anything else that differs fails the test.
struct Expected {
    // Compared as whole text with the statements of the sequences, so a change in spelling or
    // spacing there has to be repeated here.
    const char* statement;
    const char* reason;
};

// An entry also demands that the difference be there: if both sides come to agree, the test fails
// until the entry is removed. It applies wherever its text occurs, not to one sequence.
const Expected kExpected[] = {
    {"DELETE FROM owners WHERE id = 1",
     "a FOREIGN KEY to a parent column that is not unique is left out, so that the tables keep working; MySQL "
     "still refuses to delete a parent row a child refers to"},
    {"SELECT id, grp FROM owners ORDER BY id", "follows the delete above"},
    {"SELECT owner, JSON_UNQUOTE(JSON_EXTRACT(meta, '$.fresh')) FROM items WHERE meta IS NOT NULL ORDER BY owner",
     "a JSON true or false: MySQL unquotes it to 'true', SQLite's json_extract gives 1 or 0"},
    {"SELECT CAST(fuel AS UNSIGNED), CAST(fuel AS SIGNED), ROUND(fuel), FLOOR(fuel) FROM vehicles ORDER BY plate",
     "a DOUBLE half-way value (62.5): MySQL rounds approximate numbers half to even and exact ones half away "
     "from zero; SQLite's are all doubles, rounded as exact ones"},
    {"SELECT name FROM ranks WHERE name = 'ÉLITE'",
     "collation: SQLite's NOCASE folds ASCII letters only, MySQL's general_ci all of them"},
    {"SELECT COUNT(*) FROM ranks WHERE name = 'elite  '", "collation: MySQL pads trailing spaces, SQLite does not"},
};

// Rows are compared by position, so a SELECT that can return several needs an ORDER BY. Some
// statements are meant to fail on both sides: the seat with owner 9 has no parent row, and owner 2
// cannot be deleted while a seat refers to it. Others check state left by a write: Ann's last_seen
// moves from 2024-01-31 to 2024-02-01, and lic:1's bread goes from 3 to 7 through the duplicate
// key, while lic:2's stays 1 under INSERT IGNORE and is deleted later.
const Sequence kSequences[] = {
    {"players",
     {"CREATE TABLE players (id INT AUTO_INCREMENT PRIMARY KEY, license VARCHAR(64) NOT NULL UNIQUE, name "
      "VARCHAR(32), money INT DEFAULT 0, bank BIGINT NOT NULL DEFAULT 500, joined DATETIME, last_seen DATE)",
      "INSERT INTO players (license, name, money, joined, last_seen) VALUES ('lic:1', 'Ann', 1300, '2024-01-31 "
      "10:00:00', '2024-01-31')",
      "INSERT INTO players (license, name, money, joined, last_seen) VALUES ('lic:2', 'Bob', 5, '2024-02-29 "
      "23:59:59', '2024-02-29')",
      "INSERT INTO players (license, name) VALUES ('lic:3', 'Cy')",
      "SELECT id, license, name, money, bank FROM players ORDER BY id",
      "SELECT money / 3, money DIV 1, 5 / 2, SUM(money) / COUNT(*) FROM players WHERE money > 0 GROUP BY license "
      "ORDER BY license",
      "SELECT SUM(money) / COUNT(*) FROM players",
      "SELECT name FROM players WHERE last_seen = DATE_ADD('2024-01-30', INTERVAL 1 DAY)",
      "SELECT COUNT(*) FROM players WHERE last_seen < DATE_ADD('2024-01-31', INTERVAL 1 DAY)",
      "UPDATE players SET last_seen = DATE_ADD(last_seen, INTERVAL 1 DAY) WHERE name = 'Ann'",
      "SELECT name, last_seen FROM players WHERE last_seen = '2024-02-01'",
      "SELECT DATE_ADD(joined, INTERVAL 1 MONTH), DATE_SUB(joined, INTERVAL 90 MINUTE) FROM players WHERE "
      "joined IS NOT NULL ORDER BY id",
      "SELECT DATE_ADD(last_seen, INTERVAL 1.5 HOUR), DATE_ADD(last_seen, INTERVAL 1.5 DAY) FROM players "
      "WHERE name = 'Bob'",
      "UPDATE players SET money = money + 100 WHERE license = 'lic:2'",
      "SELECT name, money FROM players WHERE money BETWEEN 100 AND 2000 ORDER BY money",
      "DELETE FROM players WHERE name = 'Cy'",
      "SELECT COUNT(*), MAX(money), MIN(bank) FROM players"}},
    {"inventories",
     {"CREATE TABLE items (owner VARCHAR(64) NOT NULL, item VARCHAR(32) NOT NULL, amount INT NOT NULL DEFAULT "
      "1, meta TEXT, PRIMARY KEY (owner, item))",
      "INSERT INTO items (owner, item, amount) VALUES ('lic:1', 'bread', 3), ('lic:1', 'water', 2), ('lic:2', "
      "'bread', 1)",
      "INSERT INTO items (owner, item, amount) VALUES ('lic:1', 'bread', 4) ON DUPLICATE KEY UPDATE amount = "
      "amount + VALUES(amount)",
      "INSERT IGNORE INTO items (owner, item, amount) VALUES ('lic:2', 'bread', 9)",
      "SELECT owner, item, amount FROM items ORDER BY owner, item",
      "SELECT owner, SUM(amount), COUNT(*) FROM items GROUP BY owner ORDER BY owner",
      "SELECT item, LENGTH(item), CHAR_LENGTH(item) FROM items WHERE owner = 'lic:1' ORDER BY item",
      "UPDATE items SET meta = '{\"fresh\":true}' WHERE item = 'bread'",
      "SELECT owner, JSON_UNQUOTE(JSON_EXTRACT(meta, '$.fresh')) FROM items WHERE meta IS NOT NULL ORDER BY "
      "owner",
      "DELETE FROM items WHERE amount < 2",
      "SELECT owner, item FROM items ORDER BY owner, item"}},
    {"vehicles",
     {"CREATE TABLE vehicles (plate VARCHAR(8) PRIMARY KEY, owner VARCHAR(64), model VARCHAR(32) NOT NULL, fuel "
      "DOUBLE DEFAULT 100, stored TINYINT(1) NOT NULL DEFAULT 1, mods TEXT)",
      "INSERT INTO vehicles (plate, owner, model, fuel) VALUES ('AB12', 'lic:1', 'sultan', 62.5), ('CD34', "
      "'lic:1', 'banshee', 7.25), ('EF56', 'lic:2', 'faggio', 100)",
      "SELECT plate, model, fuel, stored FROM vehicles ORDER BY plate",
      "SELECT CAST(fuel AS UNSIGNED), CAST(fuel AS SIGNED), ROUND(fuel), FLOOR(fuel) FROM vehicles ORDER BY plate",
      "SELECT CAST('3.7' AS SIGNED), CAST(-3.7 AS SIGNED), CAST(2.5 AS UNSIGNED)",
      "UPDATE vehicles SET stored = 0, fuel = fuel - 10 WHERE plate = 'AB12'",
      "SELECT owner, COUNT(*), AVG(fuel) FROM vehicles GROUP BY owner ORDER BY owner",
      "SELECT plate FROM vehicles WHERE stored = 1 AND fuel > 50 ORDER BY plate",
      "SELECT UPPER(model), LOWER('SULTAN'), CONCAT(plate, '-', model) FROM vehicles ORDER BY plate",
      "SELECT plate, IF(fuel < 10, 'empty', 'ok') FROM vehicles ORDER BY plate"}},
    {"bans",
     {"CREATE TABLE bans (id INT AUTO_INCREMENT PRIMARY KEY, license VARCHAR(64) NOT NULL, reason VARCHAR(255), "
      "expires DATETIME NULL, banned_by VARCHAR(32) NOT NULL DEFAULT 'console')",
      "INSERT INTO bans (license, reason, expires) VALUES ('lic:9', 'cheating', '2024-03-01 12:00:00')",
      "INSERT INTO bans (license, reason, expires, banned_by) VALUES ('lic:8', 'spam', NULL, 'ann')",
      "SELECT id, license, reason, expires, banned_by FROM bans ORDER BY id",
      "SELECT license FROM bans WHERE expires IS NULL OR expires > '2024-02-01' ORDER BY license",
      "SELECT license, DATE_ADD(expires, INTERVAL 7 DAY) FROM bans WHERE expires IS NOT NULL",
      "SELECT license, DATE_SUB(expires, INTERVAL 30 SECOND) FROM bans WHERE expires IS NOT NULL",
      "UPDATE bans SET expires = DATE_ADD(expires, INTERVAL 2 HOUR) WHERE license = 'lic:9'",
      "SELECT expires FROM bans WHERE license = 'lic:9'",
      "DELETE FROM bans WHERE license = 'lic:8'",
      "SELECT COUNT(*) FROM bans"}},
    {"foreign keys",
     {"CREATE TABLE owners (id INT PRIMARY KEY, grp INT, INDEX owners_grp (grp))",
      "CREATE TABLE parts (id INT PRIMARY KEY, owner_id INT, FOREIGN KEY (owner_id) REFERENCES owners (grp))",
      "CREATE TABLE tags (id INT PRIMARY KEY, grp INT REFERENCES owners (grp))",
      "CREATE TABLE seats (id INT PRIMARY KEY, owner_id INT, FOREIGN KEY (owner_id) REFERENCES owners (id))",
      "INSERT INTO owners (id, grp) VALUES (1, 1), (2, 1)",
      "INSERT INTO parts (id, owner_id) VALUES (1, 1)",
      "INSERT INTO tags (id, grp) VALUES (1, 1)",
      "INSERT INTO seats (id, owner_id) VALUES (1, 2)",
      "INSERT INTO seats (id, owner_id) VALUES (2, 9)",
      "DELETE FROM owners WHERE id = 2",
      "SELECT id, owner_id FROM parts",
      "SELECT id, grp FROM tags",
      "SELECT id, owner_id FROM seats",
      "DELETE FROM owners WHERE id = 1",
      "SELECT id, grp FROM owners ORDER BY id"}},
    {"insert ignore",
     {"CREATE TABLE loadouts (player VARCHAR(16) NOT NULL, slot INT NOT NULL, weapon VARCHAR(16) NOT NULL DEFAULT "
      "'fists', ammo INT NOT NULL DEFAULT 12, skin VARCHAR(16), PRIMARY KEY (player))",
      "INSERT IGNORE INTO loadouts (player, slot) VALUES ('ann', NULL)",
      "INSERT IGNORE INTO loadouts (player, slot) VALUES ('bob', 2)",
      "INSERT IGNORE INTO loadouts (player, slot) VALUES ('bob', 3)",
      "INSERT IGNORE INTO loadouts (player, slot, weapon, ammo, skin) VALUES ('cy', 1, NULL, NULL, NULL), ('dee', "
      "NULL, 'bat', 3, 'red')",
      "INSERT IGNORE INTO loadouts SET player = 'eve', slot = 4, weapon = NULL",
      "INSERT IGNORE INTO loadouts VALUES ('fay', NULL, NULL, NULL, NULL)",
      "SELECT player, slot, weapon, ammo, skin FROM loadouts ORDER BY player",
      "CREATE TABLE counters (id INT AUTO_INCREMENT PRIMARY KEY, v DOUBLE NOT NULL)",
      "INSERT IGNORE INTO counters (id, v) VALUES (NULL, NULL), (NULL, 2.5)",
      "SELECT id, v FROM counters ORDER BY id"}},
    {"collation",
     {"CREATE TABLE ranks (name VARCHAR(16) PRIMARY KEY, level INT)",
      "INSERT INTO ranks (name, level) VALUES ('elite', 3), ('rookie', 1)",
      "SELECT name FROM ranks WHERE name = 'ELITE'",
      "SELECT name FROM ranks WHERE name = 'ÉLITE'",
      "SELECT COUNT(*) FROM ranks WHERE name = 'elite  '",
      "SELECT name FROM ranks ORDER BY level DESC"}},
};

// How two answers differ, or empty when they agree.
std::string difference(const std::optional<Rows>& mysql, const std::string& mysql_error,
                       const std::optional<Rows>& sqlite, const std::string& sqlite_error) {
    if (!mysql || !sqlite) {
        // Two errors count as agreement whatever their wording, since the servers phrase them
        // differently.
        if (!mysql && !sqlite) return "";
        // One side answered and the other did not; the text shows which, with the error of the
        // side that failed.
        return "MariaDB: " + (mysql ? std::string("rows") : mysql_error) +
               "; SQLite: " + (sqlite ? std::string("rows") : sqlite_error);
    }
    // Checked before the loop, which uses one index for both lists; the column check below does
    // the same for the cells.
    if (mysql->size() != sqlite->size()) {
        return std::to_string(mysql->size()) + " rows on MariaDB, " + std::to_string(sqlite->size()) + " on SQLite";
    }
    for (std::size_t r = 0; r < mysql->size(); ++r) {
        const auto& a = (*mysql)[r];
        const auto& b = (*sqlite)[r];
        if (a.size() != b.size()) return "row " + std::to_string(r) + " has other columns";
        for (std::size_t c = 0; c < a.size(); ++c) {
            // Stops at the first cell that differs, with rows and columns counted from 0.
            if (!same_value(a[c], b[c])) {
                return "row " + std::to_string(r) + " column " + std::to_string(c) + ": MariaDB " + a[c] +
                       ", SQLite " + b[c];
            }
        }
    }
    return "";
}

// Gives a pointer into the constant table, or null when the statement must agree.
const Expected* expected_difference(const std::string& statement) {
    for (const auto& e : kExpected) {
        if (statement == e.statement) return &e;
    }
    return nullptr;
}

// One server serves the whole test, while each sequence gets a fresh MariaDB database and a fresh
// SQLite file, so no sequence sees another's tables.
TEST(MariaDbDifferential, ResourceStatementsAnswerAsOnMariaDb) {
    std::string why;
    auto server = MariaDb::start(why);
    // A machine without MariaDB fails the test rather than skipping it, and the reason says what
    // is missing.
    ASSERT_TRUE(server) << why;
    int database = 0;
    for (const auto& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        const std::string name = "seq" + std::to_string(++database);
        std::string error;
        // Sent with no database name, as this statement creates it.
        ASSERT_TRUE(server->query("", "CREATE DATABASE " + name + " CHARACTER SET utf8mb4", error)) << error;
        // Declared before the connection, so that it is destroyed after it and the database file
        // is closed before its folder goes.
        TempDir files;
        auto sqlite = db::open(files.path(), Settings{}, name + ".db");
        ASSERT_TRUE(sqlite) << sqlite.error();
        // Switched on before the first statement, so the reads and writes below run under the
        // limits a script has.
        sqlite->set_authorizer(true);
        for (const auto& statement : sequence.statements) {
            SCOPED_TRACE(statement);
            std::string mysql_error;
            // A failure here does not stop the test, because the server's refusal is an answer to
            // be compared too.
            auto on_mysql = server->query(name, statement, mysql_error);
            // A refusal by the translator would look like agreement whenever MariaDB fails as
            // well, so it is ruled out first, for listed statements too.
            ASSERT_TRUE(mysql_statement(statement, kStatementBytes)) << "refused";
            std::string sqlite_error;
            auto on_sqlite = sqlite_rows(*sqlite, statement, sqlite_error);
            const std::string differs = difference(on_mysql, mysql_error, on_sqlite, sqlite_error);
            // Both branches use EXPECT, so the sequence runs on after a mismatch. Later mismatches
            // may then follow from the first, which is the one to look at.
            if (const Expected* listed = expected_difference(statement)) {
                EXPECT_NE(differs, "") << "listed as a difference (" << listed->reason << ") but both agree";
            } else {
                EXPECT_EQ(differs, "");
            }
        }
    }
}

}  // namespace
}  // namespace tavo::translate
