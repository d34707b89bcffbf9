-- Which of the three distances of [voice] each player speaks at, and the
-- voice channels other server resources put players on.

local MODES = {whisper = 0, normal = 1, shout = 2}
local ASK_GAP_S = 1

local chosen = {}  -- [id] = mode name; nil: normal
local asked = {}   -- [id] = seconds of the last voice:ask

-- 30, 8, 7.5: no trailing zeros.
local function metres(m)
    return string.format("%.6g", m)
end

-- Other server resources raise these with emit; a game's event of the same
-- name goes to net.on handlers, of which there are none here.
on("voice:join", function(id, channel) voice.join(id, channel) end)
on("voice:leave", function(id, channel) voice.leave(id, channel) end)

register_command("voicerange", function(src, args)
    if src == 0 then
        return
    end
    local name = (args[1] or ""):lower()
    local mode = MODES[name]
    if not mode then
        notice(src, "Usage: /voicerange whisper | normal | shout")
        return
    end
    local m = voice.set_mode(src, mode)
    if not m then
        return
    end
    chosen[src] = name
    net.emit(src, "voice:range", name, m)
    notice(src, "Voice range: " .. name .. " (" .. metres(m) .. " m). Hold your talk key to speak.")
end, {
    help = "proximity voice distance: /voicerange whisper | normal | shout",
    usage = "/voicerange <whisper | normal | shout>",
    details = {"whisper, normal, shout: how far your voice carries"},
    complete = {"whisper", "normal", "shout"},
})

net.on("voice:ask", function(src)
    local t = now()
    if asked[src] and t - asked[src] < ASK_GAP_S then
        return
    end
    asked[src] = t
    local name = chosen[src] or "normal"
    local m = voice.set_mode(src, MODES[name])
    if m then
        net.emit(src, "voice:range", name, m)
    end
end)

on("player_left", function(p)
    chosen[p.id] = nil
    asked[p.id] = nil
end)
