-- /tp and /meet: the map marker and the other players are the game's; the
-- server says who may do what and answers each request before the game moves.

-- Every call into the game goes through this table.
local game = {
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    register_command = tavo.register_command, -- (name, fn(args), options)
    run_command = tavo.run_command,      -- (line): a command line, without its "/"
    map_marker = tavo.map_marker,        -- (): x, y, z of the player's map marker, or nil
    move_me = tavo.move_me,              -- (x, y, z, fn()): moves the player, fn once there; nil when the game can't
    go_to_player = tavo.go_to_player,    -- (id): takes the player to another player; nil when the game can't
    my_id = tavo.my_id,                  -- (): this player's number
    my_position = tavo.my_position,      -- (): x, y, z, heading in degrees; nil while nowhere
    others = tavo.others,                -- (): {id, name, x, y, z} of the players this game knows
    notify = tavo.notify,                -- (text): a short notice on screen
}

local NOT_ALLOWED = "This server doesn't allow that for you."

local rights = {travel = false, share = false, player = false, admin = false}
local seq = 0
local waiting = 0      -- the request whose answer is awaited
local invitation = nil -- {token, label, x, y, z}

local function ask(action, target, x, y, z)
    seq = seq % 2147483647 + 1
    waiting = seq
    game.to_server("waypoint:ask", action, target, seq, x or 0, y or 0, z or 0)
end

local function marker()
    local x, y, z = game.map_marker()
    if not x then
        game.notify("Place a waypoint on the map first.")
    end
    return x, y, z
end

-- A player from a name's start, "#id", "@p" (nearest) or "@r" (random).
local function find_player(word)
    local mine = game.my_id()
    local list = {}
    for _, p in ipairs(game.others()) do
        if p.id ~= mine then
            list[#list + 1] = p
        end
    end
    if word == "@r" then
        return #list > 0 and list[math.random(#list)] or nil
    end
    if word == "@p" then
        local x, y, z = game.my_position()
        local best, best_d = nil, math.huge
        for _, p in ipairs(list) do
            local d = x and (p.x - x) ^ 2 + (p.y - y) ^ 2 + (p.z - z) ^ 2 or 0
            if d < best_d then
                best, best_d = p, d
            end
        end
        return best
    end
    local id = tonumber(word:match("^#(%d+)$") or "")
    local found = nil
    for _, p in ipairs(list) do
        if p.id == id then
            return p
        end
        if not id and p.name:lower():sub(1, #word) == word:lower() then
            if found then
                return nil
            end
            found = p
        end
    end
    return found
end

game.on_server("waypoint:access", function(given)
    if type(given) ~= "table" then
        return
    end
    for k in pairs(rights) do
        rights[k] = given[k] == true
    end
end)

game.on_server("waypoint:ok", function(n, token, x, y, z)
    if n ~= waiting or type(x) ~= "number" or type(y) ~= "number" or type(z) ~= "number" then
        return
    end
    waiting = 0
    if invitation and token == invitation.token then
        invitation = nil
    end
    if game.move_me then
        game.move_me(x, y, z, function() end)
    end
end)

game.on_server("waypoint:invite", function(token, sender, label, x, y, z)
    if type(token) ~= "number" or type(label) ~= "string" then
        return
    end
    invitation = {token = token, x = x, y = y, z = z}
    game.notify(label .. " invites you to their marker: /meet go")
end)

game.on_server("waypoint:end", function(token)
    if invitation and invitation.token == token then
        invitation = nil
    end
end)

game.register_command("tp", function(args)
    local force = args[#args] == "--force"
    if force then
        table.remove(args)
    end
    if #args >= 2 then
        game.run_command("move " .. args[1] .. " " .. args[2] .. (force and " --force" or ""))
        return
    end
    if #args == 1 then
        if not rights.player or not game.go_to_player then
            game.notify(NOT_ALLOWED)
            return
        end
        local p = find_player(args[1])
        if not p then
            game.notify("No such player here: try /players for the #ids.")
            return
        end
        game.go_to_player(p.id)
        return
    end
    if not rights.travel then
        game.notify(NOT_ALLOWED)
        return
    end
    local x, y, z = marker()
    if x then
        ask("travel", 0, x, y, z)
    end
end, {
    help = "go to your waypoint, or to a player: /tp [name]",
    usage = "/tp [name, #id, @p or @r]   admins: /tp <who> <to>",
    details = {
        "nothing: go to your waypoint (place one on the map first)",
        "name: the start of a player's name, e.g. /tp An; Tab inserts #id",
        "#id: a player's number, from /players, e.g. /tp #5",
        "@p: the nearest player   @r: a random player",
        "admins: use #id or selectors for BOTH values, e.g. /tp #2 @s",
        "admins: @a only first (group), @s only second (you); @p may be you",
        "admins: add --force to move other admins too, e.g. /tp @a @s --force",
    },
})

game.register_command("meet", function(args)
    local word = args[1]
    if word == "off" then
        game.to_server("waypoint:off")
        invitation = nil
        return
    end
    if word == "go" then
        if not invitation then
            game.notify("That invitation is no longer open.")
            return
        end
        ask("go", invitation.token)
        return
    end
    if not rights.share then
        game.notify(NOT_ALLOWED)
        return
    end
    local target = 0
    if word then
        target = tonumber(word:match("^#(%d+)$") or "")
        if not target then
            game.notify("Usage: /meet [#id | go | off]")
            return
        end
    end
    local x, y, z = marker()
    if x then
        ask("share", target, x, y, z)
    end
end, {
    help = "meet friends at your map marker: /meet [#id, go or off]",
    usage = "/meet [#id | go | off]",
    details = {
        "nothing: invite everyone here to your waypoint",
        "#id: invite one player, e.g. /meet #2",
        "go: accept an invitation and go there",
        "off: take your invitations back, or decline one",
    },
    complete = {"go", "off"},
})

if game.go_to_player then
    game.register_command("tpwp", function()
        game.notify("/tpwp is gone: place a waypoint on the map and type /tp.")
    end)
end
