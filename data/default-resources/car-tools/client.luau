-- The "Car" page of the player menu: Fix and Flip for the car the player
-- drives. The server says whether this player may have it.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    run_command = tavo.run_command,      -- (line): a command line, without its "/"
    publish_page = tavo.publish_page,    -- (page): a page {title, rows} in the player menu
    car_tool = tavo.car_tool,            -- (name): "fix" or "flip" on the player's car; nil when the game has none
    notify = tavo.notify,                -- (text): a short notice on screen
}

local function tool_row(name, label, admin_only)
    return {id = name, label = label, admin = admin_only, onSelect = function() game.run_command(name) end}
end

game.on("resource_started", function()
    game.to_server("car-tools:page")
end)

-- "admin": rows for admins only; "all": for everyone.
game.on_server("car-tools:page", function(access)
    if access ~= "all" and access ~= "admin" then
        return
    end
    local admin_only = access == "admin"
    game.publish_page({title = "Car", rows = {tool_row("fix", "Fix", admin_only), tool_row("flip", "Flip", admin_only)}})
end)

game.on_server("car-tools:use", function(name)
    if name ~= "fix" and name ~= "flip" then
        return
    end
    if not game.car_tool or game.car_tool(name) == nil then
        game.notify("Update Tavo to use car tools.")
    end
end)
