-- /fix and /flip for the car the player drives, and the car page in the
-- player menu. ACCESS: "admin" (admins only), "all" (everyone) or "off".

local ACCESS = "admin"
local USE_GAP_S = 5
local PAGE_GAP_S = 2

local last_use = {}   -- [id] = seconds
local last_page = {}  -- [id] = seconds

local function tell(id, text)
    net.emit(id, "chat:add", {kind = "system", text = text})
end

local function offered()
    return ACCESS == "all" or ACCESS == "admin"
end

net.on("car-tools:page", function(src)
    if not offered() then
        return
    end
    local t = now()
    if last_page[src] and t - last_page[src] < PAGE_GAP_S then
        return
    end
    last_page[src] = t
    net.emit(src, "car-tools:page", ACCESS)
end)

local function tool(name)
    return function(src)
        if src == 0 then
            return
        end
        local admin = is_admin(src)
        if not (ACCESS == "all" or (ACCESS == "admin" and admin)) then
            tell(src, "You can't use car tools here.")
            return
        end
        local t = now()
        if not admin and last_use[src] and t - last_use[src] < USE_GAP_S then
            tell(src, "Wait a moment before using car tools again.")
            return
        end
        last_use[src] = t
        net.emit(src, "car-tools:use", name)
    end
end

register_command("fix", tool("fix"), {
    help = "Repair the car you are driving.", usage = "/fix", details = {"no values: repairs the car you are driving"},
})
register_command("flip", tool("flip"), {
    help = "Turn your overturned car upright.", usage = "/flip",
    details = {"no values: turns the car you are in upright"},
})

on("player_left", function(p)
    last_use[p.id] = nil
    last_page[p.id] = nil
end)
