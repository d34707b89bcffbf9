// `db import` at the console of the real program on 127.0.0.1.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "database/dump/shop_dump.hpp"
#include "database/sqlite/connection.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace tavo::db {
namespace {

namespace fs = std::filesystem;

// Returns the first column of the first row as text. Failures also come back as text, so a
// comparison shows them in its message. The column's memory belongs to the statement, and it is
// copied into the string before the statement is released.
std::string one_value(Connection& connection, const char* sql) {
    auto statement = prepare_one(connection.handle(), sql);
    if (!statement) return statement.error().text;
    if (sqlite3_step(statement->get()) != SQLITE_ROW) return "no row";
    const unsigned char* text = sqlite3_column_text(statement->get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "NULL";
}

// Goes through the whole cycle on one data folder: an old table is made, a first server imports
// over it, the file is inspected directly, and a second server restores the snapshot taken before
// the import. The file is opened here only while no server is running.
TEST(DbConsoleImport, ARunningServerImportsADumpKeepsAPreimageAndRestoresIt) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        auto opened = open(data, Settings{}, "shop.db");
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(exec(*opened, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (7, 'old')"));
    }
    fs::create_directories(data / "import");
    // The stream is a temporary, so the file is written out and closed before the server starts.
    std::ofstream(data / "import" / "shop.sql") << kShopDump;

    {
        // Port 0 lets the system choose a free one, so tests can run side by side.
        ServerProgram server({"--bind", "127.0.0.1:0"}, dir.path(), {}, true);
        ASSERT_TRUE(server.wait_for("world: "));
        // Waiting from this position keeps earlier output from satisfying the wait.
        std::size_t from = server.output().size();
        server.type("db import shop shop.sql");
        ASSERT_TRUE(server.wait_for("db shop.db imported 3 statements\n", from)) << server.output();
        EXPECT_NE(server.output().find("db snapshot shop.db/before-", from), std::string::npos) << server.output();
        // Until its thread has ended, the worker answers that the import still runs.
        const std::regex listed("db shop\\.db [0-9]+ bytes; last backup: .*\n  items\n");
        bool shown = false;
        // Asks up to 50 times with 20 ms between, so about a second of pauses at most.
        for (int tries = 0; tries < 50 && !shown; ++tries) {
            from = server.output().size();
            server.type("db list");
            // All four must finish before the output is searched, as the test does not know which
            // worker reports this database.
            for (int worker = 0; worker < 4; ++worker)
                ASSERT_TRUE(server.wait_for("db list worker " + std::to_string(worker) + " finished\n", from));
            shown = std::regex_search(server.output().substr(from), listed);
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(shown) << server.output();
        server.signal(SIGINT);
        Ran ran = server.finish();
        EXPECT_EQ(ran.status, 0);
        // Read after the process has ended, when its standard error is complete.
        EXPECT_NE(ran.err.find("db import: skipped 6 comments and session directives\n"), std::string::npos) << ran.err;
    }
    {
        auto opened = open(data, Settings{}, "shop.db");
        ASSERT_TRUE(opened) << opened.error();
        // The inner query sorts the names, because `group_concat` alone promises no order. The old
        // row is absent: the import replaced the table.
        EXPECT_EQ(one_value(*opened, "SELECT group_concat(name, '|') FROM (SELECT name FROM items ORDER BY id)"),
                  "bread|water|it's; a \"deal\"");
        ASSERT_TRUE(exec(*opened, "INSERT INTO items (name, price) VALUES ('salt', 1)"));
        // The dump's rows go up to id 42, so a row without an id gets 43.
        EXPECT_EQ(one_value(*opened, "SELECT id FROM items WHERE name='salt'"), "43");
    }

    // Only the beginning of the snapshot's name is known, so the folder is searched for it.
    std::string preimage;
    for (const auto& entry : fs::directory_iterator(data / "backups" / "shop.db"))
        if (entry.path().filename().string().starts_with("before-")) preimage = entry.path().filename().string();
    ASSERT_FALSE(preimage.empty());
    ServerProgram server({"--bind", "127.0.0.1:0"}, dir.path(), {}, true);
    ASSERT_TRUE(server.wait_for("world: "));
    std::size_t from = server.output().size();
    server.type("db restore shop " + preimage);
    ASSERT_TRUE(server.wait_for("db shop.db restored\n", from)) << server.output();
    server.signal(SIGINT);
    EXPECT_EQ(server.finish().status, 0);
    auto opened = open(data, Settings{}, "shop.db");
    ASSERT_TRUE(opened) << opened.error();
    // Just the row from before the import is left. The `salt` row added afterwards is gone as
    // well, since a restore replaces the whole file.
    EXPECT_EQ(one_value(*opened, "SELECT group_concat(id || name) FROM items"), "7old");
}

}  // namespace
}  // namespace tavo::db
