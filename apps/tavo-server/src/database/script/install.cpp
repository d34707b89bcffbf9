/*
 * Builds the `db` table of one resource and the state its functions share. It first works out the
 * database file, its worker and its gate, then fills the table with raw functions inside a
 * protected call, registers the turn budget, and last runs a Lua chunk that wraps the raw
 * functions. That order matters, because the chunk reads both the functions and the budget from
 * the table. An error on the way returns at once, and the gate is then let go with the local
 * objects.
 */
#include "database/script/install.hpp"

#include <lua.hpp>

#include "database/script/call.hpp"
#include "database/sqlite/files.hpp"

namespace tavo::db {

namespace {

struct Named {
    const char* name;
    CallKind kind;
};

// In the order they are registered.
constexpr Named kFunctions[] = {
    {"run", {DbKind::run, false, false}},
    {"insert", {DbKind::insert, false, false}},
    {"scalar", {DbKind::scalar, false, false}},
    {"one", {DbKind::one, false, false}},
    {"all", {DbKind::all, false, false}},
    {"transaction", {DbKind::run, false, true}},
    {"mysql_run", {DbKind::run, true, false}},
    {"mysql_insert", {DbKind::insert, true, false}},
    {"mysql_scalar", {DbKind::scalar, true, false}},
    {"mysql_one", {DbKind::one, true, false}},
    {"mysql_query", {DbKind::query, true, false}},
    {"mysql_prepare", {DbKind::prepare, true, false}},
    {"mysql_rawExecute", {DbKind::rawExecute, true, false}},
    {"mysql_transaction", {DbKind::run, true, true}},
};

// The callable tables with `await`, `db.thread` and `db._scheduler`. Written
// so that the syntax pass leaves it as it is, and holding what it uses in
// locals, so that globals a script sets later change nothing. `restore` caps
// the turn that delivers an answer at what was left of the turn that waited.
constexpr std::string_view kAwaitChunk = R"lua(local db = db
local budget = db._budget
local create, running, resume, yield = coroutine.create, coroutine.running, coroutine.resume, coroutine.yield
local setmetatable, assert, error, type, print = setmetatable, assert, error, type, print
db._budget = nil

local managed = setmetatable({}, { __mode = "k" })

function db.thread(f)
  local co = create(f)
  managed[co] = true
  local ok, err = resume(co)
  if not ok then error(err, 0) end
end

local function park()
  local co = running()
  assert(co ~= nil and managed[co], "db.await requires db.thread or a server script thread")
  return function(result, err)
    local ok, failure = resume(co, result, err)
    if not ok then error(failure, 0) end
  end, nil
end
local parking = park

function db._scheduler(f)
  parking = f
end

local function report(_, err)
  if err then print(err) end
end

local names = { "all", "one", "scalar", "run", "insert", "transaction",
  "mysql_run", "mysql_insert", "mysql_scalar", "mysql_one", "mysql_query",
  "mysql_prepare", "mysql_rawExecute", "mysql_transaction" }

for i = 1, #names do
  local name = names[i]
  local raw = db[name]
  local function await(sql, params)
    local wake, token = parking()
    local answered, later, restore, first, second = false, false, nil, nil, nil
    raw(sql, params, function(result, err)
      if answered then return end
      answered = true
      if not later then
        first, second = result, err
        return
      end
      restore()
      wake(result, err)
    end)
    if answered then return first, second end
    later = true
    restore = budget()
    return yield(token)
  end
  db[name] = setmetatable({ await = await }, {
    __call = function(_, sql, params, callback)
      if type(params) == "function" then return raw(sql, params) end
      return raw(sql, params, callback or report)
    end,
  })
end
)lua";

}  // namespace

// A resource without a usable file name is no failure here: the reason is stored in the state and
// handed out by its calls. The returned context and the script functions own the same CallState,
// so what the context changes later, such as ending the resource, is seen by the next call.
Result<ResourceDb> install_api(const ServiceLinks& service, script::ScriptHost& host) {
    const std::string& resource = host.name();
    auto state = std::make_shared<CallState>();
    state->resource = resource;
    state->settings = service.settings;
    state->closing = service.closing;
    // The in-flight counter is looked up for this resource, while the queue, write and pending
    // counters come from the service as they are.
    state->in_flight = service.in_flight(resource);
    state->queued = service.queued;
    state->writes = service.writes;
    state->pending = service.pending;

    std::optional<GateGuard> gate;
    auto database = file_name(*service.settings, resource);
    if (database) {
        // The worker is chosen by the file name and not by the resource name.
        state->worker = service.workers[worker_of(*database)];
        // Taken before the Lua table is touched, so a refused gate leaves nothing in the host.
        auto held = service.gates->acquire(*database, resource);
        if (!held) return norv_net::Err{std::move(held).error()};
        gate.emplace(std::move(*held));
    } else {
        // Every call that passes the earlier checks answers this text.
        state->worker = service.workers[0];
    }
    state->database = std::move(database);
    ResourceDb context(state, std::move(gate));

    if (auto made = host.api_table("db"); !made) return norv_net::Err{std::move(made).error()};
    // The table itself isn't needed here; the protected function looks it up again on its own
    // stack.
    lua_pop(host.state(), 1);
    auto filled = script::protect(host.state(), [&state](lua_State* L) {
        script::push_host_table(L, script::HostTable::api);
        lua_pushliteral(L, "db");
        lua_rawget(L, -2);
        const int table = lua_gettop(L);
        // The same null light userdata that parameters are checked against and that non-MySQL
        // answers use for NULL, so a value read can be passed back in.
        lua_pushlightuserdata(L, nullptr);
        lua_setfield(L, table, "NULL");
        for (const Named& f : kFunctions) {
            // These are the raw functions under their final names; the chunk below replaces each
            // with a callable table that also has `await`.
            push_call(L, state, f.kind);
            lua_setfield(L, table, f.name);
        }
        return 0;
    });
    if (!filled) return norv_net::Err{std::move(filled).error()};
    // Must come before the chunk, which moves `db._budget` into a local and then removes it from
    // the table.
    if (auto budget = script::register_db_budget(host); !budget) return norv_net::Err{std::move(budget).error()};
    // In the chunk, a refused `await` has its callback run before the raw function returns, so it
    // returns the result without yielding. An accepted one sets `later`, takes `restore` and
    // yields; the callback then calls `restore` and wakes the thread. `later` is how the callback
    // tells the two cases apart.
    if (auto await = host.run_chunk(kAwaitChunk, "db-await"); !await) return norv_net::Err{std::move(await).error()};
    return context;
}

}  // namespace tavo::db
