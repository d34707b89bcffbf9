-- /time and /weather for admins: they change the server's world, so every
-- player sees the same clock and sky.

local WEATHERS = {"sunny", "clear", "clouds", "overcast", "fog", "drizzle", "rain", "thunder", "hurricane", "cycle", "none"}

local pace = 2000  -- minutes per game minute in ms, for /time run after /time freeze

local function int(n)
    return string.format("%d", n)
end

local function answer(src, text)
    if src == 0 then
        print(text)
    else
        notice(src, text)
    end
end

local function clock_text()
    local w = world.get()
    local text = string.format("%02d:%02d", w.hour, w.minute)
    if w.minute_ms == 0 then
        text = text .. ", and the clock is stopped"
    end
    return text
end

register_command("time", function(src, args)
    if src ~= 0 and not is_admin(src) then
        answer(src, "Only an admin can change the time.")
        return
    end
    local value = args[1]
    if value == nil then
        answer(src, "It's " .. clock_text() .. ". Try /time 21:30, /time freeze or /time run")
        return
    end
    local ok, err = true, nil
    local minute_ms = world.get().minute_ms
    if value == "freeze" then
        if minute_ms ~= 0 then
            pace = minute_ms
        end
        ok, err = world.set_minute_ms(0)
    elseif value == "run" then
        if minute_ms == 0 then
            ok, err = world.set_minute_ms(pace)
        end
    else
        ok, err = world.set_time(value)
    end
    if not ok then
        answer(src, "That didn't work: " .. tostring(err) .. ". Try /time 21:30")
        return
    end
    local clock = clock_text()
    print("time #" .. int(src) .. ": " .. clock)
    if src ~= 0 then
        notice(src, "It's " .. clock .. " now.")
    end
end, {
    help = "the time for everyone: /time 21:30, /time freeze, /time run",
    usage = "/time [hh:mm | freeze | run]",
    details = {"nothing: the time now", "hh:mm: set it, e.g. /time 21:30", "freeze: stop the clock; run: start it again"},
    complete = {"freeze", "run"},
    restricted = true,
})

register_command("weather", function(src, args)
    if src ~= 0 and not is_admin(src) then
        answer(src, "Only an admin can change the weather.")
        return
    end
    local name = args[1]
    if name == nil then
        local w = world.get()
        local text = "The weather is " .. w.weather
        if w.cycle then
            text = text .. " and changes by itself"
        end
        answer(src, text .. ". Try /weather rain, /weather rain now or /weather cycle")
        return
    end
    name = name:lower()
    local instant = args[2] ~= nil and args[2]:lower() == "now"
    local ok, extra = world.set_weather(name, instant)
    if not ok then
        answer(src, "That didn't work: " .. tostring(extra))
        return
    end
    print("weather #" .. int(src) .. ": " .. name)
    if src == 0 then
        return
    end
    if name == "cycle" then
        notice(src, "The weather changes by itself again.")
    elseif extra == "queued" then
        notice(src, "Next weather: " .. name .. ", as soon as the current change is done.")
    elseif name == "none" then
        notice(src, "Every player has their own weather now.")
    else
        notice(src, "Weather: " .. name .. (instant and "." or ", changing over half a minute."))
    end
end, {
    help = "the weather for everyone: /weather rain, /weather rain now, /weather cycle",
    usage = "/weather [name [now] | cycle | none]",
    details = {
        "nothing: the weather now",
        "name: sunny, clear, clouds, overcast, fog, drizzle, rain, thunder (or hurricane); changes over half a minute",
        "now: at once, e.g. /weather rain now",
        "cycle: it changes by itself; none: every player has their own",
    },
    complete = {WEATHERS, {"now"}},
    restricted = true,
})
