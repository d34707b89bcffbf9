-- FiveM's server script API for a converted resource, built over the
-- server's own script API and the host table `__fivem` that the server fills
-- first. Runs in the resource's environment before its scripts. Written in
-- Lua 5.4 that the Luau syntax pass leaves as it is.

local host = __fivem
__fivem = nil

local SERVER = SERVER
local on, net, register_command = on, net, register_command
local net_on, net_emit = net.on, net.emit
local set_timeout, clear_timer = set_timeout, clear_timer
local print, now, me, execute = print, now, resource, execute
local encode, decode = json.encode, json.decode
local raw_type = type
local create, resume, running, yield, status =
  coroutine.create, coroutine.resume, coroutine.running, coroutine.yield, coroutine.status
local tostring, tonumber, pairs, ipairs, select, next = tostring, tonumber, pairs, ipairs, select, next
local setmetatable, getmetatable, rawget, error, pcall = setmetatable, getmetatable, rawget, error, pcall
local floor, sqrt, huge = math.floor, math.sqrt, math.huge
local unpack, concat, remove = table.unpack, table.concat, table.remove
local format, sub, lower, byte = string.format, string.sub, string.lower, string.byte
local band, bxor, lshift, rshift = bit32.band, bit32.bxor, bit32.lshift, bit32.rshift

local env, null, meta, report = host.env, host.null, host.meta, host.report
local others, read_file, write_file = host.others, host.read, host.write
local kvp_get, kvp_keys, kvp_set = host.kvp_get, host.kvp_keys, host.kvp_set
local all_players, one_player, kick, is_admin = players, player, kick, is_admin

-- Libraries: the library tables are read-only and FiveM scripts add to them.
local function copy(library)
  local out = {}
  for k, v in pairs(library) do
    out[k] = v
  end
  return out
end
for _, name in ipairs({ "table", "math", "string", "os", "coroutine", "bit32", "utf8" }) do
  env[name] = copy(env[name])
end
host.string_methods(string)
_G = env

env.on, env.emit, env.net, env.register_command = nil, nil, nil, nil
if SERVER then
  env.players, env.player, env.kick = nil, nil, nil
end

function math.tointeger(v)
  local n = tonumber(v)
  if n ~= nil and n % 1 == 0 then return n end
  return nil
end

function math.type(v)
  if raw_type(v) ~= "number" then return nil end
  if v % 1 == 0 then return "integer" end
  return "float"
end

debug = {
  traceback = function(v)
    if v == nil then return "" end
    return tostring(v)
  end,
  getinfo = function()
    return { short_src = me, source = "@" .. me, currentline = 0, what = "Lua" }
  end,
}

function collectgarbage(what)
  if what == "count" then return 0 end
  return nil
end

-- Vectors: plain tables with x, y (z, w) and the metatable of their size.
local names = { "x", "y", "z", "w" }
local letters = { x = 1, y = 2, z = 3, w = 4, r = 1, g = 2, b = 3, a = 4 }
local colours = { r = 1, g = 2, b = 3, a = 4 }
local kinds = { [2] = "vector2", [3] = "vector3", [4] = "vector4" }
local metas = {}
local sizes = {}
local meta3

local function size_of(v)
  if raw_type(v) ~= "table" then return nil end
  return sizes[getmetatable(v)]
end

local function made(n, x, y, z, w)
  if n == 2 then return setmetatable({ x = x, y = y }, metas[2]) end
  if n == 3 then return setmetatable({ x = x, y = y, z = z }, meta3) end
  return setmetatable({ x = x, y = y, z = z, w = w }, metas[4])
end

-- The numbers one argument gives: raised at the caller of vectorN.
local function collect(n, got, v)
  local size = size_of(v)
  if size then
    for i = 1, size do
      got[#got + 1] = rawget(v, names[i])
    end
  elseif raw_type(v) == "table" then
    for i = 1, n do
      local x = v[names[i]]
      if x == nil then x = v[i] end
      got[#got + 1] = tonumber(x) or 0
    end
  else
    local x = tonumber(v)
    if x == nil then error("a vector is made of numbers", 4) end
    got[#got + 1] = x
  end
end

local function vector_of(n, a, b, c, d)
  local got = {}
  if a == nil then
    got[1] = 0
  elseif a ~= false then
    collect(n, got, a)
  end
  if b then collect(n, got, b) end
  if c then collect(n, got, c) end
  if d then collect(n, got, d) end
  if #got == 1 and b == nil then
    local x = got[1]
    return made(n, x, x, x, x)
  end
  return made(n, got[1] or 0, got[2] or 0, got[3] or 0, got[4] or 0)
end

function vector2(a, b, c, d)
  local v = vector_of(2, a, b, c, d)
  return v
end

function vector3(a, b, c, d)
  if raw_type(a) == "number" and raw_type(b) == "number" and raw_type(c) == "number" then
    return setmetatable({ x = a, y = b, z = c }, meta3)
  end
  local v = vector_of(3, a, b, c, d)
  return v
end

function vector4(a, b, c, d)
  local v = vector_of(4, a, b, c, d)
  return v
end

vec2, vec3, vec4 = vector2, vector3, vector4

function vec(...)
  local n = select("#", ...)
  if n < 2 then n = 2 elseif n > 4 then n = 4 end
  local v = vector_of(n, ...)
  return v
end

-- A component of an operand: a number stands for every component.
local function part(v, k)
  if raw_type(v) == "number" then return v end
  return rawget(v, k) or 0
end

local function operand(v)
  if raw_type(v) ~= "number" and not size_of(v) then
    error("a vector can't be combined with a " .. raw_type(v), 4)
  end
end

local function combine(p, q, f)
  operand(p)
  operand(q)
  local n = size_of(p) or size_of(q)
  local out = {}
  for i = 1, n do
    local k = names[i]
    out[k] = f(part(p, k), part(q, k))
  end
  return setmetatable(out, metas[n])
end

local function add(x, y) return x + y end
local function subtract(x, y) return x - y end
local function multiply(x, y) return x * y end
local function divide(x, y) return x / y end

local function length(v)
  local sum = 0
  for i = 1, sizes[getmetatable(v)] do
    local x = rawget(v, names[i])
    sum = sum + x * x
  end
  return sqrt(sum)
end

local function index(v, k)
  local kind = raw_type(k)
  if kind == "number" then
    local name = names[k]
    if name == nil then return nil end
    return rawget(v, name)
  end
  if kind ~= "string" then return nil end
  local n = #k
  if n == 1 then
    local i = colours[k]
    if i == nil then return nil end
    return rawget(v, names[i])
  end
  if n < 2 or n > 4 then return nil end
  local got = {}
  for i = 1, n do
    local at = letters[sub(k, i, i)]
    if at == nil then return nil end
    local x = rawget(v, names[at])
    if x == nil then return nil end
    got[i] = x
  end
  return made(n, got[1], got[2], got[3], got[4])
end

for n = 2, 4 do
  local m = {
    __size = n,
    __index = index,
    __add = function(p, q)
      local v = combine(p, q, add)
      return v
    end,
    __sub = function(p, q)
      local v = combine(p, q, subtract)
      return v
    end,
    __mul = function(p, q)
      local v = combine(p, q, multiply)
      return v
    end,
    __div = function(p, q)
      local v = combine(p, q, divide)
      return v
    end,
    __unm = function(v)
      local out = {}
      for i = 1, n do
        out[names[i]] = -rawget(v, names[i])
      end
      return setmetatable(out, metas[n])
    end,
    __len = length,
    __eq = function(p, q)
      return size_of(p) == size_of(q) and p.x == q.x and p.y == q.y and rawget(p, "z") == rawget(q, "z")
        and rawget(p, "w") == rawget(q, "w")
    end,
    __tostring = function(v)
      local parts = {}
      for i = 1, n do
        parts[i] = format("%f", rawget(v, names[i]))
      end
      return kinds[n] .. "(" .. concat(parts, ", ") .. ")"
    end,
  }
  metas[n] = m
  sizes[m] = n
end
meta3 = metas[3]

-- The common cases of size 3 skip the component walk.
meta3.__add = function(p, q)
  if getmetatable(p) == meta3 and getmetatable(q) == meta3 then
    return setmetatable({ x = p.x + q.x, y = p.y + q.y, z = p.z + q.z }, meta3)
  end
  local v = combine(p, q, add)
  return v
end
meta3.__sub = function(p, q)
  if getmetatable(p) == meta3 and getmetatable(q) == meta3 then
    return setmetatable({ x = p.x - q.x, y = p.y - q.y, z = p.z - q.z }, meta3)
  end
  local v = combine(p, q, subtract)
  return v
end
meta3.__mul = function(p, q)
  if raw_type(q) == "number" and getmetatable(p) == meta3 then
    return setmetatable({ x = p.x * q, y = p.y * q, z = p.z * q }, meta3)
  end
  if raw_type(p) == "number" and getmetatable(q) == meta3 then
    return setmetatable({ x = p * q.x, y = p * q.y, z = p * q.z }, meta3)
  end
  local v = combine(p, q, multiply)
  return v
end
meta3.__div = function(p, q)
  if raw_type(q) == "number" and getmetatable(p) == meta3 then
    return setmetatable({ x = p.x / q, y = p.y / q, z = p.z / q }, meta3)
  end
  local v = combine(p, q, divide)
  return v
end
meta3.__len = function(v)
  local x, y, z = v.x, v.y, v.z
  return sqrt(x * x + y * y + z * z)
end

function dot(a, b)
  return a.x * b.x + a.y * b.y + (a.z or 0) * (b.z or 0) + (a.w or 0) * (b.w or 0)
end

function norm(v)
  local n = #v
  if n > 0 then return v / n end
  return v
end

function cross(a, b)
  return vector3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x)
end

function type(...)
  local v = ...
  local n = size_of(v)
  if n then return kinds[n] end
  return raw_type(...)
end

-- Any value made safe for the JSON writer, the input left as it was.
local too_deep = "a value nests too deep (or holds itself)"
local function clean_at(v, depth)
  local kind = raw_type(v)
  if kind == "number" then
    if v ~= v or v == huge or v == -huge then return null end
    return v
  end
  if kind == "string" or kind == "boolean" then return v end
  if kind ~= "table" then return null end
  if depth > 32 then error(too_deep, 0) end
  if next(v) == nil then return v end
  local count, largest, list = 0, 0, true
  for k in next, v do
    count = count + 1
    if list and raw_type(k) == "number" and k >= 1 and k % 1 == 0 then
      if k > largest then largest = k end
    else
      list = false
    end
  end
  local out = {}
  if list and largest <= 2 * count + 16 then
    for i = 1, largest do
      local x = rawget(v, i)
      if x == nil then
        out[i] = null
      else
        out[i] = clean_at(x, depth + 1)
      end
    end
  else
    for k, x in next, v do
      out[tostring(k)] = clean_at(x, depth + 1)
    end
  end
  return out
end
local function clean(v)
  local out = clean_at(v, 1)
  return out
end

-- Tables of x, y (z, w) numbers that come back become vectors again, in place.
local function revive(v)
  if raw_type(v) ~= "table" then return v end
  local count, plain = 0, false
  for k, x in next, v do
    if raw_type(x) == "table" then revive(x) end
    count = count + 1
    if not (letters[k] and colours[k] == nil and raw_type(x) == "number") then plain = true end
  end
  if plain or count < 2 or count > 4 or rawget(v, "x") == nil or rawget(v, "y") == nil then return v end
  if count > 2 and rawget(v, "z") == nil then return v end
  if getmetatable(v) == nil then setmetatable(v, metas[count]) end
  return v
end

local function cleaned(...)
  local n = select("#", ...)
  local out = {}
  for i = 1, n do
    out[i] = clean((select(i, ...)))
  end
  return out, n
end

local function revived(...)
  for i = 1, select("#", ...) do
    revive((select(i, ...)))
  end
  return ...
end

json.encode = function(v)
  return encode(clean(v))
end
json.decode = function(s)
  if raw_type(s) ~= "string" then return nil end
  local ok, v = pcall(decode, s)
  if not ok then return nil end
  return revive(v)
end
json.null = null

-- The scheduler: every FiveM callback runs in a coroutine of its own.
local WAITING = {}
local resumed = setmetatable({}, { __mode = "k" })
-- Coroutines of console commands: the console's rights reach only them.
local console_runs = setmetatable({}, { __mode = "k" })

local step
step = function(co, what, src, ...)
  resumed[co] = true
  local saved = source
  source = src
  local ok, value = resume(co, ...)
  source = saved
  if not ok then
    report(what .. ": " .. tostring(value))
    return
  end
  if status(co) ~= "dead" and value ~= WAITING then
    set_timeout(tonumber(value) or 0, function()
      step(co, what, src)
    end)
  end
end

local function needs_function(f, level)
  if raw_type(f) ~= "function" then error("a function is needed here", level + 1) end
end

-- Raised at the caller's caller.
local function spawn(what, src, f, ...)
  needs_function(f, 3)
  step(create(f), what, src, ...)
end

local function wait(ms)
  yield(ms or 0)
end

local function create_thread(f)
  needs_function(f, 2)
  set_timeout(0, function()
    spawn("thread", 0, f)
  end)
end

local function create_thread_now(f)
  spawn("thread", source, f)
end

local function set_fivem_timeout(ms, f)
  needs_function(f, 2)
  return set_timeout(ms or 0, function()
    spawn("timeout", 0, f)
  end)
end

local function clear_timeout(id)
  clear_timer(id)
end

local function await(p)
  if p.state == 0 then
    local co = running()
    local src = source
    local list = p.waiting
    list[#list + 1] = function()
      set_timeout(0, function()
        step(co, "await", src)
      end)
    end
    yield(WAITING)
  end
  if p.state == 2 then error(p.value, 2) end
  return p.value
end

Citizen = {
  Wait = wait,
  CreateThread = create_thread,
  CreateThreadNow = create_thread_now,
  SetTimeout = set_fivem_timeout,
  ClearTimeout = clear_timeout,
  Trace = function(text)
    local s = tostring(text)
    if sub(s, -1) == "\n" then s = sub(s, 1, -2) end
    print(s)
  end,
  InvokeNative = function()
    error("tavo: game functions can't be called by their hash", 2)
  end,
  Await = await,
}
Wait, CreateThread, SetTimeout, ClearTimeout = wait, create_thread, set_fivem_timeout, clear_timeout

promise = {}
promise.__index = promise

local function settle(p, state, value)
  if p.state ~= 0 then return end
  p.state, p.value = state, value
  local list = p.waiting
  p.waiting = {}
  for i = 1, #list do
    list[i]()
  end
end

function promise.new(f)
  local p = setmetatable({ state = 0, value = nil, waiting = {} }, promise)
  if f then
    f(function(v)
      settle(p, 1, v)
    end, function(v)
      settle(p, 2, v)
    end)
  end
  return p
end

function promise.resolve(p, v)
  settle(p, 1, v)
end

function promise.reject(p, v)
  settle(p, 2, v)
end

function promise.next(p, good, bad)
  local q = promise.new()
  local function pass()
    local handler = good
    if p.state == 2 then handler = bad end
    if handler == nil then
      settle(q, p.state, p.value)
      return
    end
    local ok, value = pcall(handler, p.value)
    settle(q, ok and 1 or 2, value)
  end
  if p.state == 0 then
    local list = p.waiting
    list[#list + 1] = pass
  else
    pass()
  end
  return q
end

source = 0

-- Database waits, and database callbacks in coroutines of their own as FiveM runs them.
local db = db
if raw_type(db) == "table" and db._scheduler then
  db._scheduler(function()
    local co, ismain = running()
    if ismain or not resumed[co] then error("db.await requires a scheduled server coroutine", 0) end
    local src = source
    return function(...)
      step(co, "database", src, ...)
    end, WAITING
  end)
  db._scheduler = nil
  for _, name in ipairs({ "all", "one", "scalar", "run", "insert", "transaction", "mysql_run", "mysql_insert",
    "mysql_scalar", "mysql_one", "mysql_query", "mysql_prepare", "mysql_rawExecute", "mysql_transaction" }) do
    local raw = db[name]
    if raw_type(raw) == "table" then
      db[name] = setmetatable({ await = raw.await }, {
        __call = function(_, sql, params, callback)
          if raw_type(params) == "function" then params, callback = nil, params end
          if raw_type(callback) ~= "function" then return raw(sql, params, callback) end
          local src = source
          return raw(sql, params, function(...)
            spawn("database", src, callback, ...)
          end)
        end,
      })
    end
  end
end

-- Events: FiveM's handlers live here; the server sees one wrapper per name.
local handlers = {}
local heard, heard_net = {}, {}
local cancelled, last_cancelled = false, false

local function run(name, src, ...)
  local list = handlers[name]
  if list == nil then return end
  local now_there = {}
  for i = 1, #list do
    now_there[i] = list[i]
  end
  for i = 1, #now_there do
    step(create(now_there[i].f), name, src, ...)
  end
end

-- Raised at the caller of the function that calls it.
local function add_handler(name, f)
  if raw_type(f) ~= "function" then error('AddEventHandler("' .. name .. '"): a function is needed', 3) end
  local list = handlers[name]
  if list == nil then
    list = {}
    handlers[name] = list
  end
  local handle = { name = name, f = f }
  list[#list + 1] = { handle = handle, f = f }
  if not heard[name] then
    heard[name] = true
    on(name, function(...)
      run(name, 0, revived(...))
    end)
  end
  return handle
end

function AddEventHandler(name, f)
  local handle = add_handler(tostring(name), f)
  return handle
end

function RemoveEventHandler(handle)
  if raw_type(handle) ~= "table" then return end
  local list = handlers[handle.name]
  if list == nil then return end
  for i = 1, #list do
    if list[i].handle == handle then
      remove(list, i)
      return
    end
  end
end

function RegisterNetEvent(name, f)
  name = tostring(name)
  if not heard_net[name] then
    heard_net[name] = true
    net_on(name, function(player, ...)
      run(name, player, revived(...))
    end)
  end
  if f ~= nil then
    local handle = add_handler(name, f)
    return handle
  end
  return nil
end
RegisterServerEvent = RegisterNetEvent

function TriggerEvent(name, ...)
  name = tostring(name)
  local saved = cancelled
  cancelled, last_cancelled = false, false
  run(name, source, ...)
  local mine = cancelled
  last_cancelled = mine
  cancelled = saved
  local args, n = cleaned(...)
  others(name, unpack(args, 1, n))
  return not mine
end

function CancelEvent()
  cancelled = true
  last_cancelled = true
end

function WasEventCanceled()
  return last_cancelled
end

-- The chat line a chat event stands for.
local function chat_line(name, first, second, third)
  local text
  if name == "chatMessage" then
    if second == nil and third == nil then
      -- Sent with its text alone.
      text = tostring(first)
    else
      local said = third
      if said == nil then said = second end
      text = ""
      if first ~= nil and first ~= false and tostring(first) ~= "" then text = tostring(first) .. ": " end
      text = text .. tostring(said)
    end
  elseif raw_type(first) == "table" then
    local list = first.args
    if raw_type(list) ~= "table" then list = { first.template or "" } end
    local parts = {}
    for i = 1, #list do
      parts[i] = tostring(list[i])
    end
    text = concat(parts, ": ")
  else
    text = tostring(first)
  end
  return { kind = "system", text = text }
end

function TriggerClientEvent(name, target, ...)
  name = tostring(name)
  local to = tonumber(target)
  if to == nil then error('TriggerClientEvent("' .. name .. '"): who to? (a player\'s id, or -1)', 2) end
  if name == "chat:addMessage" or name == "chatMessage" then net_emit(to, "chat:add", chat_line(name, ...)) end
  local args, n = cleaned(...)
  net_emit(to, name, unpack(args, 1, n))
end

function TriggerLatentClientEvent(name, target, _, ...)
  TriggerClientEvent(name, target, ...)
end

-- Commands.
local commands = {}

function RegisterCommand(name, f, restricted)
  name = tostring(name)
  local key = lower(name)
  commands[key] = f
  register_command(name, function(player, words, raw)
    local f = commands[key]
    needs_function(f, 2)
    local co = create(f)
    if player == 0 then console_runs[co] = true end
    step(co, "/" .. name, player, player, words, raw)
  end, { restricted = restricted == true, help = "" })
end

function ExecuteCommand(line)
  execute(line)
end

-- Resource facts: only this resource is known here.
function GetCurrentResourceName()
  return me
end
GetInvokingResource = GetCurrentResourceName

function GetResourceMetadata(res, key, i)
  local values = res == me and meta[key]
  if not values then return nil end
  return values[(i or 0) + 1]
end

function GetNumResourceMetadata(res, key)
  local values = res == me and meta[key]
  if not values then return 0 end
  return #values
end

function GetResourceState(res)
  if res == me then return "started" end
  return "missing"
end

function GetResourcePath(res)
  return res
end

function LoadResourceFile(res, path)
  if res ~= me then return nil end
  return read_file(path)
end

function SaveResourceFile(res, path, data)
  if res ~= me then return false end
  return write_file(path, tostring(data))
end

-- Kept values.
function GetResourceKvpString(key)
  local v = kvp_get(key)
  if raw_type(v) == "string" then return v end
  return nil
end

function GetResourceKvpInt(key)
  local v = kvp_get(key)
  if raw_type(v) == "number" then return floor(v) end
  return 0
end

function GetResourceKvpFloat(key)
  local v = kvp_get(key)
  if raw_type(v) == "number" then return v end
  return 0
end

function SetResourceKvp(key, v)
  kvp_set(key, tostring(v))
end

function SetResourceKvpInt(key, v)
  kvp_set(key, floor(tonumber(v) or 0))
end

function SetResourceKvpFloat(key, v)
  kvp_set(key, tonumber(v) or 0)
end

function DeleteResourceKvp(key)
  kvp_set(key, nil)
end

SetResourceKvpNoSync, SetResourceKvpIntNoSync = SetResourceKvp, SetResourceKvpInt
SetResourceKvpFloatNoSync, DeleteResourceKvpNoSync = SetResourceKvpFloat, DeleteResourceKvp

-- A search works on the keys as they were when it started.
local searches = {}
local last_search = 0

function StartFindKvp(prefix)
  prefix = tostring(prefix)
  local found = {}
  for _, key in ipairs(kvp_keys()) do
    if sub(key, 1, #prefix) == prefix then found[#found + 1] = key end
  end
  last_search = last_search + 1
  searches[last_search] = { keys = found, at = 1 }
  return last_search
end

function FindKvp(h)
  local search = searches[h]
  if search == nil then return nil end
  local key = search.keys[search.at]
  if key ~= nil then search.at = search.at + 1 end
  return key
end

function EndFindKvp(h)
  searches[h] = nil
end

-- Settings, the clock, hashes and the web.
function GetConvar(_, default)
  return default
end
GetConvarInt, GetConvarFloat, GetConvarBool = GetConvar, GetConvar, GetConvar

function SetConvar() end
SetConvarReplicated = SetConvar

function GetGameTimer()
  return floor(now() * 1000)
end

function IsDuplicityVersion()
  return SERVER == true
end

function GetGameName()
  return "tavo"
end

-- The hash backquoted words compile to, so both agree.
function joaat(text)
  text = tostring(text)
  local h = 0
  for i = 1, #text do
    local c = byte(text, i)
    if c >= 65 and c <= 90 then c = c + 32 end
    h = band(h + c, 4294967295)
    h = band(h + lshift(h, 10), 4294967295)
    h = bxor(h, rshift(h, 6))
  end
  h = band(h + lshift(h, 3), 4294967295)
  h = bxor(h, rshift(h, 11))
  h = band(h + lshift(h, 15), 4294967295)
  if h >= 2147483648 then h = h - 4294967296 end
  return h
end

function GetHashKey(v)
  if raw_type(v) == "number" then return v end
  return joaat(tostring(v))
end

local told_web = false
function PerformHttpRequest(_, cb)
  if not told_web then
    told_web = true
    print("web requests are off in tavo: answering as if there was no connection")
  end
  if cb then
    set_fivem_timeout(0, function()
      cb(0, nil, {})
    end)
  end
end

-- Exports: this resource's own, and the manifest's server exports.
local registered = {}
local listed = {}
for _, name in ipairs(host.exports) do
  listed[name] = true
end

exports = setmetatable({}, {
  __call = function(_, name, f)
    registered[name] = f
  end,
  __index = function(_, res)
    return setmetatable({}, {
      __index = function(_, name)
        return function(_, ...)
          local f
          if res == me then
            f = registered[name]
            if f == nil and listed[name] then f = env[name] end
          end
          if f == nil then
            error("no export " .. tostring(name) .. " in resource " .. tostring(res)
              .. " (tavo has no exports between resources yet)", 2)
          end
          return f(...)
        end
      end,
    })
  end,
})

-- Players: a ped number is 65536 and its player's number.
if SERVER then
  local function id_of(v)
    local n = tonumber(v)
    if n == nil or n < 0 or n % 1 ~= 0 or n > 4294967295 then return nil end
    return n
  end

  local function who(v)
    local n = id_of(v)
    if n == nil then return nil end
    return one_player(n)
  end

  local function player_of(e)
    local n = tonumber(e)
    if n == nil or n <= 65536 then return nil end
    return who(n - 65536)
  end

  local function identifiers(id)
    local p = who(id)
    if p == nil then return {} end
    return { "license:" .. p.key }
  end

  function GetPlayers()
    local list = {}
    for i, p in ipairs(all_players()) do
      list[i] = tostring(p.id)
    end
    return list
  end

  function GetNumPlayerIndices()
    return #all_players()
  end

  function GetPlayerFromIndex(i)
    local p = all_players()[(tonumber(i) or 0) + 1]
    if p == nil then return nil end
    return tostring(p.id)
  end

  function GetPlayerName(id)
    local p = who(id)
    if p == nil then return nil end
    return p.name
  end

  GetPlayerIdentifiers = identifiers

  function GetNumPlayerIdentifiers(id)
    return #identifiers(id)
  end

  function GetPlayerIdentifier(id, i)
    return identifiers(id)[(tonumber(i) or 0) + 1]
  end

  function GetPlayerIdentifierByType(id, kind)
    local ident = identifiers(id)[1]
    local prefix = tostring(kind) .. ":"
    if ident ~= nil and sub(ident, 1, #prefix) == prefix then return ident end
    return nil
  end

  function GetPlayerEndpoint()
    return ""
  end

  function GetPlayerPing()
    return 0
  end

  function DropPlayer(id, reason)
    local n = id_of(id)
    if n == nil then return false end
    return kick(n, reason)
  end

  -- The console's rights only inside a console command's own run: an event
  -- queued by another resource also arrives with source 0.
  function IsPlayerAceAllowed(id)
    local n = tonumber(id)
    if n == 0 then return console_runs[running()] == true end
    n = id_of(n)
    if n == nil then return false end
    return is_admin(n)
  end

  function IsPrincipalAceAllowed()
    return false
  end

  function GetPlayerPed(id)
    local p = who(id)
    if p == nil then return 0 end
    return 65536 + p.id
  end

  function DoesEntityExist(e)
    return player_of(e) ~= nil
  end

  function GetEntityCoords(e)
    local p = player_of(e)
    local pos = p and p.pos
    if pos == nil then return vector3(0, 0, 0) end
    return vector3(pos.x, pos.y, pos.z)
  end
end

-- The server's resource events as FiveM's.
on("player_joined", function(p)
  run("playerJoining", p.id, tostring(p.id))
end)
on("player_left", function(p)
  run("playerDropped", p.id, "left")
end)
on("resource_started", function(name)
  run("onResourceStart", source, name)
  run("onResourceStarting", source, name)
  run("onServerResourceStart", source, name)
end)
on("resource_stopping", function()
  run("onResourceStop", source, me)
  run("onServerResourceStop", source, me)
end)
