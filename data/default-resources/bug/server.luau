-- /bug: a tester's report of what happened, kept in the store with where the
-- player was and who was near; the game is asked for its flight recorder.

local MAX_BYTES = 300
local GAP_S = 20
local LATEST = 10
local USAGE = "say what happened: /bug the car sank into the road when I got in"

local last_report = {}  -- [id] = seconds

local function int(n)
    return string.format("%d", n)
end

local function rest(line)
    return (line or ""):match("^%S+%s*(.*)$") or ""
end

local function is_control(c)
    return c < 32 or (c >= 127 and c <= 159)
end

-- The report's text: controls gone (a line feed would forge log lines),
-- trimmed, cut at the last whole code point within MAX_BYTES; nil when
-- nothing is left or it is no UTF-8 text.
local function report_text(line)
    local text = rest(line)
    if not utf8.len(text) then
        return nil
    end
    local kept = {}
    for _, c in utf8.codes(text) do
        if not is_control(c) then
            kept[#kept + 1] = utf8.char(c)
        end
    end
    text = table.concat(kept):match("^%s*(.-)%s*$")
    if #text > MAX_BYTES then
        local cut = MAX_BYTES + 1
        while cut > 1 and text:byte(cut) >= 0x80 and text:byte(cut) < 0xC0 do
            cut = cut - 1
        end
        text = text:sub(1, cut - 1)
    end
    if text == "" then
        return nil
    end
    return text
end

local function others_near(me)
    local out = {}
    for _, p in ipairs(players()) do
        if p.id ~= me.id then
            local entry = "#" .. int(p.id)
            if me.pos and p.pos then
                local dx, dy = p.pos.x - me.pos.x, p.pos.y - me.pos.y
                entry = entry .. " " .. int(math.floor(math.sqrt(dx * dx + dy * dy))) .. "m"
            end
            out[#out + 1] = entry
        end
    end
    return out
end

register_command("bug", function(src, args, line)
    if src == 0 then
        return
    end
    local me = player(src)
    if not me then
        return
    end
    local text = report_text(line)
    if not text then
        notice(src, USAGE)
        return
    end
    local t = now()
    if not is_admin(src) and last_report[src] and t - last_report[src] < GAP_S then
        notice(src, "wait a moment before sending another report")
        return
    end
    local count = store.get("count")
    local n = (type(count) == "number" and count or 0) + 1
    local report = {
        n = n,
        up = math.floor(t),
        by = me.name,
        key = me.key:sub(1, 8),
        zone = me.zone,
        pos = me.pos,
        others = others_near(me),
        text = text,
        status = "new",
    }
    -- A full store refuses the report; the resource runs on.
    local ok, err = pcall(function()
        store.set("r" .. int(n), report)
        store.set("count", n)
    end)
    if not ok then
        print("bug report from #" .. int(src) .. " not kept: " .. tostring(err))
        return
    end
    last_report[src] = t
    notice(src, "bug report #" .. int(n) .. " saved, thank you")
    net.emit(src, "tavo:flightreq", int(n))
    print("bug #" .. int(n) .. " from #" .. int(src) .. ": " .. text)
end, {
    help = "report a bug: /bug <what happened>",
    usage = "/bug <what happened>",
    details = {
        "what happened: up to 300 characters, e.g. /bug the car sank into the road",
        "one report every 20 seconds; admins don't wait",
    },
})

register_command("bugs", function()
    local count = store.get("count")
    count = type(count) == "number" and count or 0
    local shown = 0
    for n = math.max(1, count - LATEST + 1), count do
        local r = store.get("r" .. int(n))
        if type(r) == "table" then
            print("#" .. int(n) .. " [" .. tostring(r.status) .. "] " .. tostring(r.text))
            shown = shown + 1
        end
    end
    if shown == 0 then
        print("no bug reports")
    end
end, {
    help = "the latest bug reports",
    usage = "/bugs",
    details = {"prints the ten latest reports in the server log"},
    restricted = true,
})

on("player_left", function(p)
    last_report[p.id] = nil
end)
