-- Which parts of the player menu each player may see: "all" shows a part to
-- everyone, "admin" to admins only, anything else hides it.

local VISIBLE = {looks = "all", players = "all", cars = "all", settings = "all", controls = "all", scale = "all"}
local GAP_S = 0.5

local last_ask = {}  -- [id] = seconds

net.on("peds:open", function(src, ...)
    local ticket = ...
    if src == 0 or select("#", ...) ~= 1 or type(ticket) ~= "string" or not ticket:match("^%d+$") or #ticket > 9 then
        return
    end
    local t = now()
    if last_ask[src] and t - last_ask[src] < GAP_S then
        return
    end
    last_ask[src] = t
    local admin = is_admin(src)
    local allow = {admin = admin}
    for part, who in pairs(VISIBLE) do
        if who == "all" or (who == "admin" and admin) then
            allow[part] = true
        end
    end
    net.emit(src, "peds:pages", ticket, allow)
end)

on("player_left", function(p)
    last_ask[p.id] = nil
end)
