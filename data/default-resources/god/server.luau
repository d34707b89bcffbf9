-- /god: the server decides which admins can't be hurt; their game does it
-- and says whether it could.

local CONFIRM_MS = 5000
local CHECK_MS = 1000

local gods = {}     -- [id] = true while god mode is on
local pending = {}  -- [id] = {want, serial}
local serial = 0

local function tell(id, text)
    net.emit(id, "chat:add", {kind = "system", text = text})
end

local function on_off(want)
    return want and "on" or "off"
end

register_command("god", function(src, args)
    if src == 0 then
        print("Use /god in the game: it is for your own character.")
        return
    end
    if not is_admin(src) then
        tell(src, "Admin access required.")
        return
    end
    local value = args[1]
    if value ~= nil and value ~= "on" and value ~= "off" then
        tell(src, "Usage: /god [on|off]")
        return
    end
    local want
    if value == nil then
        want = not gods[src]
    else
        want = value == "on"
    end
    gods[src] = want or nil
    net.emit(src, "god:set", want)
    serial = serial + 1
    local mine = serial
    pending[src] = {want = want, serial = mine}
    set_timeout(CONFIRM_MS, function()
        local p = pending[src]
        if p and p.serial == mine then
            tell(src, "God mode " .. on_off(want) .. " was requested, but your game hasn't confirmed it yet.")
        end
    end)
end, {
    help = "God mode for yourself: /god [on|off]",
    usage = "/god [on|off]",
    details = {"no value: switches it on or off", "on or off: sets it"},
    complete = {"on", "off"},
    restricted = true,
})

net.on("god:done", function(src, want, ok)
    local p = pending[src]
    if not p or want ~= p.want then
        return
    end
    pending[src] = nil
    if ok ~= true then
        gods[src] = nil
        tell(src, "Your game can't do god mode: update Tavo.")
    elseif want then
        tell(src, "God mode is on: you can't be hurt.")
    else
        tell(src, "God mode is off.")
    end
end)

net.on("god:hello", function(src)
    if gods[src] and is_admin(src) then
        net.emit(src, "god:set", true)
    end
end)

set_interval(CHECK_MS, function()
    for id in pairs(gods) do
        if not player(id) then
            gods[id] = nil
            pending[id] = nil
        elseif not is_admin(id) then
            gods[id] = nil
            pending[id] = nil
            net.emit(id, "god:set", false)
            tell(id, "God mode is off: you are not an admin now.")
        end
    end
end)

on("player_left", function(p)
    gods[p.id] = nil
    pending[p.id] = nil
end)

on("resource_stopping", function()
    for id in pairs(gods) do
        net.emit(id, "god:set", false)
    end
end)
