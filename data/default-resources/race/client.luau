-- The race as this game shows it: the starts on the map, the track, the
-- countdown and the standings. The server owns the race; this script says
-- where the player is in it and does what the server asks.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    every_frame = tavo.every_frame,      -- (fn): once per frame
    key_pressed = tavo.key_pressed,      -- (name): the key went down this frame
    now = tavo.now,                      -- (): seconds
    my_id = tavo.my_id,                  -- (): this player's number
    my_position = tavo.my_position,      -- (): x, y, z, heading in degrees; nil while nowhere
    notify = tavo.notify,                -- (text): a short notice on screen
    set_marker = tavo.set_marker,        -- (key, {x, y, z, label}): a radar and map marker, made or moved
    remove_marker = tavo.remove_marker,  -- (key): takes the marker away
    show_checkpoint = tavo.show_checkpoint, -- (x, y, z, radius, next x, y, z or nil): the ring to drive through
    hide_checkpoint = tavo.hide_checkpoint, -- (): takes the ring away
    set_organizer = tavo.set_organizer,  -- (key, {x, y, z, heading} or nil): the race's organizer figure
    move_me = tavo.move_me,              -- (x, y, z, fn()): moves the player, fn once there; nil when the game can't
    seat_in = tavo.seat_in,              -- (object, fn()): puts the player in the driver's seat of that car
    repair_car = tavo.repair_car,        -- (object, x, y, z, heading): the car back on that spot, repaired
    car_wrecked = tavo.car_wrecked,      -- (object): whether the car is past repair
    set_world = tavo.set_world,          -- ({hour, minute, weather, traffic}): this player's own time and weather
    reset_world = tavo.reset_world,      -- (): the server's time and weather again
    set_ghosts = tavo.set_ghosts,        -- (objects, on): those cars pass through each other, or collide again
    show_hud = tavo.show_hud,            -- (lines): the race's heads-up lines; nil or {} hides them
}

local OPEN_REACH = 8         -- m from a start
local ORGANIZER_REACH = 3    -- m from an organizer
local GRID_REACH = 8         -- m from the grid spot, and GRID_HEIGHT up or down
local GRID_HEIGHT = 5
local HIT_HEIGHT = 15        -- m up or down of a checkpoint
local ACTION_KEY = "E"

local starts = {}    -- the races' starts as the server listed them
local open = false   -- the race open for joining
local draft = nil    -- {name, checkpoints, start}: an admin's unsaved race
local track = nil    -- {serial, points, radius, grid, name, world}
local car = nil      -- the race's car for this player
local cars = {}
local next_point = 2
local claimed = 0    -- the point last claimed, until the server answers
local here_sent = false
local wreck_told = false
local go_at = nil    -- when the countdown ends, on this game's clock
local standing = nil -- {state, rows, left}
local ghosted = nil  -- whether the race's cars pass through each other now

local function ground(x, y, px, py)
    return math.sqrt((x - px) ^ 2 + (y - py) ^ 2)
end

local function draw_starts()
    for i = 1, 64 do
        game.remove_marker("race-start" .. i)
        game.set_organizer("race-organizer" .. i, nil)
    end
    if track then
        return
    end
    for i, s in ipairs(starts) do
        game.set_marker("race-start" .. i, {x = s.x, y = s.y, z = s.z, label = "Race: " .. s.name})
        game.set_organizer("race-organizer" .. i, s.organizer)
    end
end

local function draw_next()
    if not track or next_point > #track.points then
        game.hide_checkpoint()
        return
    end
    local p = track.points[next_point]
    local after = track.points[next_point + 1]
    if after then
        game.show_checkpoint(p[1], p[2], p[3], track.radius, after[1], after[2], after[3])
    else
        game.show_checkpoint(p[1], p[2], p[3], track.radius)
    end
end

local function leave_track()
    game.set_ghosts(cars, false)
    track, car, cars, go_at, standing, ghosted = nil, nil, {}, nil, nil, nil
    game.hide_checkpoint()
    game.show_hud({})
    game.reset_world()
    draw_starts()
end

-- The cars pass through each other until the start, and the whole race in a ghost race.
local function set_ghosts(force)
    local on = track.world.ghost == true or not go_at or game.now() < go_at
    if force or on ~= ghosted then
        ghosted = on
        game.set_ghosts(cars, on)
    end
end

local function ours(serial)
    return track ~= nil and serial == track.serial
end

local function hud()
    if not track then
        return
    end
    local lines = {track.name .. ": checkpoint " .. math.max(next_point - 2, 0) .. " of " .. (#track.points - 1)}
    if go_at and game.now() < go_at then
        lines[#lines + 1] = string.format("%d", math.ceil(go_at - game.now()))
    end
    if standing then
        for _, row in ipairs(standing.rows) do
            lines[#lines + 1] = row.place .. ". " .. row.name
        end
    end
    game.show_hud(lines)
end

game.on("resource_started", function()
    game.to_server("race:ask")
end)

game.on_server("race:starts", function(list, open_name)
    if type(list) ~= "table" then
        return
    end
    starts, open = list, open_name
    draw_starts()
end)

game.on_server("race:draft", function(name, checkpoints, start)
    if type(name) == "string" then
        draft = {name = name, checkpoints = checkpoints, start = start}
    else
        draft = nil
    end
end)

game.on_server("race:track", function(serial, points, radius, grid, name, world)
    if type(points) ~= "table" or type(world) ~= "table" then
        return
    end
    track = {serial = serial, points = points, radius = radius, grid = grid, name = name, world = world}
    next_point, claimed, here_sent, car = 2, 0, false, nil
    cars, go_at, standing, ghosted = {}, nil, nil, nil
    game.set_world({hour = world.hour, minute = world.minute, weather = world.weather, traffic = world.traffic})
    draw_starts()
    draw_next()
end)

game.on_server("race:car", function(serial, object)
    if not ours(serial) then
        return
    end
    car, wreck_told = object, false
    game.seat_in(object, function() end)
end)

game.on_server("race:move", function(serial)
    if ours(serial) and type(track.grid) == "table" and game.move_me then
        game.move_me(track.grid[1], track.grid[2], track.grid[3], function() end)
    end
end)

game.on_server("race:cars", function(serial, list)
    if ours(serial) and type(list) == "table" then
        cars = list
        set_ghosts(true)
    end
end)

game.on_server("race:countdown", function(serial, ms)
    if ours(serial) and type(ms) == "number" then
        go_at = game.now() + ms / 1000
    end
end)

game.on_server("race:progress", function(serial, n, accepted)
    if not ours(serial) or type(n) ~= "number" then
        return
    end
    next_point, claimed = n, 0
    draw_next()
end)

game.on_server("race:back", function(serial, n)
    if not ours(serial) or type(n) ~= "number" then
        return
    end
    next_point, claimed = n, 0
    -- The grid before the first checkpoint, else the last one passed, facing the next point.
    local spot, from = track.grid, track.points[1]
    if n > 2 then
        spot, from = track.points[n - 1], track.points[n - 1]
    end
    local to = track.points[math.min(n, #track.points)]
    if car and type(spot) == "table" and from and to then
        local heading = math.deg((math.atan2 or math.atan)(from[1] - to[1], to[2] - from[2])) % 360
        game.repair_car(car, spot[1], spot[2], spot[3], heading)
        game.seat_in(car, function() end)
    end
    draw_next()
end)

game.on_server("race:standings", function(serial, state, rows, left)
    if ours(serial) and type(rows) == "table" then
        standing = {state = state, rows = rows, left = left}
        hud()
    end
end)

game.on_server("race:finish", function(serial, id)
    if ours(serial) and id == game.my_id() then
        next_point = #track.points + 1
        game.hide_checkpoint()
    end
end)

game.on_server("race:end", function(serial, reason)
    if ours(serial) then
        if type(reason) == "string" then
            game.notify(reason)
        end
        leave_track()
    end
end)

game.every_frame(function()
    local x, y, z = game.my_position()
    if not x then
        return
    end
    if game.key_pressed(ACTION_KEY) then
        if draft then
            game.to_server("race:cp")
        elseif not track then
            for _, s in ipairs(starts) do
                local o = s.organizer
                if ground(s.x, s.y, x, y) <= OPEN_REACH or (o and ground(o.x, o.y, x, y) <= ORGANIZER_REACH) then
                    game.to_server("race:open", s.name)
                    break
                end
            end
        end
    end
    if not track then
        return
    end
    local grid = track.grid
    if not here_sent and type(grid) == "table" and ground(grid[1], grid[2], x, y) <= GRID_REACH
            and math.abs(grid[3] - z) <= GRID_HEIGHT then
        here_sent = true
        game.to_server("race:here", track.serial)
    end
    local p = track.points[next_point]
    if p and claimed ~= next_point and (not go_at or game.now() >= go_at) and ground(p[1], p[2], x, y) <= track.radius
            and math.abs(p[3] - z) <= HIT_HEIGHT then
        claimed = next_point
        game.to_server("race:hit", track.serial, next_point)
    end
    set_ghosts(false)
    if car and not wreck_told and game.car_wrecked(car) then
        wreck_told = true
        game.to_server("race:wrecked", track.serial)
    end
    hud()
end)
