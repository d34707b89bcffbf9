-- The "Admin" page of the game's menu: kick a player in two steps. Only the
-- player's number and the server's ticket ever go into the command line,
-- never a name.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    run_command = tavo.run_command,      -- (line): a command line, without its "/"
    publish_page = tavo.publish_page,    -- (page): a page {title, rows} in the game's menu
    notify = tavo.notify,                -- (text): a short notice on screen
}

local function command_row(id, label, line, after)
    return {id = id, label = label, admin = true, onSelect = function()
        game.run_command(line)
        if after then
            after()
        end
    end}
end

local function start_page()
    game.publish_page({title = "Admin", rows = {command_row("list", "List players to kick", "kick list")}})
end

local function number(n)
    return string.format("%d", n)
end

local function confirm_page(entry)
    local who = "#" .. number(entry.id) .. " " .. tostring(entry.name)
    game.publish_page({title = "Admin", rows = {
        {id = "cancel", label = "Cancel", admin = true, onSelect = start_page},
        command_row("confirm", "Confirm kick " .. who, "kick confirm #" .. number(entry.id) .. " " .. entry.ticket,
            start_page),
    }})
    game.notify("Open Admin again to confirm or cancel.")
end

-- A ticket is hex digits and a number only: 32 of them, never spaces.
local function usable(entry)
    return type(entry) == "table" and type(entry.id) == "number" and entry.id >= 1
        and type(entry.ticket) == "string" and entry.ticket:match("^%x+$") ~= nil
end

game.on_server("moderation:list", function(list)
    if type(list) ~= "table" then
        return
    end
    local rows = {command_row("refresh", "Refresh players", "kick list")}
    for _, entry in ipairs(list) do
        if usable(entry) and #rows < 24 then
            rows[#rows + 1] = {id = "kick" .. number(entry.id), admin = true,
                label = "Kick #" .. number(entry.id) .. " " .. tostring(entry.name) .. "?",
                onSelect = function() confirm_page(entry) end}
        end
    end
    game.publish_page({title = "Admin", rows = rows})
    game.notify("Open Admin again to choose a player.")
end)

game.on("resource_started", start_page)
