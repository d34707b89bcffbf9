-- Puts the player back where the server last saw them in free roam, as the
-- character they were, then keeps telling the server the character.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    after = tavo.after,                  -- (seconds, fn)
    every = tavo.every,                  -- (seconds, fn)
    my_position = tavo.my_position,      -- (): x, y, z, heading in degrees; nil while nowhere
    move_me = tavo.move_me,              -- (x, y, z, fn()): moves the player, fn once there; nil when the game can't
    my_ped = tavo.my_ped,                -- (): the current character as hex digits, or nil
    set_ped = tavo.set_ped,              -- (ped, fn()): changes the character, fn once done
    notify = tavo.notify,                -- (text): a short notice on screen
}

local HELLO_S = 4
local PED_S = 2
local WELCOME_S = 12
local CLOSE_M = 0.25

local reporting = false

local function report_ped()
    if reporting then
        return
    end
    reporting = true
    game.to_server("save:ped", game.my_ped() or false)
    game.every(PED_S, function()
        game.to_server("save:ped", game.my_ped() or false)
    end)
end

local function arrived(record)
    local function done()
        game.after(WELCOME_S, function()
            game.notify("welcome back")
            report_ped()
        end)
    end
    if type(record.ped) == "string" and record.ped ~= game.my_ped() then
        game.set_ped(record.ped, done)
    else
        done()
    end
end

game.on("resource_started", function()
    if not game.move_me then
        return
    end
    game.after(HELLO_S, function()
        game.to_server("save:hello")
    end)
end)

game.on_server("save:restore", function(record)
    if type(record) ~= "table" or type(record.x) ~= "number" or type(record.y) ~= "number"
            or type(record.z) ~= "number" then
        report_ped()
        return
    end
    local x, y, z = game.my_position()
    if x and (x - record.x) ^ 2 + (y - record.y) ^ 2 + (z - record.z) ^ 2 <= CLOSE_M ^ 2 then
        arrived(record)
        return
    end
    game.move_me(record.x, record.y, record.z, function()
        arrived(record)
    end)
end)
