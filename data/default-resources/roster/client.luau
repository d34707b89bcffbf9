-- The list of players in the session with their numbers, opened with the
-- backtick key, RB and D-pad down, or /roster. Only this game is involved.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    every = tavo.every,                  -- (seconds, fn)
    every_frame = tavo.every_frame,      -- (fn): once per frame
    key_pressed = tavo.key_pressed,      -- (name): the key went down this frame
    register_command = tavo.register_command, -- (name, fn(args), options)
    post_page = tavo.post_page,          -- (message): a window message to this resource's page
    on_page = tavo.on_page,              -- (callback, fn(data) -> answer)
    my_id = tavo.my_id,                  -- (): this player's number
    my_name = tavo.my_name,              -- (): this player's name
    others = tavo.others,                -- (): {id, name, x, y, z} of the players this game knows
    session_info = tavo.session_info,    -- (): {total, mode, latency, voice} of this session
    is_muted = tavo.is_muted,            -- (id): whether that player is muted here; nil when the game has no mutes
    set_muted = tavo.set_muted,          -- (id, muted): mutes or unmutes; true when it worked
    json_encode = tavo.json_encode,      -- (value): JSON text
}

local PART_ROWS = 64
local MAX_NAME = 40
local REFRESH_S = 1
local CLOSE_KEY = "`"

local open = false
local refresh = 0
local last_sent = nil

local function cut(name)
    name = tostring(name or "")
    if utf8.len(name) and utf8.len(name) > MAX_NAME then
        name = name:sub(1, utf8.offset(name, MAX_NAME + 1) - 1)
    end
    return name
end

-- The player first, then the others by number.
local function rows()
    local mine = game.my_id()
    local list = {{id = mine, name = cut(game.my_name()), self = true, muted = false}}
    local others = {}
    for _, p in ipairs(game.others()) do
        if p.id ~= mine then
            others[#others + 1] = {id = p.id, name = cut(p.name), self = false, muted = game.is_muted and game.is_muted(p.id) == true}
        end
    end
    table.sort(others, function(a, b) return a.id < b.id end)
    for _, r in ipairs(others) do
        list[#list + 1] = r
    end
    return list
end

local function send(force)
    local list = rows()
    local info = game.session_info() or {}
    local text = game.json_encode({list, info})
    if not force and text == last_sent then
        return
    end
    last_sent = text
    refresh = refresh + 1
    game.post_page({type = "tavo-roster-start", id = refresh, total = info.total or #list, mode = info.mode,
        latency = info.latency, voice = info.voice, closeKey = CLOSE_KEY})
    for first = 1, #list, PART_ROWS do
        local part = {}
        for i = first, math.min(#list, first + PART_ROWS - 1) do
            part[#part + 1] = list[i]
        end
        game.post_page({type = "tavo-roster-part", id = refresh, first = first, rows = part})
    end
    game.post_page({type = "tavo-roster-commit", id = refresh})
end

local function set_open(on)
    open = on
    if on then
        send(true)
    else
        last_sent = nil
        game.post_page({type = "tavo-roster-close"})
    end
end

game.on("resource_started", function()
    game.every(REFRESH_S, function()
        if open then
            send(false)
        end
    end)
    game.every_frame(function()
        if game.key_pressed(CLOSE_KEY) or (game.key_pressed("pad_rb") and game.key_pressed("pad_down")) then
            set_open(not open)
        end
    end)
end)

game.on_page("roster-close", function()
    set_open(false)
    return {ok = true}
end)

game.on_page("roster-mute", function(data)
    if type(data) ~= "table" or type(data.muted) ~= "boolean" or type(data.id) ~= "number" or data.id % 1 ~= 0
            or data.id < 1 or data.id > 4294967295 then
        return {ok = false}
    end
    -- The next refresh shows the change.
    return {ok = open and game.is_muted ~= nil and game.set_muted(data.id, data.muted) == true}
end)

game.register_command("roster", function()
    set_open(not open)
end, {
    help = "shows players and IDs in this session",
    usage = "/roster",
    details = {"no values: opens or closes the list of players and their #ids"},
})
