-- Proximity voice in each game: the range the server set, a map of who is
-- around and inside it, and a list of who the player hears talking.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    register_command = tavo.register_command, -- (name, fn(args), options)
    notify = tavo.notify,                -- (text): a short notice on screen
    post_page = tavo.post_page,          -- (message): a window message to this resource's page
    pages_supported = tavo.pages_supported, -- (): whether this game shows browser pages
    open_voice_settings = tavo.open_voice_settings, -- (): the game's voice settings screen
    wideband_voice = tavo.wideband_voice, -- (on)
    my_id = tavo.my_id,                  -- (): this player's number
    my_position = tavo.my_position,      -- (): x, y, z, heading in degrees; nil while nowhere
    others = tavo.others,                -- (): {id, name, x, y, z} of the players this game knows
    talking = tavo.talking,              -- (id): whether that player is heard talking now
    menus_open = tavo.menus_open,        -- (): the game's own map or menus are open
    bound_key = tavo.bound_key,          -- (command): the key bound to it, or nil
    every = tavo.every,                  -- (seconds, fn)
    now = tavo.now,                      -- (): seconds
    encode = tavo.json_encode,           -- (value): JSON text
}

local TICK_S = 0.2
local REACH = 1.6
local UNKNOWN_M = 30
local MAP_ROWS = 24
local NAME_CHARS = 24
local LIST_ROWS = 6
local FADE_S = 1.5
local ASK_GAP_S = 5

local range = {}          -- {mode, metres} from voice:range
local map_on = false
local list_on = true
local last_ask = nil
local map_sent, list_sent = nil, nil

-- Talking list state.
local shown = {}          -- newest first: {id, name, d, on, stopped_at}
local waiting = {}        -- in the order they started
local started = {}        -- [id] = true while talking and listed or waiting

local function short_name(name)
    name = tostring(name or "")
    if utf8.len(name) and utf8.len(name) > NAME_CHARS then
        return name:sub(1, utf8.offset(name, NAME_CHARS + 1) - 1)
    end
    return name
end

local function send_if_changed(message, last)
    local text = game.encode(message)
    if text ~= last then
        game.post_page(message)
    end
    return text
end

local function hide_map()
    if map_sent ~= "hidden" then
        game.post_page({type = "tavo-voicemap-hide"})
        map_sent = "hidden"
    end
end

local function hide_list()
    shown, waiting, started = {}, {}, {}
    if list_sent ~= "hidden" then
        game.post_page({type = "tavo-voicelist-hide"})
        list_sent = "hidden"
    end
end

local function around(x, y, z)
    local me = game.my_id()
    local found = {}
    for _, p in ipairs(game.others()) do
        if p.id ~= me then
            local dx, dy, dz = p.x - x, p.y - y, p.z - z
            found[#found + 1] = {p = p, dx = dx, dy = dy, d = math.sqrt(dx * dx + dy * dy + dz * dz)}
        end
    end
    table.sort(found, function(a, b) return a.d < b.d end)
    return found
end

local function half(v)
    return math.floor(v * 2 + 0.5) / 2
end

local function update_map()
    local x, y, z, heading = game.my_position()
    if not x or game.menus_open() then
        hide_map()
        return
    end
    if not range.metres and (not last_ask or game.now() - last_ask >= ASK_GAP_S) then
        last_ask = game.now()
        game.to_server("voice:ask")
    end
    local metres = range.metres or UNKNOWN_M
    local h = math.rad(heading or 0)
    local rows, inside = {}, 0
    for _, near in ipairs(around(x, y, z)) do
        if near.d > metres * REACH then
            break
        end
        local is_inside = near.d <= metres
        if is_inside then
            inside = inside + 1
        end
        if #rows < MAP_ROWS then
            -- Turned so that ahead is where the player faces.
            local right = near.dx * math.cos(h) + near.dy * math.sin(h)
            local ahead = -near.dx * math.sin(h) + near.dy * math.cos(h)
            rows[#rows + 1] = {
                id = near.p.id, name = short_name(near.p.name), x = half(right), y = half(ahead),
                d = math.floor(near.d + 0.5), inside = is_inside, talking = game.talking(near.p.id) == true,
            }
        end
    end
    local record = {
        mode = range.mode, metres = range.metres, inside = inside, turned = true,
        talking = game.talking(game.my_id()) == true, key = game.bound_key("voicemap"), rows = rows,
    }
    map_sent = send_if_changed({type = "tavo-voicemap", map = record}, map_sent)
end

local function update_list()
    local x, y, z = game.my_position()
    if not x or game.menus_open() then
        hide_list()
        return
    end
    local t = game.now()
    local distance = {}
    local newcomers = {}
    for _, near in ipairs(around(x, y, z)) do
        distance[near.p.id] = math.floor(near.d + 0.5)
        if game.talking(near.p.id) and not started[near.p.id] then
            newcomers[#newcomers + 1] = near.p
        end
    end
    table.sort(newcomers, function(a, b) return a.id < b.id end)
    for _, p in ipairs(newcomers) do
        started[p.id] = true
        waiting[#waiting + 1] = {id = p.id, name = short_name(p.name)}
    end
    local kept = {}
    for _, row in ipairs(shown) do
        local on = game.talking(row.id) == true
        if not on and not row.stopped_at then
            row.stopped_at = t
        elseif on then
            row.stopped_at = nil
        end
        if not row.stopped_at or t - row.stopped_at < FADE_S then
            row.on = on
            row.d = distance[row.id]
            kept[#kept + 1] = row
        else
            started[row.id] = nil
        end
    end
    shown = kept
    while #shown < LIST_ROWS and #waiting > 0 do
        local next_row = table.remove(waiting, 1)
        next_row.on = true
        next_row.d = distance[next_row.id]
        table.insert(shown, 1, next_row)
    end
    local rows = {}
    for i, row in ipairs(shown) do
        rows[i] = {id = row.id, name = row.name, d = row.d, on = row.on}
    end
    list_sent = send_if_changed({type = "tavo-voicelist", list = {rows = rows, more = #waiting}}, list_sent)
end

game.on("resource_started", function()
    game.wideband_voice(true)
end)

game.on_server("voice:range", function(mode, metres)
    range = {mode = mode, metres = metres}
end)

game.register_command("voice", function()
    game.open_voice_settings()
end, {
    help = "open Tavo voice settings; your talk key is N unless you change it", usage = "/voice",
    details = {"no values: opens the voice settings; /voicerange sets how far you carry"},
})

local function switch(name, value, current)
    if value == nil then
        return not current
    elseif value == "on" then
        return true
    elseif value == "off" then
        return false
    elseif value == "status" then
        return current
    end
    game.notify("Use /" .. name .. ", /" .. name .. " on, /" .. name .. " off, or /" .. name .. " status.")
    return nil
end

game.register_command("voicemap", function(args)
    local on = switch("voicemap", args[1], map_on)
    if on == nil then
        return
    end
    if not game.pages_supported() then
        game.notify("The voice range map needs Tavo's browser UI (F9: nui status).")
        return
    end
    map_on = on
    if on then
        local key = game.bound_key("voicemap")
        game.notify("Voice range map is on." .. (key and (" " .. key .. " hides it.") or ""))
    else
        hide_map()
        game.notify("Voice range map is off.")
    end
end, {
    help = "shows who is around you and inside your voice range: /voicemap [on|off|status]",
    usage = "/voicemap [on | off | status]", complete = {"on", "off", "status"},
})

game.register_command("voicelist", function(args)
    local on = switch("voicelist", args[1], list_on)
    if on == nil then
        return
    end
    if not game.pages_supported() then
        game.notify("The talking list needs Tavo's browser UI (F9: nui status).")
        return
    end
    list_on = on
    if on then
        game.notify("Talking list is on.")
    else
        hide_list()
        game.notify("Talking list is off until /voicelist on.")
    end
end, {
    help = "shows who you hear talking, top right (on by default): /voicelist [on|off|status]",
    usage = "/voicelist [on | off | status]", complete = {"on", "off", "status"},
})

game.every(TICK_S, function()
    if map_on then
        update_map()
    end
    if list_on then
        update_list()
    end
end)
