-- Markers on the radar and map for the players this game knows, which are
-- the ones near enough to be streamed; /blips turns them on and off.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    every = tavo.every,                  -- (seconds, fn)
    register_command = tavo.register_command, -- (name, fn(args), options)
    my_id = tavo.my_id,                  -- (): this player's number
    others = tavo.others,                -- (): {id, name, x, y, z} of the players this game knows
    set_marker = tavo.set_marker,        -- (key, {x, y, z, label}): a radar and map marker, made or moved
    remove_marker = tavo.remove_marker,  -- (key): takes the marker away
    notify = tavo.notify,                -- (text): a short notice on screen
}

local REFRESH_S = 1

local shown = true
local markers = {}  -- [id] = true for each marker placed

local function clear()
    for id in pairs(markers) do
        game.remove_marker("player" .. id)
    end
    markers = {}
end

local function refresh()
    if not shown or not game.set_marker then
        return
    end
    local mine = game.my_id()
    local seen = {}
    for _, p in ipairs(game.others()) do
        if p.id ~= mine then
            seen[p.id] = true
            markers[p.id] = true
            game.set_marker("player" .. p.id, {x = p.x, y = p.y, z = p.z, label = p.name})
        end
    end
    for id in pairs(markers) do
        if not seen[id] then
            markers[id] = nil
            game.remove_marker("player" .. id)
        end
    end
end

game.on("resource_started", function()
    game.every(REFRESH_S, refresh)
end)

game.register_command("blips", function(args)
    local word = args[1]
    if word == "status" then
        game.notify(shown and "Player markers are on." or "Player markers are off.")
        return
    end
    if word ~= nil and word ~= "on" and word ~= "off" then
        game.notify("Usage: /blips [on | off | status]")
        return
    end
    if word == nil then
        shown = not shown
    else
        shown = word == "on"
    end
    if shown then
        refresh()
    else
        clear()
    end
    game.notify(shown and "Player markers are on." or "Player markers are off.")
end, {
    help = "toggles nearby player radar markers: /blips [on|off|status]",
    usage = "/blips [on | off | status]",
    details = {"nothing: turns them on or off", "on, off: turns them on or off", "status: says which"},
    complete = {"on", "off", "status"},
})
