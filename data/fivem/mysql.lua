-- MySQL and exports.oxmysql over the resource's own database: FiveM resources
-- call the database resource they were written for through these names.
-- What this chunk uses is held in locals, so globals a script sets later
-- change nothing. SQL and parameters go to the database as they came.
local db, exports, CreateThread, CreateThreadNow = db, exports, CreateThread, Citizen.CreateThreadNow
-- A resource built without a database has nothing to offer here.
if type(db) ~= "table" then return end
local type, pairs, print, error, pcall, setmetatable, rawset = type, pairs, print, error, pcall, setmetatable, rawset
local offset = utf8.offset

local kMaxBatches = 64
local kInvalidBatches = "invalid parameter batches"

local operations = { "query", "execute", "single", "scalar", "insert", "update", "prepare", "rawExecute",
  "transaction" }
local functions = {
  query = "mysql_query", execute = "mysql_query", single = "mysql_one", scalar = "mysql_scalar",
  insert = "mysql_insert", update = "mysql_run", prepare = "mysql_prepare", rawExecute = "mysql_rawExecute",
  transaction = "mysql_transaction",
}

local function report(_, err)
  if err then print(err) end
end

-- The first 80 characters; text that is not UTF-8 is cut by bytes.
local function first80(sql)
  local ok, cut = pcall(offset, sql, 81)
  if ok and not cut then return sql end
  return sql:sub(1, (ok and cut or 81) - 1)
end

-- Many resources pass one SQL text to several statements, each with its
-- parameters: the statements stay apart, each a request of its own.
local function run_batches(call, wait, sql, batches, callback)
  local count = #batches
  if count > kMaxBatches then
    if type(sql) == "string" then
      print("database: " .. kInvalidBatches, first80(sql))
    else
      print("database: " .. kInvalidBatches)
    end
    -- In a coroutine, as every answer of the database comes.
    if type(callback) == "function" then
      CreateThreadNow(function() callback(nil, kInvalidBatches) end)
    end
    return nil, kInvalidBatches
  end
  -- Taken now: a table the script changes meanwhile changes nothing.
  local list = {}
  for i = 1, count do list[i] = batches[i] end
  local results = {}
  if wait then
    for i = 1, count do
      local result, err = call.await(sql, list[i])
      if err ~= nil then return nil, err end
      results[i] = result
    end
    return results
  end
  local finish = type(callback) == "function" and callback or report
  -- One at a time: the next starts when the last has answered.
  local function step(i)
    call(sql, list[i], function(result, err)
      if err ~= nil then return finish(nil, err) end
      results[i] = result
      if i == count then return finish(results) end
      step(i + 1)
    end)
  end
  step(1)
end

-- One call of the operation `name` over the db function `call`.
local function go(name, call, wait, sql, params, callback)
  if type(params) == "function" then
    callback, params = params, nil
  end
  if name == "transaction" and type(sql) == "table" and type(params) == "table" then
    local list = {}
    for key, statement in pairs(sql) do
      if type(statement) == "string" then
        list[key] = { query = statement, values = params }
      else
        list[key] = statement
      end
    end
    sql, params = list, nil
  end
  if (name == "prepare" or name == "rawExecute") and type(params) == "table" and type(params[1]) == "table" then
    return run_batches(call, wait, sql, params, callback)
  end
  if wait then return call.await(sql, params) end
  call(sql, params, callback or report)
end

MySQL = {}
for i = 1, #operations do
  local name = operations[i]
  local call = db[functions[name]]
  MySQL[name] = setmetatable({
    await = function(sql, params) return go(name, call, true, sql, params) end,
  }, {
    __call = function(_, sql, params, callback) return go(name, call, false, sql, params, callback) end,
  })
end

function MySQL.ready(f)
  if type(f) ~= "function" then error("expected callback", 2) end
  CreateThread(f)
end

MySQL.Async = {
  fetchAll = MySQL.query, fetchScalar = MySQL.scalar, execute = MySQL.update, insert = MySQL.insert,
  transaction = MySQL.transaction,
}
MySQL.Sync = {
  fetchAll = MySQL.query.await, fetchScalar = MySQL.scalar.await, execute = MySQL.update.await,
  insert = MySQL.insert.await, transaction = MySQL.transaction.await,
}

if type(exports) == "table" then
  local oxmysql = {}
  for i = 1, #operations do
    local name = operations[i]
    local operation = MySQL[name]
    oxmysql[name] = function(_, sql, params, callback) return operation(sql, params, callback) end
    oxmysql[name .. "_async"] = function(_, sql, params) return operation.await(sql, params) end
  end
  rawset(exports, "oxmysql", oxmysql)
end
