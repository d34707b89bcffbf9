-- Players come back in free roam where they left, as the character they
-- were. Story mode keeps its own save, so only zone 0 is kept here.

local SAVE_MS = 5000
local FREE_ROAM = 0

local back = {}   -- [id] = true once the game has put the player back
local peds = {}   -- [id] = the current character, 1 to 16 hex digits
local saved = {}  -- [id] = the record stored last, so that an unchanged one is not written again

local function int(n)
    return string.format("%d", n)
end

net.on("save:hello", function(src)
    local p = player(src)
    if not p or p.zone ~= FREE_ROAM then
        return
    end
    net.emit(src, "save:restore", store.get(p.key) or false)
end)

net.on("save:ped", function(src, ped)
    if not player(src) then
        return
    end
    back[src] = true
    if type(ped) == "string" and #ped <= 16 and ped:match("^%x+$") then
        peds[src] = ped
    else
        peds[src] = nil
    end
end)

local function same(a, b)
    return a ~= nil and a.x == b.x and a.y == b.y and a.z == b.z and a.ped == b.ped
end

-- Nothing is kept before the game is back, so a join can't overwrite the
-- place with where the game starts.
set_interval(SAVE_MS, function()
    for _, p in ipairs(players()) do
        if back[p.id] and p.pos and p.zone == FREE_ROAM then
            local record = {x = p.pos.x, y = p.pos.y, z = p.pos.z, ped = peds[p.id]}
            if not same(saved[p.id], record) then
                local ok, err = pcall(store.set, p.key, record)
                if ok then
                    saved[p.id] = record
                else
                    print("#" .. int(p.id) .. " not saved: " .. tostring(err))
                end
            end
        end
    end
end)

on("player_left", function(p)
    back[p.id] = nil
    peds[p.id] = nil
    saved[p.id] = nil
end)
