/*
 * Runs a Lua resource against a real database in a temporary directory and compares what it
 * prints, line by line and in order. The test installs the FiveM prelude and the MySQL names into
 * the script's host, runs the script, and then alternates between delivering answers and running
 * timers until the expected lines have arrived. Later queries in the script depend on rows that
 * earlier ones wrote, so one wrong result also shows in the lines after it.
 */
#include "fivem/mysql.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db_script.hpp"
#include "fivem/prelude.hpp"
#include "temp_dir.hpp"

namespace tavo::db {
namespace {

using namespace std::chrono_literals;
using testing::DbScript;
using testing::Lines;

// A shop written as FiveM resources write one, every MySQL name on the way.
constexpr const char* kShop = R"lua(
local show = json.encode
local insert = 'INSERT INTO shop (name, price) VALUES (?, ?)'

print('top', pcall(MySQL.scalar.await, 'SELECT 1'))

MySQL.ready(function()
  print('create', show(MySQL.query.await(
    'CREATE TABLE shop (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), price INT)')))
  print('insert', MySQL.insert.await(insert, {'bread', 2}))
  MySQL.prepare(insert, {{'milk', 1}, {'jam', 3}, {"x'); DROP TABLE shop; --", 4}}, function(results, err)
    print('batches', show(results), err)
    -- A callback waits as a thread does.
    print('count', MySQL.scalar.await('SELECT COUNT(*) FROM shop'))
    print('single', show(MySQL.single.await('SELECT name, price FROM shop WHERE id = ?', {4})))
    MySQL.update('UPDATE shop SET price = price + 1 WHERE price < ?', {3}, function(changed)
      print('update', changed)
      MySQL.transaction({'UPDATE shop SET price = ? WHERE id = 1', 'UPDATE shop SET price = ? WHERE id = 2'}, {9},
        function(done)
          print('transaction', done)
          print('query', show(MySQL.query.await('SELECT id, price FROM shop ORDER BY id')))
          print('raw', show(exports.oxmysql:rawExecute_async('SELECT name FROM shop WHERE id = ?', {{1}, {4}})))
          print('sync', MySQL.Sync.execute('UPDATE shop SET price = 0 WHERE id = ?', {3}))
          exports.oxmysql:execute('SELECT name FROM shop WHERE price = ?', {0}, function(rows)
            print('execute', show(rows))
          end)
          MySQL.Async.fetchAll('SELECT COUNT(*) AS n FROM shop', {}, function(rows) print('fetchAll', show(rows)) end)
          MySQL.update('UPDATE nowhere SET price = 1')
        end)
    end)
  end)
  local many = {}
  for i = 1, 65 do many[i] = {'n' .. i, i} end
  MySQL.prepare(insert, many, function(r, e) print('65', r, e) end)
end)
)lua";

// Members are destroyed in reverse order, so the database goes before the directory object that
// its files live under. Keep `dir` first.
struct FivemMysql : ::testing::Test {
    TempDir dir;
    // Empty until SetUp, because the path it opens comes from `dir`.
    std::optional<Database> database;

    void SetUp() override { database.emplace(dir.path() / "data", Settings{}); }
};

// Delivers answers and runs timer passes until `count` lines were printed;
// a busy machine gets 30 s for what takes milliseconds.
Lines lines_after(DbScript& script, std::size_t count) {
    // Holds the lines of all passes so far. `count` is a minimum: a pass appends everything it
    // finds, so surplus lines come back too and fail the caller's comparison.
    Lines seen;
    auto give_up = std::chrono::steady_clock::now() + 30s;
    // At the deadline the loop ends without an error of its own. The caller then compares a short
    // list, which shows the lines that never came instead of hanging the run.
    while (seen.size() < count && std::chrono::steady_clock::now() < give_up) {
        EXPECT_EQ(script.deliver(), "");
        // Timer errors join the printed lines, so an unexpected one breaks the comparison and its
        // text appears in the failure.
        for (std::string& error : script.host().run_timers()) seen.push_back("error: " + error);
        for (std::string& line : script.lines()) seen.push_back(std::move(line));
        // Sleeps only while lines are still missing, which leaves the other threads time to work
        // and adds no wait after the last line.
        if (seen.size() < count) std::this_thread::sleep_for(1ms);
    }
    return seen;
}

TEST_F(FivemMysql, AShopOverItsOwnDatabase) {
    DbScript script(links_of(*database), "shop");
    ASSERT_EQ(script.install_error(), "");
    // Both installs must come before the script, whose first statements already use json.encode
    // and MySQL.scalar.await.
    auto prelude = fivem::install_fivem_prelude(script.host(), fivem::SideMeta{});
    ASSERT_TRUE(prelude) << prelude.error();
    auto mysql = fivem::install_mysql(script.host());
    ASSERT_TRUE(mysql) << mysql.error();
    auto ran = script.host().run_fivem_script(kShop, "server.lua");
    ASSERT_TRUE(ran) << ran.error();
    script.db().drain();

    // The prices start as 2, 1, 3 and 4. The update adds 1 where price < 3, so it reports 2 rows;
    // the transaction then sets ids 1 and 2 to 9, and the sync call sets id 3 to 0, which is why
    // `execute` finds only jam. The list of 65 batches is refused before the three-batch call has
    // answered, and it adds no row: the count stays 4.
    EXPECT_EQ(lines_after(script, 16),
              (Lines{
                  R"([shop] top false db.await requires a scheduled server coroutine)",
                  R"([shop] create {"affectedRows":0,"insertId":0})",
                  R"([shop] insert 1 nil)",
                  R"([shop] database: invalid parameter batches INSERT INTO shop (name, price) VALUES (?, ?))",
                  R"([shop] 65 nil invalid parameter batches)",
                  R"([shop] batches [{"affectedRows":1,"insertId":2},{"affectedRows":1,"insertId":3},)"
                  R"({"affectedRows":1,"insertId":4}] nil)",
                  R"([shop] count 4 nil)",
                  R"([shop] single {"name":"x'); DROP TABLE shop; --","price":4})",
                  R"([shop] update 2)",
                  R"([shop] transaction true)",
                  R"([shop] query [{"id":1,"price":9},{"id":2,"price":9},{"id":3,"price":3},{"id":4,"price":4}])",
                  R"([shop] raw [[{"name":"bread"}],[{"name":"x'); DROP TABLE shop; --"}]])",
                  R"([shop] sync 1 nil)",
                  R"([shop] execute [{"name":"jam"}])",
                  R"([shop] fetchAll [{"n":4}])",
                  R"([shop] no such table: nowhere [UPDATE nowhere SET price = 1])",
              }));
}

}  // namespace
}  // namespace tavo::db
