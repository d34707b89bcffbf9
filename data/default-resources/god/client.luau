-- God mode as the server sets it; the game says whether it could.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    set_god = tavo.set_god,              -- (on, fn()): god mode on or off, fn once the game has it; nil when the game has none
}

game.on("resource_started", function()
    game.to_server("god:hello")
end)

game.on_server("god:set", function(want)
    if type(want) ~= "boolean" then
        return
    end
    if not game.set_god then
        game.to_server("god:done", want, false)
        return
    end
    game.set_god(want, function()
        game.to_server("god:done", want, true)
    end)
end)
