-- Car races between players. The server owns every race: the track, who is
-- in it, when it starts, the checkpoints each racer passed and the finish
-- order. Games draw it and claim checkpoints; a claim is checked against the
-- position the server holds, and a racer who moves faster than a car can, or
-- stays out of the race's car, is sent back to their last checkpoint.

local RADIUS = 12          -- m: reach of a checkpoint across the ground (the games' radius)
local HEIGHT = 15          -- m: reach of a checkpoint up or down
local SLACK = 60           -- m: the server's position trails the car
local GAP = 20             -- m: least ground distance between two points of a track
local MAX_POINTS = 64
local MAX_RACERS = 16
local MAX_RACES = 16       -- shown, each start a map marker
local COUNTDOWN = 5        -- s
local JOIN_WAIT = 60       -- s
local REMIND_AT = 15       -- s before the lobby closes
local START_REACH = 10     -- m from the start line or organizer, plus SLACK
local CAR_REACH = 150      -- m from the grid spot where the car is made
local READY_WAIT = 20      -- s past the lobby for racers getting into their car
local NEAR_PLACE = 25      -- m: farther, the game is told to move the racer
local GRID_BACK = 6
local GRID_ROW = 8
local GRID_SIDE = 2.5
local FINISH_GRACE = 120   -- s
local RUN_LIMIT = 1800     -- s
local ZONE_BASE = 0x52430000
local TOP_SPEED = 130      -- m/s
local JUMP_SLACK = 40      -- m
local BACK_REACH = 30      -- m
local OUT_OF_CAR = 3       -- s
local BACK_GRACE = 3       -- s
local NEW_CAR_WAIT = 5     -- s
local ORGANIZER_ASIDE = 6  -- m

local TICK_MS = 250
local CAR_RETRY = 1        -- s between tries to make a racer's car
local MAX_COORD = 100000
local NAME_BYTES = 24
local STORY = 1
local SCENE_BASE = 1000    -- a player's cutscene zone is this plus their number
-- Homes of racers who disconnected; the oldest go first past this.
local LEFT_BEHIND_MAX = 4 * MAX_RACERS

local CARS = {tulip = "3d45e1e69ec09232"}
local DEFAULT_CAR = CARS.tulip
local WEATHERS = {"sunny", "clear", "clouds", "overcast", "fog", "drizzle", "rain", "thunder", "hurricane"}
local WEATHER = {}
for _, w in ipairs(WEATHERS) do
    WEATHER[w] = true
end

local USAGE = "Use /race join, /race leave, /race list or /race status. Admins: /race new <name>, /race edit <name>, "
    .. "/race cp, /race undo, /race car <model>, /race time <hh:mm>, /race weather <name>, /race ghost on|off, "
    .. "/race organizer [start], /race save, /race delete <name>, /race start, /race end."
local CONSOLE_USAGE = "From the console: race status, race end, race list or race delete <name>."
local NO_DRAFT = "Start with /race new <name>, or /race edit <name>."
local NO_POSITION = "Your position isn't known yet. Try again in a moment."

local atan2 = math.atan2 or math.atan

local races = {}        -- [name] = definition
local own = {}          -- [name] = true for the host's own
local shown = {}        -- the names that can be opened, in list order
local race = nil        -- the one race on, or nil
local serial = 0
local drafts = {}       -- [admin id] = {name, def}
local left_behind = {}  -- [player key] = {zone, race_zone}
local left_keys = {}    -- those keys, oldest first
local ticks = 0

local function int(n)
    return string.format("%d", math.floor(n))
end

local function tell(id, text)
    if id == 0 then
        print(text)
    else
        notice(id, text)
    end
end

local function to_everyone(text)
    net.emit(-1, "chat:add", {kind = "system", text = text})
end

local function valid_name(name)
    return type(name) == "string" and #name >= 1 and #name <= NAME_BYTES and name:match("^[a-z0-9_%-]+$") ~= nil
end

local function clean_name(name)
    return (tostring(name):sub(1, NAME_BYTES):gsub("[^%w _%-]", "?"))
end

local function ordinal(n)
    local last = n % 10
    local tens = n % 100
    if tens >= 11 and tens <= 13 then
        return int(n) .. "th"
    end
    if last == 1 then
        return int(n) .. "st"
    elseif last == 2 then
        return int(n) .. "nd"
    elseif last == 3 then
        return int(n) .. "rd"
    end
    return int(n) .. "th"
end

local function clock_text(ms)
    return string.format("%d:%02d.%d", math.floor(ms / 60000), math.floor(ms / 1000) % 60, math.floor(ms / 100) % 10)
end

-- Geometry, on the ground unless said otherwise.

local function ground(a, b)
    local dx, dy = b[1] - a[1], b[2] - a[2]
    return math.sqrt(dx * dx + dy * dy)
end

local function direction(a, b)
    local dx, dy = b[1] - a[1], b[2] - a[2]
    local length = math.sqrt(dx * dx + dy * dy)
    if length == 0 then
        return 0, 1
    end
    return dx / length, dy / length
end

local function heading_of(dx, dy)
    return math.deg(atan2(-dx, dy)) % 360
end

local function grid_spot(def, slot)
    local start = def.points[1]
    local dx, dy = direction(start, def.points[2])
    local i = slot - 1
    local back = GRID_BACK + GRID_ROW * math.floor(i / 2)
    local side = (i % 2 == 0) and -GRID_SIDE or GRID_SIDE
    local rx, ry = dy, -dx
    return {start[1] - dx * back + rx * side, start[2] - dy * back + ry * side, start[3]}, heading_of(dx, dy)
end

local function organizer_spot(def)
    local start = def.points[1]
    local spot = def.organizer
    if not spot then
        local dx, dy = direction(start, def.points[2])
        spot = {start[1] + dy * ORGANIZER_ASIDE, start[2] - dx * ORGANIZER_ASIDE, start[3]}
    end
    local vx, vy = start[1] - spot[1], start[2] - spot[2]
    local heading = 0
    if vx ~= 0 or vy ~= 0 then
        heading = heading_of(vx, vy)
    end
    return spot, heading
end

local function pos_of(p)
    if p and p.pos then
        return {p.pos.x, p.pos.y, p.pos.z}
    end
    return nil
end

-- Stored races, read leniently: a bad car, time or weather takes the
-- default; too few or too many points, or a bad one, damage the race.

local function coordinate(n)
    return type(n) == "number" and n == n and math.abs(n) < MAX_COORD
end

local function read_point(v)
    if type(v) == "table" and coordinate(v[1]) and coordinate(v[2]) and coordinate(v[3]) then
        return {v[1], v[2], v[3]}
    end
    return nil
end

local function model_of(value)
    if type(value) ~= "string" then
        return nil
    end
    value = value:lower()
    if CARS[value] then
        return CARS[value]
    end
    if value:sub(1, 2) == "0x" then
        value = value:sub(3)
    end
    if #value < 1 or #value > 16 or not value:match("^%x+$") or value:match("^0+$") then
        return nil
    end
    return value
end

local function car_label(hash)
    for name, h in pairs(CARS) do
        if h == hash then
            return name
        end
    end
    return hash
end

local function whole_in(v, most, default)
    if coordinate(v) and math.floor(v) >= 0 and math.floor(v) <= most then
        return math.floor(v)
    end
    return default
end

local function read_race(v)
    if type(v) ~= "table" then
        return nil
    end
    local list = v.points
    local bare = list == nil and v[1] ~= nil
    if bare then
        list = v
    end
    if type(list) ~= "table" then
        return nil
    end
    local points = {}
    while list[#points + 1] ~= nil do
        if #points == MAX_POINTS then
            return nil
        end
        local point = read_point(list[#points + 1])
        if not point then
            return nil
        end
        points[#points + 1] = point
    end
    if #points < 2 then
        return nil
    end
    if bare then
        return {points = points, car = DEFAULT_CAR, hour = 12, minute = 0, weather = "clear"}
    end
    local car = DEFAULT_CAR
    if type(v.car) == "string" and #v.car <= 16 and v.car:match("^%x+$") and not v.car:match("^0+$") then
        car = v.car:lower()
    end
    local weather = "clear"
    if type(v.weather) == "string" and WEATHER[v.weather] then
        weather = v.weather
    end
    return {
        points = points, car = car, hour = whole_in(v.hour, 23, 12), minute = whole_in(v.minute, 59, 0),
        weather = weather, ghost = v.ghost == true or nil, organizer = read_point(v.organizer),
    }
end

local function stored_table(key)
    local t = store.get(key)
    if type(t) == "table" then
        return t
    end
    return {}
end

local function load_races()
    races, own = {}, {}
    local bundled = BUNDLED_RACES
    if type(bundled) ~= "table" then
        bundled = {}
    end
    for name, v in pairs(bundled) do
        local def = valid_name(name) and read_race(v)
        if def then
            races[name] = def
        end
    end
    for _, key in ipairs({"tracks", "races"}) do
        for name, v in pairs(stored_table(key)) do
            if valid_name(name) then
                if v == false and key == "races" then
                    races[name] = nil
                    own[name] = nil
                else
                    local def = read_race(v)
                    if def then
                        races[name] = def
                        own[name] = true
                    end
                end
            end
        end
    end
    local mine, builtin = {}, {}
    for name in pairs(races) do
        if own[name] then
            mine[#mine + 1] = name
        else
            builtin[#builtin + 1] = name
        end
    end
    table.sort(mine)
    table.sort(builtin)
    shown = {}
    for _, list in ipairs({mine, builtin}) do
        for _, name in ipairs(list) do
            if #shown < MAX_RACES then
                shown[#shown + 1] = name
            end
        end
    end
end

local function is_shown(name)
    for _, n in ipairs(shown) do
        if n == name then
            return true
        end
    end
    return false
end

local function hhmm(def)
    return string.format("%02d:%02d", def.hour, def.minute)
end

local function describe(name, def)
    local text = name .. ": " .. int(math.max(#def.points - 1, 0)) .. " checkpoints, car " .. car_label(def.car) .. ", "
        .. hhmm(def) .. ", " .. def.weather
    if def.ghost then
        text = text .. ", no collisions"
    end
    if def.organizer then
        text = text .. ", its organizer placed"
    end
    return text
end

local function starts_list()
    local list = {}
    for _, name in ipairs(shown) do
        local def = races[name]
        local spot, heading = organizer_spot(def)
        local start = def.points[1]
        list[#list + 1] = {
            name = name, x = start[1], y = start[2], z = start[3],
            organizer = {x = spot[1], y = spot[2], z = spot[3], heading = heading},
            checkpoints = #def.points - 1, car = car_label(def.car), ghost = def.ghost == true, time = hhmm(def),
            weather = def.weather,
        }
    end
    return list
end

local function send_starts(target)
    local open = false
    if race and race.state == "lobby" then
        open = race.name
    end
    net.emit(target, "race:starts", starts_list(), open)
end

local function send_draft(id)
    local draft = drafts[id]
    if draft then
        net.emit(id, "race:draft", draft.name, math.max(#draft.def.points - 1, 0), #draft.def.points > 0)
    else
        net.emit(id, "race:draft")
    end
end

-- The race on now.

local function is_race_zone(zone)
    return type(zone) == "number" and zone >= ZONE_BASE
end

local function racer_of(id)
    return race and race.racers[id]
end

local function announce(text)
    for _, id in ipairs(race.order) do
        notice(id, text)
    end
end

local function to_racers(event, ...)
    for _, id in ipairs(race.order) do
        net.emit(id, event, race.serial, ...)
    end
end

local function present(id)
    local p = player(id)
    if p and p.zone == race.zone then
        return p
    end
    return nil
end

local function in_their_car(r, p)
    return r.car ~= nil and (p.car == nil or (p.car ~= false and p.car.object == r.car and p.car.driver))
end

local function driving(r, p)
    return p.car == nil or (p.car ~= false and p.car.object == r.car and p.car.driver) or not r.seen_in_car
end

local function next_distance(r, p)
    local point = race.def.points[r.next]
    local pos = pos_of(p)
    if not point or not pos then
        return math.huge
    end
    return ground(pos, point)
end

-- `seen`, when given, holds the racers' players as the tick looked them up.
local function standings(seen)
    local rows = {}
    for _, id in ipairs(race.order) do
        local r = race.racers[id]
        rows[#rows + 1] = {r = r, d = r.done and 0 or next_distance(r, seen and seen[id] or player(id))}
    end
    table.sort(rows, function(a, b)
        if a.r.done ~= b.r.done then
            return a.r.done
        end
        if a.r.done then
            return a.r.place < b.r.place
        end
        if a.r.next ~= b.r.next then
            return a.r.next > b.r.next
        end
        if a.d ~= b.d then
            return a.d < b.d
        end
        return a.r.id < b.r.id
    end)
    local out = {}
    for i, row in ipairs(rows) do
        local r = row.r
        out[i] = {
            id = r.id, name = r.name, place = r.place or i, cp = math.max(r.next - 2, 0), done = r.done, ms = r.ms or false,
        }
    end
    return out
end

local function send_standings(state, seen)
    local left = false
    if race.state == "lobby" then
        left = math.max(0, math.ceil(race.closes - now()))
    end
    to_racers("race:standings", state or race.state, standings(seen), left)
end

local function leave_behind(key, home)
    if left_behind[key] == nil then
        left_keys[#left_keys + 1] = key
    end
    left_behind[key] = home
    while #left_keys > LEFT_BEHIND_MAX do
        left_behind[table.remove(left_keys, 1)] = nil
    end
end

local function take_left_behind(key)
    local home = left_behind[key]
    if home then
        left_behind[key] = nil
        for i, k in ipairs(left_keys) do
            if k == key then
                table.remove(left_keys, i)
                break
            end
        end
    end
    return home
end

local function go_home(r)
    local p = player(r.id)
    if p then
        remove_held_car(r.id)
        if p.zone == race.zone then
            set_zone(r.id, r.home)
        end
    else
        if r.car then
            remove_object(r.car)
        end
        leave_behind(r.key, {zone = r.home, race_zone = race.zone})
    end
end

local function end_race(reason)
    if race.state == "running" then
        local parts = {}
        for _, row in ipairs(standings()) do
            if row.done then
                parts[#parts + 1] = ordinal(row.place) .. " " .. row.name .. " " .. clock_text(row.ms)
            else
                parts[#parts + 1] = "DNF " .. row.name
            end
        end
        to_everyone(race.name .. " race results: " .. table.concat(parts, ", "))
        send_standings("done")
    end
    to_racers("race:end", reason)
    for _, id in ipairs(race.order) do
        go_home(race.racers[id])
    end
    set_zone_ambient(race.zone, true)
    race = nil
    send_starts(-1)
end

local function all_finished()
    for _, id in ipairs(race.order) do
        if not race.racers[id].done then
            return false
        end
    end
    return true
end

local function remove_racer(id, reason)
    local r = race.racers[id]
    race.racers[id] = nil
    for i, other in ipairs(race.order) do
        if other == id then
            table.remove(race.order, i)
            break
        end
    end
    if player(id) then
        net.emit(id, "race:end", race.serial, reason)
    end
    go_home(r)
    if #race.order == 0 then
        end_race("Everyone left.")
    elseif race.state == "running" and all_finished() then
        end_race("Everyone has finished.")
    end
end

local function free_slot()
    local taken = {}
    for _, id in ipairs(race.order) do
        taken[race.racers[id].slot] = true
    end
    local slot = 1
    while taken[slot] do
        slot = slot + 1
    end
    return slot
end

local function join(id)
    if not race then
        tell(id, "No race is open. Go to a race's start on the map to open one.")
        return
    end
    if race.racers[id] then
        tell(id, "You are already in this race.")
        return
    end
    if race.state ~= "lobby" then
        tell(id, "This race has started. Wait for the next one.")
        return
    end
    local p = player(id)
    if not p or not p.pos then
        tell(id, "Be in the world to join a race.")
        return
    end
    if #race.order >= MAX_RACERS then
        tell(id, "The race is full (" .. int(MAX_RACERS) .. " racers).")
        return
    end
    local home = p.zone
    if home == SCENE_BASE + id then
        home = STORY
    elseif is_race_zone(home) then
        home = 0
    end
    local r = {
        id = id, key = p.key, name = clean_name(p.name), home = home, next = 2, done = false, slot = free_slot(),
        tried_at = -math.huge, car_at = -math.huge, at_grid = false, told_move = false, seen_in_car = false,
        needs_car = false,
    }
    race.racers[id] = r
    race.order[#race.order + 1] = id
    set_zone(id, race.zone)
    local def = race.def
    local spot = grid_spot(def, r.slot)
    net.emit(id, "race:track", race.serial, def.points, RADIUS, spot, race.name,
        {hour = def.hour, minute = def.minute, weather = def.weather, traffic = false, ghost = def.ghost == true})
    if r.car then
        net.emit(id, "race:car", race.serial, r.car)
    end
    announce(r.name .. " joined the race.")
end

local function open_race(id, name)
    if type(name) ~= "string" or not is_shown(name) then
        tell(id, "There is no race by that name.")
        return
    end
    local p = player(id)
    local pos = pos_of(p)
    local def = races[name]
    local reach = START_REACH + SLACK
    if not pos or (ground(pos, def.points[1]) > reach and ground(pos, organizer_spot(def)) > reach) then
        tell(id, "Go to the race's organizer to open it.")
        return
    end
    if race then
        if race.state == "lobby" and race.name == name then
            join(id)
        elseif race.racers[id] then
            tell(id, "You are already in a race.")
        else
            tell(id, "The " .. race.name .. " race is on. Wait for it to end.")
        end
        return
    end
    serial = serial + 1
    race = {
        serial = serial, name = name, def = def, zone = ZONE_BASE + serial, opener = id, state = "lobby",
        closes = now() + JOIN_WAIT, racers = {}, order = {}, finished = 0, reminded = false, cars_sent = "",
    }
    set_zone_ambient(race.zone, false)
    join(id)
    to_everyone(clean_name(p.name) .. " is starting the " .. name .. " race! Type /race join in the next "
        .. int(JOIN_WAIT) .. " seconds to take part.")
    send_starts(-1)
end

local function begin_count()
    if #race.def.points < 2 then
        end_race("The track has no checkpoints.")
        return
    end
    race.state = "countdown"
    race.start = now() + COUNTDOWN
    to_racers("race:countdown", COUNTDOWN * 1000)
    announce("The race starts in " .. int(COUNTDOWN) .. " seconds.")
    send_starts(-1)
end

local function back_point(r)
    local points = race.def.points
    if r.next <= 2 then
        return grid_spot(race.def, r.slot)
    end
    local last = points[r.next - 1]
    local ahead = points[math.min(r.next, #points)]
    return last, heading_of(direction(last, ahead))
end

local function send_back(r, why)
    net.emit(r.id, "race:back", race.serial, r.next)
    notice(r.id, "Sent back to your last checkpoint: " .. why .. ".")
    print(r.name .. " sent back: " .. why .. ".")
    r.back_at = now()
    r.out_since = nil
    r.last = nil
end

local function near_safe(r, pos)
    if ground(pos, (grid_spot(race.def, r.slot))) <= BACK_REACH then
        return true
    end
    for i = 2, r.next - 1 do
        if ground(pos, race.def.points[i]) <= BACK_REACH then
            return true
        end
    end
    return false
end

local function watch(r, p, t)
    local pos = pos_of(p)
    if not pos then
        return
    end
    if r.back_at and t - r.back_at < BACK_GRACE then
        r.last, r.seen_at = pos, t
        return
    end
    if r.last then
        local dt = math.max(t - r.seen_at, 0.25)
        local moved = ground(r.last, pos)
        if moved > TOP_SPEED * dt + JUMP_SLACK and not near_safe(r, pos) then
            send_back(r, string.format("moved %.0f m in %.1f s", moved, dt))
            return
        end
    end
    r.last, r.seen_at = pos, t
    if p.car and p.car.object == r.car then
        r.seen_in_car = true
    end
    if driving(r, p) then
        r.out_since = nil
        return
    end
    r.out_since = r.out_since or t
    if t - r.out_since >= OUT_OF_CAR then
        if p.car then
            send_back(r, "in another car")
        else
            send_back(r, "out of the race's car")
        end
    end
end

local function made_car(r, object)
    r.car = object
    r.car_at = now()
    r.seen_in_car = false
    net.emit(r.id, "race:car", race.serial, object)
end

local function replace_car(r, p)
    local spot, heading = back_point(r)
    local pos = pos_of(p)
    if not pos or ground(pos, spot) > CAR_REACH then
        return
    end
    local old = r.car
    local object = spawn_car(r.id, race.def.car, {handoff = true, at = spot, heading = heading})
    if not object then
        return
    end
    r.needs_car = false
    made_car(r, object)
    r.back_at = now()
    if old and old ~= object then
        remove_object(old)
    end
end

local function make_grid_car(r, p, t)
    if r.car or t - r.tried_at < CAR_RETRY then
        return
    end
    r.tried_at = t
    local spot, heading = grid_spot(race.def, r.slot)
    local pos = pos_of(p)
    local away = pos and ground(pos, spot) or math.huge
    if away <= CAR_REACH or r.at_grid then
        local object = spawn_car(r.id, race.def.car, {handoff = true, at = spot, heading = heading})
        if object then
            made_car(r, object)
            return
        end
    end
    if away > NEAR_PLACE and not r.told_move then
        r.told_move = true
        net.emit(r.id, "race:move", race.serial)
    end
end

local function finish(r)
    race.finished = race.finished + 1
    r.done = true
    r.place = race.finished
    r.ms = math.floor((now() - race.start) * 1000 + 0.5)
    race.first_finish = race.first_finish or now()
    to_racers("race:finish", r.id, r.name, r.place, r.ms)
    announce(r.name .. " finished " .. ordinal(r.place) .. " in " .. clock_text(r.ms) .. ".")
    if all_finished() then
        end_race("Everyone has finished.")
    end
end

local function lobby_step(t, seen)
    if not race.reminded and race.closes - t <= REMIND_AT then
        race.reminded = true
        to_everyone("The " .. race.name .. " race starts in " .. int(REMIND_AT) .. " seconds. /race join to take part.")
    end
    if t < race.closes then
        return
    end
    local waiting = 0
    for _, id in ipairs(race.order) do
        if not in_their_car(race.racers[id], seen[id]) then
            waiting = waiting + 1
        end
    end
    if waiting > 0 and not race.car_wait_until then
        race.car_wait_until = t + READY_WAIT
        local who, s = "1 racer", ""
        if waiting > 1 then
            who, s = int(waiting) .. " racers", "s"
        end
        announce("Waiting up to " .. int(READY_WAIT) .. " seconds for " .. who .. " to get into their car" .. s .. ".")
        send_standings(nil, seen)
    end
    if waiting == 0 or t >= race.car_wait_until then
        begin_count()
    end
end

local function sweep_strays()
    for _, p in ipairs(players()) do
        if is_race_zone(p.zone) and not (race and p.zone == race.zone and race.racers[p.id]) then
            local home = left_behind[p.key]
            local zone = 0
            if home and home.race_zone == p.zone then
                zone = home.zone
                take_left_behind(p.key)
            end
            set_zone(p.id, zone)
            notice(p.id, "You were in a race's part of the world without racing in it: back to the rest of the world.")
        end
    end
end

local function tick()
    ticks = ticks + 1
    local fourth = ticks % 4 == 0
    if fourth then
        sweep_strays()
    end
    if not race then
        return
    end
    local current = race
    local ids = {}
    for i, id in ipairs(race.order) do
        ids[i] = id
    end
    -- Each racer is looked up once a tick; what the tick does to them later does not need a newer look.
    local seen = {}
    for _, id in ipairs(ids) do
        if race ~= current then
            return
        end
        local p = player(id)
        if not p then
            remove_racer(id, "You left.")
        elseif p.zone ~= race.zone then
            remove_racer(id, "You left the race's part of the world.")
        else
            seen[id] = p
        end
    end
    if race ~= current then
        return
    end
    local t = now()
    if race.state == "lobby" then
        lobby_step(t, seen)
        if race ~= current then
            return
        end
    end
    if race.state == "countdown" and t >= race.start then
        race.state = "running"
        announce("Go!")
    end
    if race.state == "running" then
        if t - race.start > RUN_LIMIT or (race.first_finish and t - race.first_finish > FINISH_GRACE) then
            end_race("Time is up.")
            return
        end
        for _, id in ipairs(race.order) do
            local r = race.racers[id]
            local p = seen[id]
            if p and r.needs_car then
                replace_car(r, p)
            elseif p and not r.done and r.car then
                watch(r, p, t)
            end
        end
    else
        for _, id in ipairs(race.order) do
            make_grid_car(race.racers[id], seen[id], t)
        end
    end
    local cars = {}
    for _, id in ipairs(race.order) do
        local car = race.racers[id].car
        if car then
            cars[#cars + 1] = car
        end
    end
    local sent = table.concat(cars, ",")
    if sent ~= race.cars_sent then
        race.cars_sent = sent
        to_racers("race:cars", cars)
    end
    if fourth then
        send_standings(nil, seen)
    end
end

-- Events from games.

local function running_racer(src, n)
    if not race or race.state ~= "running" or n ~= race.serial then
        return nil
    end
    local r = race.racers[src]
    if not r or r.done then
        return nil
    end
    return r
end

net.on("race:open", function(src, name)
    if player(src) then
        open_race(src, name)
    end
end)

net.on("race:hit", function(src, n, index)
    local r = running_racer(src, n)
    if not r or now() < race.start then
        return
    end
    local p = present(src)
    local point = race.def.points[r.next]
    local pos = pos_of(p)
    if index ~= r.next or not pos or ground(pos, point) > RADIUS + SLACK or math.abs(pos[3] - point[3]) > HEIGHT + SLACK
            or (r.car and not driving(r, p)) then
        net.emit(src, "race:progress", race.serial, r.next, false)
        return
    end
    r.next = r.next + 1
    if r.next > #race.def.points then
        finish(r)
    else
        net.emit(src, "race:progress", race.serial, r.next, true)
    end
end)

net.on("race:here", function(src, n)
    local r = racer_of(src)
    if r and n == race.serial then
        r.at_grid = true
    end
end)

net.on("race:wrecked", function(src, n)
    local r = running_racer(src, n)
    if r and not r.needs_car and now() - r.car_at >= NEW_CAR_WAIT then
        r.needs_car = true
    end
end)

net.on("race:ask", function(src)
    send_starts(src)
    if drafts[src] then
        send_draft(src)
    end
end)

net.on("tavo:mode", function(src, story)
    local r = racer_of(src)
    if r then
        r.home = story == true and STORY or 0
    end
end)

-- Defining races.

local function add_point(id, point)
    local def = drafts[id].def
    if #def.points >= MAX_POINTS then
        tell(id, "A track has at most " .. int(MAX_POINTS) .. " points.")
        return
    end
    local last = def.points[#def.points]
    if last and ground(last, point) < GAP then
        tell(id, "Too close to the last point: keep " .. int(GAP) .. " m apart.")
        return
    end
    def.points[#def.points + 1] = point
    if #def.points == 1 then
        tell(id, "Start line set. Drive on and add checkpoints with E or /race cp.")
    else
        tell(id, "Checkpoint " .. int(#def.points - 1) .. " added.")
    end
    send_draft(id)
end

net.on("race:cp", function(src)
    if drafts[src] and is_admin(src) then
        local pos = pos_of(player(src))
        if pos and read_point(pos) then
            add_point(src, pos)
        else
            tell(src, NO_POSITION)
        end
    end
end)

local function copy_def(def)
    local points = {}
    for i, p in ipairs(def.points) do
        points[i] = {p[1], p[2], p[3]}
    end
    local organizer = nil
    if def.organizer then
        organizer = {def.organizer[1], def.organizer[2], def.organizer[3]}
    end
    return {
        points = points, car = def.car, hour = def.hour, minute = def.minute, weather = def.weather,
        ghost = def.ghost, organizer = organizer,
    }
end

local function set_store(key, value)
    local ok, err = pcall(store.set, key, value)
    if not ok then
        print("store " .. key .. ": " .. tostring(err))
    end
    return ok
end

local function save(id)
    local draft = drafts[id]
    local def = draft.def
    if #def.points < 2 then
        tell(id, "A race needs a start line and at least one checkpoint.")
        return
    end
    if not own[draft.name] then
        local count = 0
        for _ in pairs(own) do
            count = count + 1
        end
        if count >= MAX_RACES then
            tell(id, "There are " .. int(MAX_RACES) .. " races already: /race delete one first.")
            return
        end
    end
    local stored = stored_table("races")
    stored[draft.name] = {
        points = def.points, car = def.car, hour = def.hour, minute = def.minute, weather = def.weather,
        ghost = def.ghost, organizer = def.organizer,
    }
    if not set_store("races", stored) then
        tell(id, draft.name .. " was not saved: the race store is full.")
        return
    end
    drafts[id] = nil
    load_races()
    tell(id, "Saved " .. draft.name .. ". Its start is on everyone's map.")
    send_draft(id)
    send_starts(-1)
end

local function delete(id, name)
    if not races[name] then
        tell(id, "No race by that name.")
        return
    end
    if race and race.name == name then
        tell(id, "That race is on. /race end first.")
        return
    end
    local stored = stored_table("races")
    stored[name] = nil
    if type(BUNDLED_RACES) == "table" and BUNDLED_RACES[name] ~= nil then
        stored[name] = false
    end
    local tracks = store.get("tracks")
    local ok = set_store("races", stored)
    if ok and type(tracks) == "table" and tracks[name] ~= nil then
        tracks[name] = nil
        ok = set_store("tracks", tracks)
    end
    load_races()
    if not ok then
        tell(id, "The " .. name .. " race could not be deleted: the race store is full.")
        return
    end
    tell(id, "Deleted the " .. name .. " race.")
    send_starts(-1)
end

local function define(id, word, args)
    if word == "new" or word == "edit" then
        local name = (args[2] or ""):lower()
        if word == "new" then
            if not valid_name(name) then
                tell(id, "Name it with up to 24 letters, digits, - or _.")
            elseif races[name] then
                tell(id, "There is a race by that name. /race edit " .. name .. " changes it.")
            else
                drafts[id] = {name = name, def = {points = {}, car = DEFAULT_CAR, hour = 12, minute = 0, weather = "clear"}}
                tell(id, "Defining the " .. name .. " race. /race cp (or E) at the start line, then at each checkpoint "
                    .. "in order; /race car, /race time, /race weather, /race ghost and /race organizer set the rest; "
                    .. "/race save when done.")
                send_draft(id)
            end
        elseif not races[name] then
            tell(id, "No race by that name. /race list shows them.")
        else
            drafts[id] = {name = name, def = copy_def(races[name])}
            tell(id, "Editing " .. name .. ". /race save when done. " .. describe(name, races[name]))
            send_draft(id)
        end
        return
    end
    if word == "delete" then
        delete(id, (args[2] or ""):lower())
        return
    end
    local draft = drafts[id]
    if not draft then
        tell(id, NO_DRAFT)
        return
    end
    local def = draft.def
    local value = args[2]
    if word == "cp" then
        if #args > 1 then
            local x, y, z = tonumber(args[2]), tonumber(args[3]), tonumber(args[4])
            local point = #args == 4 and read_point({x, y, z})
            if point then
                add_point(id, point)
            else
                tell(id, "Use /race cp, or /race cp <x> <y> <z>.")
            end
            return
        end
        local pos = pos_of(player(id))
        if pos and read_point(pos) then
            add_point(id, pos)
        else
            tell(id, NO_POSITION)
        end
        return
    elseif word == "undo" then
        if #def.points == 0 then
            tell(id, "The track has no points.")
            return
        end
        table.remove(def.points)
        tell(id, "Removed. The track has " .. int(#def.points) .. " points.")
    elseif word == "car" then
        local model = model_of(value)
        if not model then
            tell(id, "Give a car by name (tulip) or its model hash in hex.")
            return
        end
        def.car = model
        tell(id, "Car set: " .. car_label(model) .. ".")
    elseif word == "time" then
        local h, m = (value or ""):match("^(%d+):(%d+)$")
        h, m = tonumber(h), tonumber(m)
        if not h or h > 23 or m > 59 then
            tell(id, "Give the time as hh:mm, 00:00 to 23:59.")
            return
        end
        def.hour, def.minute = h, m
        tell(id, "Time set: " .. string.format("%02d:%02d", h, m) .. ".")
    elseif word == "weather" then
        local w = (value or ""):lower()
        if not WEATHER[w] then
            tell(id, "Weathers: " .. table.concat(WEATHERS, ", ") .. ".")
            return
        end
        def.weather = w
        tell(id, "Weather set: " .. w .. ".")
    elseif word == "ghost" then
        local on = (value or ""):lower()
        if on == "on" then
            def.ghost = true
            tell(id, "Ghost race: no collisions between the cars.")
        elseif on == "off" then
            def.ghost = nil
            tell(id, "The cars collide after the start.")
        else
            tell(id, "/race ghost on: the cars pass through each other the whole race; off: they collide after the start.")
            return
        end
    elseif word == "organizer" then
        if (value or ""):lower() == "start" then
            def.organizer = nil
            tell(id, "The organizer stands beside the start line.")
        else
            local pos = pos_of(player(id))
            if not pos or not read_point(pos) then
                tell(id, NO_POSITION)
                return
            end
            def.organizer = pos
            tell(id, "The organizer stands here, facing the start line. /race organizer start puts them back beside it.")
        end
    elseif word == "save" then
        save(id)
        return
    end
    send_draft(id)
end

local function list(id)
    if #shown == 0 then
        tell(id, "No races yet. An admin makes one with /race new <name>.")
    else
        tell(id, "Races: " .. table.concat(shown, ", ") .. ". Go to one's start on the map to open it.")
    end
end

local function status(id)
    if not race then
        tell(id, "No race is on. Go to a race's start on the map to open one.")
        return
    end
    local names = {}
    for _, rid in ipairs(race.order) do
        names[#names + 1] = race.racers[rid].name
    end
    local who = "none"
    if #names > 0 then
        who = table.concat(names, ", ")
    end
    tell(id, "The " .. race.name .. " race: " .. race.state .. ", " .. int(#race.def.points - 1) .. " checkpoints, racers: "
        .. who .. ".")
end

local DEFINING = {
    new = true, edit = true, cp = true, undo = true, car = true, time = true, weather = true, ghost = true,
    organizer = true, save = true, delete = true,
}
local FROM_CONSOLE = {status = true, ["end"] = true, list = true, tracks = true, delete = true}

register_command("race", function(src, args)
    local word = (args[1] or "status"):lower()
    if src == 0 and not FROM_CONSOLE[word] then
        print(CONSOLE_USAGE)
        return
    end
    if word == "status" then
        status(src)
    elseif word == "list" or word == "tracks" then
        list(src)
    elseif word == "join" then
        join(src)
    elseif word == "leave" then
        local r = racer_of(src)
        if not r then
            tell(src, "You are not in a race.")
            return
        end
        for _, id in ipairs(race.order) do
            if id ~= src then
                notice(id, r.name .. " left the race.")
            end
        end
        remove_racer(src, "You left the race.")
    elseif word == "start" then
        if not race then
            tell(src, "No race is open.")
        elseif race.opener ~= src and not is_admin(src) then
            tell(src, "Only whoever opened the race can start it early.")
        elseif race.state ~= "lobby" then
            tell(src, "The race has already started.")
        else
            begin_count()
        end
    elseif word == "end" then
        if not race then
            tell(src, "No race is on.")
        elseif race.opener ~= src and not is_admin(src) then
            tell(src, "Only whoever opened the race can end it.")
        else
            end_race("The race was called off.")
            tell(src, "Race ended.")
        end
    elseif DEFINING[word] then
        if not is_admin(src) then
            tell(src, "Only admins can define races.")
            return
        end
        define(src, word, args)
    else
        tell(src, USAGE)
    end
end, {
    help = "car races: /race join, leave, list, status; admins: new, edit, cp, undo, car, time, weather, ghost, "
        .. "organizer, save, delete, start, end",
    usage = "/race <join | leave | list | status | start | end>",
    details = {
        "join, leave: the race open at the start you are at",
        "list: the races; status (or nothing): the race on now",
        "start, end: for whoever opened the race, or an admin",
        "admins: new <name>, edit <name>, cp (a checkpoint here), undo, car <model>, time <hh:mm>, weather <name>, "
            .. "save, delete <name>",
        "admins: ghost on|off (cars pass through each other), organizer [start] (where its organizer stands)",
    },
    complete = {
        "join", "leave", "list", "status", "start", "end", "new", "edit", "cp", "undo", "car", "time", "weather",
        "ghost", "organizer", "save", "delete",
    },
})

-- Hits on racers and their cars count only as racing: cars bumping cars.
on("impact", function(attacker, impact)
    if not race or type(impact) ~= "table" or type(impact.target) ~= "table" then
        return true
    end
    local target = impact.target
    local hits_race = target.player ~= nil and race.racers[target.player] ~= nil
    if not hits_race and target.object ~= nil then
        for _, id in ipairs(race.order) do
            hits_race = hits_race or race.racers[id].car == target.object
        end
    end
    if not hits_race then
        return true
    end
    return race.racers[attacker] ~= nil and (impact.kind == "vehicle" or impact.kind == "push")
end)

on("player_joined", function(p)
    local home = take_left_behind(p.key)
    if home then
        local now_p = player(p.id)
        if now_p and now_p.zone == home.race_zone then
            set_zone(p.id, home.zone)
        end
    end
    send_starts(p.id)
end)

on("player_left", function(p)
    drafts[p.id] = nil
    if racer_of(p.id) then
        remove_racer(p.id, "You left.")
    end
end)

on("resource_stopping", function()
    if race then
        end_race("Races were turned off on this server.")
    end
end)

load_races()
send_starts(-1)
set_interval(TICK_MS, tick)
