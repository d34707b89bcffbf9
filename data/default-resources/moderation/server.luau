-- Admins' commands: notices, kicks, bans, invitations and moving players.
-- The server does the work (moderate, step_move_group); this script checks
-- what admins type and passes the replies back. Only commands act here: no
-- event from a game does.

local DEFAULT_REASON = "Removed by an admin"
local MAX_MESSAGE = 160
local ACCEPT_GAP_S = 1
local STEP_MS = 500
local GROUP_QUEUED = "Group move queued; arrival is not confirmed."
local FREE_ROAM_ONLY = "Use this command in Free Roam."

-- "admin": admins may move other players; "off": nobody may.
local moves = "admin"

local accept_after = {}  -- [id] = seconds before which acceptbring waits

local function int(n)
    return string.format("%d", n)
end

local function answer(src, text)
    if text == nil or text == "" then
        return
    end
    if src == 0 then
        print(text)
    else
        notice(src, text)
    end
end

local function act(src, action, id, text, ticket)
    answer(src, moderate(src, action, id, text or "", ticket))
end

local function forbidden(c)
    return c < 32 or (c >= 127 and c <= 159) or (c >= 0x2028 and c <= 0x202E) or (c >= 0x2066 and c <= 0x2069)
end

-- The values from `first` on as one message, or nil when it may not be shown.
local function message(args, first)
    local text = table.concat(args, " ", first)
    local n = utf8.len(text)
    if not n or n < 1 or n > MAX_MESSAGE then
        return nil
    end
    for _, c in utf8.codes(text) do
        if forbidden(c) then
            return nil
        end
    end
    return text
end

local function number_in(word, hash)
    local digits = word and word:match(hash and "^#(%d+)$" or "^(%d+)$")
    local n = digits and tonumber(digits)
    if n and n <= 4294967295 then
        return math.floor(n)
    end
    return nil
end

local function player_number(word)
    local n = number_in(word, true)
    if n and n >= 1 then
        return n
    end
    return nil
end

register_command("announce", function(src, args)
    local refusal
    if not is_admin(src) then
        refusal = "only an admin may announce"
    else
        local text = message(args, 1)
        if text then
            print("announce #" .. int(src) .. ": broadcast")
            net.emit(-1, "chat:add", {kind = "server", text = "An admin: " .. text})
            return
        end
        refusal = "usage: /announce <message, 1-160 characters>"
    end
    print("announce #" .. int(src) .. ": " .. refusal)
    if src ~= 0 then
        notice(src, refusal)
    end
end, {
    help = "public notice: /announce <message>", usage = "/announce <message>",
    details = {"message: 1 to 160 characters, shown to everyone as from an admin"}, restricted = true,
})

local function remove_command(action)
    return function(src, args)
        if not is_admin(src) then
            return
        end
        if action == "kick" and src ~= 0 then
            if #args == 1 and args[1] == "list" then
                act(src, "list", 0, "")
                return
            end
            if #args == 3 and args[1] == "confirm" and player_number(args[2]) then
                act(src, "confirm", player_number(args[2]), DEFAULT_REASON, args[3])
                return
            end
        end
        local id = player_number(args[1])
        local reason = DEFAULT_REASON
        if #args > 1 then
            reason = message(args, 2)
        end
        if not id or not reason then
            answer(src, "Use " .. action .. " #id [reason up to 160 characters].")
            return
        end
        act(src, action, id, reason)
    end
end

register_command("kick", remove_command("kick"), {
    help = "Remove a player: /kick #id [reason]", usage = "/kick #id [reason]",
    details = {
        "#id: the player's number, from /players", "reason: up to 160 characters, shown to them",
        "/kick list: who was kicked lately",
    },
    complete = {"list"}, restricted = true,
})
register_command("ban", remove_command("ban"), {
    help = "Ban a player: /ban #id [reason]", usage = "/ban #id [reason]",
    details = {
        "#id: the player's number, from /players", "reason: up to 160 characters, shown to them",
        "/bans lists bans, /unban <number> lifts one",
    },
    restricted = true,
})

local BAN_USAGE = "Use bans to find the number, then unban <number>."

register_command("bans", function(src, args)
    if not is_admin(src) then
        return
    end
    local after = 0
    if #args > 0 then
        after = #args == 1 and number_in(args[1], false)
    end
    if not after then
        answer(src, BAN_USAGE)
        return
    end
    act(src, "bans", after, "")
end, {
    help = "Show bans: /bans [after number]", usage = "/bans [number]", details = {"number: show the bans after it"},
    restricted = true,
})
register_command("unban", function(src, args)
    if not is_admin(src) then
        return
    end
    local n = #args == 1 and number_in(args[1], false)
    if not n or n == 0 then
        answer(src, BAN_USAGE)
        return
    end
    act(src, "unban", n, "")
end, {
    help = "Remove a ban: /unban <number>", usage = "/unban <number>",
    details = {"number: the ban's number, from /bans"}, restricted = true,
})

register_command("whitelist", function(src, args)
    if not is_admin(src) then
        return
    end
    act(src, "whitelist", 0, table.concat(args, " "))
end, {
    help = "Manage invitations: /whitelist [on|off|add|remove|refused]",
    usage = "/whitelist [on | off | add <who> [name] | remove <number> | refused | <after number>]",
    details = {
        "nothing: the invitations; a number shows those after it",
        "on: only invited players may join (everyone in now is invited)",
        "off: anyone may join",
        "add: invite #id, a key, or r<number> from refused, with a name",
        "remove: take back invitation <number>",
        "refused: who was turned away lately",
    },
    complete = {"on", "off", "add", "remove", "refused"}, restricted = true,
})

-- /goto, /bring, /acceptbring -------------------------------------------------

local function visit_command(action)
    return function(src, args)
        if src == 0 then
            print(FREE_ROAM_ONLY)
            return
        end
        local admin = is_admin(src)
        if action == "acceptbring" then
            local t = now()
            if not admin then
                if accept_after[src] and t < accept_after[src] then
                    notice(src, "Please wait a moment before trying again.")
                    return
                end
                accept_after[src] = t + ACCEPT_GAP_S
            end
        elseif not admin then
            return
        end
        local id = player_number(args[1])
        local code = ""
        local fits = #args == 1
        if action == "acceptbring" then
            code = args[2] or ""
            fits = #args == 2 and code:match("^%d+$") ~= nil
        end
        if not id or not fits then
            notice(src, "Use /" .. action .. " #id" .. (action == "acceptbring" and " code" or ""))
            return
        end
        act(src, action, id, code)
    end
end

register_command("goto", visit_command("goto"), {
    help = "Visit a player: /goto #id", usage = "/goto #id",
    details = {"#id: the player to go to, from /players; they are told"}, restricted = true,
})
register_command("bring", visit_command("bring"), {
    help = "Invite a player: /bring #id", usage = "/bring #id",
    details = {"#id: the player to invite over; they choose to come (/tp #id @s requests a move without consent)"},
    restricted = true,
})
register_command("acceptbring", visit_command("acceptbring"), {
    help = "Accept an invitation: /acceptbring #id code", usage = "/acceptbring #id <code>",
    details = {"#id and code: as the admin's invitation says"},
})

-- /move ---------------------------------------------------------------------

local function distance(a, b)
    local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
    return math.sqrt(dx * dx + dy * dy + dz * dz)
end

-- One player of the main world for a word; nil and a text when there is none.
local function choose(src, word)
    local here = {}
    local me
    for _, p in ipairs(players()) do
        if p.zone == 0 then
            here[#here + 1] = p
            if p.id == src then
                me = p
            end
        end
    end
    if word == "@s" then
        if not me then
            return nil, "You aren't in the game."
        end
        return me
    elseif word == "@r" then
        local others = {}
        for _, p in ipairs(here) do
            if p.id ~= src then
                others[#others + 1] = p
            end
        end
        if #others == 0 then
            return nil, "Nobody else is here."
        end
        return others[math.random(#others)]
    elseif word == "@p" then
        local mine = player(src)
        if not mine or not mine.pos then
            return nil, "Your position isn't known yet."
        end
        local best, best_d
        for _, p in ipairs(here) do
            if p.pos then
                local d = distance(p.pos, mine.pos)
                if not best_d or d < best_d then
                    best, best_d = p, d
                end
            end
        end
        if not best then
            return nil, "Nobody is near."
        end
        return best
    elseif word:sub(1, 1) == "@" then
        return nil, "Use @s (you), @p (the nearest), @r (anyone) or @a (everyone)."
    end
    local n = word:match("^#(%d+)$")
    if n then
        for _, p in ipairs(here) do
            if p.id == tonumber(n) then
                return p
            end
        end
        return nil, "Nobody here has the number #" .. n .. "."
    end
    return nil, "Use a player #id or selector, not a name."
end

local function step_group()
    set_timeout(STEP_MS, function()
        if step_move_group(moves == "admin") then
            step_group()
        end
    end)
end

register_command("move", function(src, args)
    if src == 0 then
        print(FREE_ROAM_ONLY)
        return
    end
    if moves ~= "admin" then
        notice(src, "This server has turned off moving other players.")
        return
    end
    if not is_admin(src) then
        notice(src, "Only an admin can move other players.")
        return
    end
    local force = #args == 3 and args[3]:lower() == "--force"
    if not (#args == 2 or force) then
        notice(src, "Use /move <who> <to> [--force], e.g. /move #5 @s.")
        return
    end
    local who_word, to_word = args[1], args[2]
    if who_word == "@s" then
        notice(src, "You can't move yourself with /move. Use /tp to visit.")
        return
    end
    if to_word == "@a" then
        notice(src, "Choose just one destination player.")
        return
    end
    local to, problem = choose(src, to_word)
    if not to then
        notice(src, problem or "Nowhere to go.")
        return
    end
    if who_word == "@a" then
        local reply = moderate(src, "tp_group", to.id, force and "force" or "")
        if reply == GROUP_QUEUED then
            step_group()
        end
        answer(src, reply)
        return
    end
    local who
    who, problem = choose(src, who_word)
    if not who then
        notice(src, problem or "Nobody to move.")
        return
    end
    if who.id == src then
        notice(src, "That selects you. Use /tp to visit.")
        return
    end
    if who.id == to.id then
        notice(src, "That's the same player.")
        return
    end
    act(src, "tp", who.id, int(to.id) .. (force and " force" or ""))
end, {
    help = "Request to move other players", usage = "/move <who> <to> [--force]",
    details = {
        "who: #id, @p (nearest), @r (someone else) or @a (everyone else except admins)",
        "to: #id, @s (you), @p or @r, e.g. /move @a @s",
        "--force: move other admins too, e.g. /move @a @s --force",
    },
    restricted = true,
})

on("player_left", function(p)
    accept_after[p.id] = nil
end)
