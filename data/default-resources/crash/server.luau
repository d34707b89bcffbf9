-- A game's crash and fatal events: only metadata of a fixed form reaches the
-- log, and an acknowledgement stops the game from sending it again. Reports
-- are rationed per connection and in all, and remembered for a while so that
-- a resent one is acknowledged without being logged twice.

local TOKENS = 4
local TOKEN_S = 15
local MAX_CONNECTIONS = 128
local WINDOW_S = 60
local WINDOW_REPORTS = 96
local REMEMBER_S = 600
local MAX_EVENTS = 256
local MODULES = {tavo = true, norv = true, title = true, unknown = true}

local allowances = {}  -- [connection] = {tokens, at}
local tracked = 0
local window = {start = -math.huge, count = 0}
local events = {}  -- [key] = {payload, at}
local held = 0

local function int(n)
    return string.format("%d", n)
end

local function exactly(value, pattern, length)
    return type(value) == "string" and #value == length and value:match(pattern) ~= nil
end

local function within(value, pattern, least, most)
    return type(value) == "string" and #value >= least and #value <= most and value:match(pattern) ~= nil
end

local function drop_stale_connections(t)
    for conn, a in pairs(allowances) do
        if t - a.at >= REMEMBER_S then
            allowances[conn] = nil
            tracked = tracked - 1
        end
    end
end

local function allowed(conn)
    if type(conn) ~= "number" or conn < 0 or conn % 1 ~= 0 then
        return false
    end
    local t = now()
    if t - window.start >= WINDOW_S then
        window.start = t
        window.count = 0
    end
    if window.count >= WINDOW_REPORTS then
        return false
    end
    local a = allowances[conn]
    if not a then
        if tracked >= MAX_CONNECTIONS then
            drop_stale_connections(t)
            if tracked >= MAX_CONNECTIONS then
                return false
            end
        end
        a = {tokens = TOKENS, at = t}
        allowances[conn] = a
        tracked = tracked + 1
    end
    a.tokens = math.min(TOKENS, a.tokens + (t - a.at) / TOKEN_S)
    a.at = t
    if a.tokens < 1 then
        return false
    end
    a.tokens = a.tokens - 1
    window.count = window.count + 1
    return true
end

-- "new", "duplicate", "conflict" (the key with another payload) or "full".
local function remember(key, payload)
    local t = now()
    for k, e in pairs(events) do
        if t - e.at >= REMEMBER_S then
            events[k] = nil
            held = held - 1
        end
    end
    local e = events[key]
    if e then
        return e.payload == payload and "duplicate" or "conflict"
    end
    if held >= MAX_EVENTS then
        return "full"
    end
    events[key] = {payload = payload, at = t}
    held = held + 1
    return "new"
end

net.on("tavo:crash2", function(src, ...)
    if select("#", ...) ~= 2 then
        return
    end
    local id, code = ...
    if not exactly(id, "^%d+$", 14) or not (code == "unknown" or exactly(code, "^%x+$", 8)) then
        return
    end
    if not allowed(src) then
        return
    end
    local seen = remember("2:" .. int(src) .. ":" .. id, code)
    if seen == "new" then
        print("CRASH from=" .. int(src) .. " id=" .. id .. " n=0 exception=" .. code)
    end
    if seen == "new" or seen == "duplicate" then
        net.emit(src, "tavo:crashack2", id, code)
    end
end)

local function timestamp(ts)
    if not within(ts, "^[1-9]%d*$", 1, 10) then
        return false
    end
    local value = tonumber(ts)
    return value >= 946684800 and value < 4102444800
end

net.on("tavo:fatal1", function(src, ...)
    if select("#", ...) ~= 8 then
        return
    end
    local id, ts, basis, code, module, offset, client, host = ...
    local valid = exactly(id, "^[0-9a-f]+$", 16)
        and timestamp(ts)
        and (basis == "event" or basis == "file")
        and exactly(code, "^[0-9a-f]+$", 8)
        and type(module) == "string" and MODULES[module] == true
        and (offset == "none" or within(offset, "^[0-9a-f]+$", 1, 8))
        and within(client, "^%d+$", 1, 10) and tonumber(client) <= 4294967295
        and host == "unknown"
    if not valid or not allowed(src) then
        return
    end
    local seen = remember("1:" .. id, table.concat({ts, basis, code, module, offset, host}, ":"))
    if seen == "new" then
        print("FATAL1 reporter_conn=" .. int(src) .. " report=" .. id .. " reported_utc_s=" .. ts
            .. " time_basis=" .. basis .. " code=" .. code .. " module=" .. module .. " module_off=" .. offset
            .. " reporter_build=" .. client .. " fault_host_build=" .. host .. " prior_play_context=unavailable")
    end
    if seen == "new" or seen == "duplicate" then
        net.emit(src, "tavo:fatalack1", id, code)
    end
end)

-- Connection numbers are reused, and crash ids are only unique per connection.
on("player_left", function(p)
    if allowances[p.id] then
        allowances[p.id] = nil
        tracked = tracked - 1
    end
    local prefix = "2:" .. int(p.id) .. ":"
    for key in pairs(events) do
        if key:sub(1, #prefix) == prefix then
            events[key] = nil
            held = held - 1
        end
    end
end)
