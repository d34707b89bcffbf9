-- /car makes a shared car beside the player; /dv takes it away again.

local MODELS = {tulip = "3d45e1e69ec09232"}
local GAP_S = 3

local last_car = {}  -- [id] = seconds

local function tell(id, text)
    net.emit(id, "chat:add", {kind = "system", text = text})
end

local function model_of(value)
    value = (value or "tulip"):lower()
    local model = MODELS[value]
    if model then
        return model
    end
    if value:sub(1, 2) == "0x" then
        value = value:sub(3)
    end
    if #value < 1 or #value > 16 or not value:match("^%x+$") or value:match("^0+$") then
        return nil
    end
    return value
end

register_command("car", function(src, args)
    if src == 0 then
        print("/car is for players")
        return
    end
    local t = now()
    if not is_admin(src) and last_car[src] and t - last_car[src] < GAP_S then
        tell(src, "wait a moment before another car")
        return
    end
    local model = model_of(args[1])
    if not model then
        tell(src, "Unknown vehicle. Use F3, /car tulip, or /car with a valid model hash.")
        return
    end
    last_car[src] = t
    local object = spawn_car(src, model, {handoff = true})
    if not object then
        print("spawn rejected player=" .. string.format("%d", src) .. " model=" .. model)
        tell(src, "Server could not register your car. Move a little, or remove an old car with /dv and try again.")
        return
    end
    tell(src, "Car #" .. string.format("%d", object) .. " registered. Waiting for the game to create it.")
end, {
    help = "a car in front of you: /car [model hash]",
    usage = "/car [tulip or model hash]",
    details = {
        "nothing or tulip: the stock car",
        "model hash: a vehicle's hash in hex, e.g. /car 3d45e1e69ec09232 (F3 lists them)",
    },
    complete = {"tulip"},
})

register_command("dv", function(src)
    if src == 0 then
        return
    end
    if remove_held_car(src) then
        tell(src, "your car is gone")
    else
        tell(src, "you have no car from /car")
    end
end, {help = "removes your /car car", usage = "/dv", details = {"no values: removes the car /car gave you"}})

on("player_left", function(p)
    last_car[p.id] = nil
end)
