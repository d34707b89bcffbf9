-- The "Weapons" page of the player menu, and the equipment the server gives.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    every = tavo.every,                  -- (seconds, fn)
    publish_page = tavo.publish_page,    -- (page): a page {title, rows} in the player menu
    equip = tavo.equip,                  -- (id, fn(ok)): the equipment step for an 8-hex-digit id; nil when the game has none
    notify = tavo.notify,                -- (text): a short notice on screen
}

local ASK_S = 30
local busy = false

local function label(name)
    local text = name:gsub("[-_]", " ")
    return text:sub(1, 1):upper() .. text:sub(2)
end

game.on("resource_started", function()
    game.to_server("weapons:list")
    game.every(ASK_S, function()
        game.to_server("weapons:list")
    end)
end)

game.on_server("weapons:page", function(kinds, admin_only)
    if type(kinds) ~= "table" then
        return
    end
    local rows = {}
    for _, group in ipairs(kinds) do
        if type(group) == "table" and type(group.names) == "table" then
            for _, name in ipairs(group.names) do
                if type(name) == "string" then
                    rows[#rows + 1] = {
                        id = name,
                        label = label(name),
                        admin = admin_only == true,
                        onSelect = function() game.to_server("weapons:pick", name) end,
                    }
                end
            end
        end
    end
    game.publish_page({title = "Weapons", rows = rows})
end)

game.on_server("weapons:apply", function(id)
    if type(id) ~= "string" or not id:match("^%x%x%x%x%x%x%x%x$") then
        return
    end
    if not game.equip then
        game.notify("Update Tavo to use equipment.")
        return
    end
    if busy then
        game.notify("Still waiting for your last choice. Try again when it finishes.")
        return
    end
    busy = true
    game.equip(id, function()
        busy = false
    end)
end)
