-- /tp and /meet: the games pick the places, the server checks who may go
-- where and relays invitations with their place.

-- For each use "all", "admin" or "off" (anything else: nobody). travel: /tp
-- to one's own marker and accepting an invitation; share: /meet; player: /tp
-- to a player, which the game does.
local access = {travel = "all", share = "all", player = "all"}

local REQUEST_GAP_S = 1
local SHARE_GAP_S = 30
local INVITE_S = 300
local CHECK_MS = 1000
local MAX_COORD = 100000
local MAX_SEQ = 2147483647
local LABEL_BYTES = 24
local FREE_ROAM = 0

local invitations = {}   -- [recipient] = {token, sender, untilTime, x, y, z}
local tokens = 0
local next_request = {}  -- [id] = seconds
local next_share = {}    -- [id] = seconds
local share_reached = {} -- [id] = true when the last share invited someone
local told_admin = {}    -- [id] = whether they were an admin when last told their rights

local function may(id, use)
    local a = access[use]
    return a == "all" or (a == "admin" and is_admin(id))
end

local function ready(id)
    local p = player(id)
    return p ~= nil and p.pos ~= nil and p.zone == FREE_ROAM
end

local function valid(c)
    return type(c) == "number" and math.abs(c) < MAX_COORD
end

local function whole(n, least, most)
    return type(n) == "number" and n % 1 == 0 and n >= least and n <= most
end

local function current(recipient, inv)
    return now() < inv.untilTime and ready(inv.sender) and ready(recipient) and may(inv.sender, "share")
        and may(recipient, "travel")
end

local function tell_access(id)
    local admin = is_admin(id)
    told_admin[id] = admin
    net.emit(id, "waypoint:access", {
        travel = may(id, "travel"), share = may(id, "share"), player = may(id, "player"), admin = admin,
    })
end

local function finish(recipient)
    local inv = invitations[recipient]
    if not inv then
        return
    end
    invitations[recipient] = nil
    if player(recipient) then
        net.emit(recipient, "waypoint:end", inv.token)
    end
end

local function finish_sent_by(sender)
    for recipient, inv in pairs(invitations) do
        if inv.sender == sender then
            finish(recipient)
        end
    end
end

local function label_of(name)
    return (name:sub(1, LABEL_BYTES):gsub("[^%w _%-]", "?"))
end

local function share(src, target, x, y, z)
    if not whole(target, 0, 4294967295) then
        return
    end
    local t = now()
    if not is_admin(src) and next_share[src] and t < next_share[src] then
        notice(src, "Please wait a moment before inviting again.")
        return
    end
    next_share[src] = t + SHARE_GAP_S
    tokens = tokens + 1
    local token = tokens
    local label = label_of(player(src).name)
    local reached = 0
    for _, q in ipairs(players()) do
        if q.id ~= src and (target == 0 or q.id == target) and ready(q.id) and not invitations[q.id]
                and may(q.id, "travel") then
            invitations[q.id] = {token = token, sender = src, untilTime = t + INVITE_S, x = x, y = y, z = z}
            net.emit(q.id, "waypoint:invite", token, src, label, x, y, z)
            reached = reached + 1
        end
    end
    share_reached[src] = reached > 0
    if reached > 0 then
        notice(src, "Invitation sent. /meet off takes it back.")
    else
        notice(src, "Nobody here can be invited right now.")
    end
end

net.on("waypoint:ask", function(src, action, target, seq, x, y, z)
    if not player(src) then
        return
    end
    local t = now()
    if next_request[src] and t < next_request[src] then
        return
    end
    next_request[src] = t + REQUEST_GAP_S
    if not ready(src) then
        notice(src, "This works in free roam, once you have joined.")
        return
    end
    if action ~= "travel" and action ~= "share" and action ~= "go" then
        return
    end
    if not may(src, action == "share" and "share" or "travel") then
        notice(src, "This server doesn't allow that for you.")
        return
    end
    if not whole(seq, 1, MAX_SEQ) then
        return
    end
    if action == "go" then
        local inv = invitations[src]
        if not inv or not current(src, inv) or inv.token ~= target then
            notice(src, "That invitation is no longer open.")
            return
        end
        invitations[src] = nil
        net.emit(src, "waypoint:ok", seq, inv.token, inv.x, inv.y, inv.z)
        return
    end
    if not (valid(x) and valid(y) and valid(z)) then
        notice(src, "That place can't be used. Pick another one on the map.")
        return
    end
    if action == "travel" then
        if target == 0 then
            net.emit(src, "waypoint:ok", seq, 0, x, y, z)
        end
        return
    end
    share(src, target, x, y, z)
end)

net.on("waypoint:off", function(src)
    finish(src)
    if share_reached[src] then
        share_reached[src] = false
        finish_sent_by(src)
    end
end)

on("player_joined", function(p)
    tell_access(p.id)
end)

on("resource_started", function()
    for _, p in ipairs(players()) do
        tell_access(p.id)
    end
end)

set_interval(CHECK_MS, function()
    for _, p in ipairs(players()) do
        if told_admin[p.id] ~= nil and told_admin[p.id] ~= is_admin(p.id) then
            tell_access(p.id)
        end
    end
    for recipient, inv in pairs(invitations) do
        if not current(recipient, inv) then
            finish(recipient)
        end
    end
end)

on("player_left", function(p)
    finish(p.id)
    finish_sent_by(p.id)
    next_request[p.id] = nil
    next_share[p.id] = nil
    share_reached[p.id] = nil
    told_admin[p.id] = nil
end)
