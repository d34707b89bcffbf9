-- Every typed line comes through here: this script decides who hears it.
-- Other resources add lines of their own with net.emit(target, "chat:add", line).

local MAX_CHARS = 200
local NEAR_M = 40
local BURST = 5
local REFILL_S = 1.5
local STORY_ZONE = 1
local SCENE_BASE = 1000
local SCENE_WAIT_MS = 10000
local ADMIN_CHECK_MS = 2000

local NAME_COLOURS = {
    {120, 190, 255}, {255, 170, 90}, {140, 220, 140}, {240, 130, 200},
    {250, 220, 110}, {150, 160, 255}, {110, 220, 210}, {230, 140, 120},
}
local SERVER_NAME = "server"
local SERVER_COLOUR = {250, 200, 90}

local TAG = {
    enabled = true, text = "Admin", color = {230, 60, 60}, brackets = true, bold = false,
    colours = {red = {230, 60, 60}}, length = 16,
}
do
    local host = chat and chat.admin_tag and chat.admin_tag()
    if type(host) == "table" then
        TAG = host
    end
end

local allowance = {}   -- [id] = {left = lines, at = seconds}
local partner = {}     -- [id] = the last whisper partner's number
local story = {}       -- [id] = true in story mode, false in free roam; nil: no word yet
local scene_wait = {}  -- [id] = timer id
local admin_sent = {}  -- [id] = admin when the command list last went out
local tags_sent = ""   -- fingerprint of the tag list everyone has

local function int(n)
    return string.format("%d", n)
end

local function system(id, text)
    if id == 0 then
        print(text)
    else
        net.emit(id, "chat:add", {kind = "system", text = text})
    end
end

local function to_all(text)
    net.emit(-1, "chat:add", {kind = "system", text = text})
end

-- The words after the command word, as typed.
local function rest(line, words)
    local pattern = "^%S+" .. string.rep("%s+%S+", (words or 1) - 1) .. "%s*(.*)$"
    return (line or ""):match(pattern) or ""
end

local function is_control(c)
    return c < 32 or (c >= 127 and c <= 159)
end

-- A line as it may be shown: controls gone, trimmed, at most `limit` code
-- points; nil when nothing is left or it is no UTF-8 text.
local function clean(text, limit)
    if type(text) ~= "string" or not utf8.len(text) then
        return nil
    end
    local kept = {}
    for _, c in utf8.codes(text) do
        if not is_control(c) then
            kept[#kept + 1] = utf8.char(c)
        end
    end
    local s = table.concat(kept):match("^%s*(.-)%s*$")
    if utf8.len(s) > limit then
        s = s:sub(1, utf8.offset(s, limit + 1) - 1)
    end
    if s == "" then
        return nil
    end
    return s
end

local function allow(id)
    if id == 0 then
        return true
    end
    local t = now()
    local a = allowance[id]
    if not a then
        a = {left = BURST, at = t}
        allowance[id] = a
    end
    a.left = math.min(BURST, a.left + (t - a.at) / REFILL_S)
    a.at = t
    if a.left < 1 then
        system(id, "you are sending messages too fast: wait a moment")
        return false
    end
    a.left = a.left - 1
    return true
end

local function colour_of(id)
    if id == 0 then
        return SERVER_COLOUR
    end
    return NAME_COLOURS[(id % 8) + 1]
end

local function name_of(id)
    if id == 0 then
        return SERVER_NAME
    end
    local p = player(id)
    return p and p.name or ("#" .. int(id))
end

-- Tags --------------------------------------------------------------------

local function brackets_on()
    local b = store.get("tag-brackets")
    if b == nil then
        return TAG.brackets == true
    end
    return b == true
end

local function own_choices(p)
    local o = store.get("tag:" .. p.key)
    if type(o) ~= "table" then
        return {}
    end
    return o
end

-- The tag as it looks and whether its owner hid it; nil when the player has none.
local function tag_of(p)
    if not TAG.enabled or p.id == 0 or not is_admin(p.id) then
        return nil
    end
    local o = own_choices(p)
    local text = o.text or TAG.text
    if brackets_on() then
        text = "[" .. text .. "]"
    end
    local bold = TAG.bold == true
    if o.bold ~= nil then
        bold = o.bold == true
    end
    return {text = text, color = o.color or TAG.color, bold = bold}, o.off == true
end

local function shown_tag(p)
    local look, hidden = tag_of(p)
    if look and not hidden then
        return look
    end
    return nil
end

local function tag_list()
    local list = {}
    for _, p in ipairs(players()) do
        local look = shown_tag(p)
        if look then
            list[#list + 1] = {id = p.id, name = p.name, text = look.text, color = look.color, bold = look.bold}
        end
    end
    table.sort(list, function(a, b) return a.id < b.id end)
    return list
end

local function fingerprint(list)
    local rows = {}
    for i, t in ipairs(list) do
        rows[i] = table.concat({int(t.id), t.name, t.text, int(t.color[1]), int(t.color[2]), int(t.color[3]),
            tostring(t.bold)}, "\0")
    end
    return table.concat(rows, "\n")
end

-- Always to `to` when given; to everyone when the list changed.
local function send_tags(to)
    local list = tag_list()
    if to then
        net.emit(to, "chat:tags", list)
    end
    local fp = fingerprint(list)
    if fp ~= tags_sent then
        tags_sent = fp
        net.emit(-1, "chat:tags", list)
    end
end

local function colour_names()
    local names = {}
    for name in pairs(TAG.colours or {}) do
        names[#names + 1] = name
    end
    table.sort(names)
    return names
end

local function same_colour(a, b)
    return a[1] == b[1] and a[2] == b[2] and a[3] == b[3]
end

local function colour_words(c)
    for _, name in ipairs(colour_names()) do
        if same_colour(TAG.colours[name], c) then
            return name
        end
    end
    return string.format("#%02x%02x%02x", c[1], c[2], c[3])
end

local function tag_in_words(p, to_owner)
    local who = to_owner and "Your tag" or (p.name .. "'s tag")
    local look, hidden = tag_of(p)
    if not look then
        return who .. " is off."
    end
    local words = look.text .. ", " .. colour_words(look.color)
    if look.bold then
        words = words .. ", bold"
    end
    if hidden then
        return who .. " is off: " .. words .. " (/tag on shows it)."
    end
    return who .. ": " .. words .. "."
end

-- Command lists -----------------------------------------------------------

local function tag_after()
    local names = colour_names()
    return {colour = names, color = names, bold = {"on", "off"}, brackets = {"on", "off", "default"}}
end

local function send_commands(id)
    local admin = is_admin(id)
    admin_sent[id] = admin
    local list = {}
    for _, c in ipairs(commands()) do
        if admin or not c.restricted then
            local entry = {name = c.name, help = c.help, usage = c.usage, details = c.details, complete = c.complete}
            if c.name == "tag" and c.resource == resource then
                entry.after = tag_after()
                entry.player_first = true
            end
            list[#list + 1] = entry
        end
    end
    net.emit(id, "chat:suggestions", list)
end

-- Lines -------------------------------------------------------------------

local function line_from(kind, id, text)
    local line = {kind = kind, author = name_of(id), author_id = id, color = colour_of(id), text = text}
    local p = id ~= 0 and player(id) or nil
    if p then
        line.tag = shown_tag(p)
    end
    return line
end

local function log_name(id)
    local p = id ~= 0 and player(id) or nil
    local look = p and shown_tag(p)
    if look then
        return look.text .. " " .. name_of(id)
    end
    return name_of(id)
end

local function say(src, kind, text)
    text = clean(text, MAX_CHARS)
    if not text or not allow(src) then
        return
    end
    if kind == "me" then
        print("* " .. log_name(src) .. " " .. text)
    else
        print(log_name(src) .. ": " .. text)
    end
    net.emit(-1, "chat:add", line_from(kind, src, text))
end

local function distance(a, b)
    local dx, dy, dz = a.x - b.x, a.y - b.y, a.z - b.z
    return math.sqrt(dx * dx + dy * dy + dz * dz)
end

local function near(src, text)
    text = clean(text, MAX_CHARS)
    if not text or not allow(src) then
        return
    end
    local line = line_from("near", src, text)
    local me = src ~= 0 and player(src) or nil
    local heard = 0
    if me then
        net.emit(src, "chat:add", line)
        if me.pos then
            for _, p in ipairs(players()) do
                if p.id ~= src and p.zone == me.zone and p.pos and distance(p.pos, me.pos) <= NEAR_M then
                    heard = heard + 1
                    net.emit(p.id, "chat:add", line)
                end
            end
        end
    end
    print(log_name(src) .. " (near, " .. int(heard) .. " heard): " .. text)
end

-- Whispers ----------------------------------------------------------------

local function by_number(n)
    for _, p in ipairs(players()) do
        if p.id == n then
            return p
        end
    end
    return nil
end

local function find_player(word)
    if word:match("^#%d+$") then
        local p = by_number(tonumber(word:sub(2)))
        if p then
            return p
        end
        return nil, "they are not here"
    end
    if word:match("^%d+$") then
        local p = by_number(tonumber(word))
        if p then
            return p
        end
    end
    local wanted = word:lower()
    local equal, starting = {}, {}
    for _, p in ipairs(players()) do
        local name = p.name:lower()
        if name == wanted then
            equal[#equal + 1] = p
        elseif name:sub(1, #wanted) == wanted then
            starting[#starting + 1] = p
        end
    end
    if #equal == 1 then
        return equal[1]
    end
    if #equal == 0 and #starting == 1 then
        return starting[1]
    end
    if #equal == 0 and #starting == 0 then
        return nil, "no player `" .. word .. "`"
    end
    return nil, "`" .. word .. "` could be several players: use #id"
end

local function whisper_to(src, to, text)
    text = clean(text, MAX_CHARS)
    if not text then
        return
    end
    if to == src then
        system(src, "whispering to yourself?")
        return
    end
    if not allow(src) then
        return
    end
    local target = player(to)
    if not target then
        system(src, "they are not here")
        return
    end
    partner[src] = to
    partner[to] = src
    local line = line_from("whisper", src, text)
    line.to = to
    line.to_name = target.name
    net.emit(to, "chat:add", line)
    if src ~= 0 then
        net.emit(src, "chat:add", line)
    end
end

local function whisper(src, args, line)
    local text = rest(line, 2)
    if not args[1] or text == "" then
        system(src, "/w <player> <text>")
        return
    end
    local target, problem = find_player(args[1])
    if not target then
        system(src, problem)
        return
    end
    whisper_to(src, target.id, text)
end

local function reply(src, args, line)
    local to = partner[src]
    if not to then
        system(src, "no one has whispered with you yet")
        return
    end
    whisper_to(src, to, rest(line))
end

-- Zones -------------------------------------------------------------------

local function scene_of(id)
    return SCENE_BASE + id
end

-- true: story mode, false: free roam; the second value says whether the game told us.
local function mode_of(p)
    local said = story[p.id]
    if said ~= nil then
        return said, true
    end
    return p.zone == STORY_ZONE or p.zone == scene_of(p.id), false
end

local function cancel_wait(id)
    if scene_wait[id] then
        clear_timer(scene_wait[id])
        scene_wait[id] = nil
    end
end

net.on("tavo:mode", function(src, on)
    local in_story = on == true
    story[src] = in_story
    cancel_wait(src)
    local p = player(src)
    if not p then
        return
    end
    local scene = scene_of(src)
    if in_story then
        if p.zone == scene then
            scene_wait[src] = set_timeout(SCENE_WAIT_MS, function()
                scene_wait[src] = nil
                local now_p = player(src)
                if now_p and now_p.zone == scene then
                    set_zone(src, STORY_ZONE)
                end
            end)
        elseif p.zone == 0 then
            set_zone(src, STORY_ZONE)
            system(src, "story mode: you are with the other story players (zone " .. int(STORY_ZONE) .. ")")
        end
    elseif p.zone == STORY_ZONE or p.zone == scene then
        set_zone(src, 0)
        system(src, "you are back in free roam")
    end
end)

net.on("tavo:scene", function(src, playing)
    local p = player(src)
    if not p or not mode_of(p) then
        return
    end
    cancel_wait(src)
    local scene = scene_of(src)
    if playing == true and p.zone == STORY_ZONE then
        set_zone(src, scene)
    elseif playing ~= true and p.zone == scene then
        set_zone(src, STORY_ZONE)
    end
end)

local function player_number(word)
    local digits = word:match("^#?(%d+)$")
    local n = digits and tonumber(digits)
    if n and n >= 1 and n <= 4294967295 then
        return math.floor(n)
    end
    return nil
end

local function zone_command(src, args)
    local usage = "usage: /zone #id <number>"
    if #args >= 3 then
        system(src, usage)
        return
    end
    local who, value, named = src, args[1], false
    if args[2] or (args[1] and args[1]:sub(1, 1) == "#") then
        named = true
        who = player_number(args[1])
        if not who then
            system(src, "use a player number: /zone #id <number>")
            return
        end
        value = args[2]
    end
    if who == 0 or (named and not value) then
        system(src, usage)
        return
    end
    local p = player(who)
    if not p then
        system(src, "no player #" .. int(who))
        return
    end
    if not value then
        system(src, "you are in zone " .. int(p.zone) .. ": /zone [#id] <number>")
        return
    end
    local n = value:match("^%d+$") and tonumber(value)
    if not n or n > 999 then
        system(src, "zones are 0 to 999")
        return
    end
    local in_story, told = mode_of(p)
    if not told and p.zone >= SCENE_BASE and p.zone ~= scene_of(who) then
        system(src, "mode unknown: leave the race or private zone first")
        return
    end
    if in_story and n ~= STORY_ZONE then
        system(src, "story mode stays in zone " .. int(STORY_ZONE) .. ": `story off` in F9 and restart for free roam")
        return
    end
    if not in_story and n == STORY_ZONE then
        system(src, "zone " .. int(STORY_ZONE) .. " is for story mode: `story on` in F9 and restart")
        return
    end
    if not set_zone(who, n) then
        system(src, "could not move #" .. int(who))
        return
    end
    if who ~= src then
        system(src, "#" .. int(who) .. " is in zone " .. int(n))
    end
    system(who, "you are in zone " .. int(n))
end

-- /tag ----------------------------------------------------------------------

local TAG_USAGE = "/tag on|off, /tag text <word>, /tag colour <name or #rrggbb>, /tag bold on|off, /tag reset, "
    .. "/tag brackets on|off|default (every admin's); /tag #id ... for another admin's"

local function save_choices(p, o)
    local any = next(o) ~= nil
    local ok, err = pcall(store.set, "tag:" .. p.key, any and o or nil)
    if not ok then
        return "couldn't save that: " .. tostring(err)
    end
    return nil
end

local function read_colour(word)
    word = (word or ""):lower()
    if word == "gray" then
        word = "grey"
    end
    local c = TAG.colours and TAG.colours[word]
    if c then
        return {c[1], c[2], c[3]}
    end
    local hex = word:match("^#(%x%x%x%x%x%x)$")
    if hex then
        return {tonumber(hex:sub(1, 2), 16), tonumber(hex:sub(3, 4), 16), tonumber(hex:sub(5, 6), 16)}
    end
    return nil
end

local function brackets_command(src, me, first, value)
    if first:sub(1, 1) == "#" then
        system(src, "brackets are on every admin's tag: /tag brackets on|off|default")
        return
    end
    local stored
    if value == "on" then
        stored = true
    elseif value == "off" then
        stored = false
    elseif value ~= "default" then
        system(src, "/tag brackets on|off|default: brackets on every admin's tag; default is server.toml's")
        return
    end
    local ok, err = pcall(store.set, "tag-brackets", stored)
    if not ok then
        system(src, "couldn't save that: " .. tostring(err))
        return
    end
    local state = brackets_on() and "on" or "off"
    print(me.name .. " set every admin's tag brackets " .. state .. (value == "default" and " (server.toml's)" or ""))
    send_tags(nil)
    system(src, "Brackets on every admin's tag: " .. state .. ". " .. tag_in_words(me, true))
end

-- Applies one change to the choices; returns a problem text, or nil.
local function change_choices(o, word, args, from, line)
    if word == "on" then
        o.off = nil
    elseif word == "off" then
        o.off = true
    elseif word == "text" then
        local text = clean(rest(line, from + 1), TAG.length + 1)
        if not text or utf8.len(text) > TAG.length then
            return "/tag text <word>: 1 to " .. int(TAG.length) .. " characters, e.g. /tag text Dev"
        end
        o.text = text
    elseif word == "colour" or word == "color" then
        local c = read_colour(args[from + 1])
        if not c then
            return "/tag colour " .. table.concat(colour_names(), "|") .. " or #rrggbb"
        end
        o.color = c
    elseif word == "bold" and (args[from + 1] == "on" or args[from + 1] == "off") then
        o.bold = args[from + 1] == "on"
    elseif word == "reset" then
        for k in pairs(o) do
            o[k] = nil
        end
    else
        return TAG_USAGE
    end
    return nil
end

local function tag_command(src, args, line)
    if src == 0 then
        print("/tag is for an admin in the game: their own tag")
        return
    end
    local me = player(src)
    if not me then
        return
    end
    if not is_admin(src) then
        system(src, "only an admin has a tag")
        return
    end
    if not TAG.enabled then
        system(src, "admin tags are off on this server ([admin_tag] in server.toml)")
        return
    end
    local target, from = me, 1
    local first = args[1] or ""
    if first:match("^#%d+$") then
        local n = tonumber(first:sub(2))
        target = player(n)
        if not target then
            system(src, "nobody is #" .. first:sub(2) .. " (/players lists them)")
            return
        end
        if not is_admin(target.id) then
            system(src, "#" .. int(target.id) .. " " .. target.name .. " isn't an admin: only admins have a tag")
            return
        end
        from = 2
    end
    local word = args[from] and args[from]:lower()
    if word == "brackets" then
        brackets_command(src, me, first, args[from + 1] and args[from + 1]:lower())
        return
    end
    local mine = target.id == src
    if not word then
        system(src, tag_in_words(target, mine) .. " " .. TAG_USAGE)
        return
    end
    local o = own_choices(target)
    local problem = change_choices(o, word, args, from, line)
    if problem then
        system(src, problem)
        return
    end
    problem = save_choices(target, o)
    if problem then
        system(src, problem)
        return
    end
    send_tags(nil)
    system(src, tag_in_words(target, mine))
    if not mine then
        system(target.id, me.name .. " changed your tag. " .. tag_in_words(target, true))
        print(me.name .. " set " .. target.name .. "'s tag: " .. tag_in_words(target, true))
    end
end

-- Commands ----------------------------------------------------------------

local near_help = {
    help = "to those within " .. int(NEAR_M) .. " m: /l hello",
    details = {"text: what you say, heard by players within " .. int(NEAR_M) .. " m"},
}
local whisper_details = {"who: the start of a player's name or their #id; Tab inserts #id", "text: what only they see"}

register_command("me", function(src, args, line) say(src, "me", rest(line)) end, {
    help = "an action: /me waves", usage = "/me <action>",
    details = {"action: what you do, shown as your name and it, e.g. /me waves"},
})
register_command("l", function(src, args, line) near(src, rest(line)) end, {
    help = near_help.help, usage = "/l <text>", details = near_help.details,
})
register_command("near", function(src, args, line) near(src, rest(line)) end, {
    help = "as /l", usage = "/near <text>", details = near_help.details,
})
register_command("w", whisper, {
    help = "to one player: /w <name or #id> <text>", usage = "/w <who> <text>", details = whisper_details,
})
register_command("whisper", whisper, {help = "as /w", usage = "/whisper <who> <text>", details = whisper_details})
register_command("msg", whisper, {help = "as /w", usage = "/msg <who> <text>", details = whisper_details})
register_command("r", reply, {
    help = "answers the last whisper: /r <text>", usage = "/r <text>",
    details = {"text: sent to whoever last whispered to you"},
})
register_command("say", function(src, args, line)
    local text = clean(rest(line), MAX_CHARS)
    if not text then
        return
    end
    print(SERVER_NAME .. ": " .. text)
    net.emit(-1, "chat:add", line_from("server", 0, text))
end, {
    help = "the server speaks: /say <text>", usage = "/say <text>",
    details = {"text: shown to everyone as from the server"}, restricted = true,
})
register_command("tag", tag_command, {
    help = "your admin tag in chat: /tag text Dev",
    usage = "/tag [#id] [on|off|text|colour|bold|reset|brackets] [value]",
    details = {
        "nothing: your tag as it shows now",
        "#id first: another admin's tag, as for yours, e.g. /tag #5 colour green",
        "on, off: show your tag, or hide it",
        "text <word>: the word in it, e.g. /tag text Dev",
        "colour <name or #rrggbb>: e.g. /tag colour blue or /tag colour #3080ff",
        "bold on, bold off: whether it is bold",
        "reset: back to this server's tag",
        "brackets on, off, default: brackets on every admin's tag ([Admin] or Admin); default is server.toml's",
    },
    complete = {"on", "off", "text", "colour", "bold", "reset", "brackets"},
    restricted = true,
})
register_command("players", function(src)
    local list = players()
    local parts = {}
    for i, p in ipairs(list) do
        local part = "#" .. int(p.id) .. " " .. p.name
        if p.zone ~= 0 then
            part = part .. " (zone " .. int(p.zone) .. ")"
        end
        parts[i] = part
    end
    system(src, int(#list) .. " in: " .. table.concat(parts, ", "))
end, {help = "who is in", usage = "/players", details = {"no values: everyone in, with their #id and zone"}})
register_command("zone", zone_command, {
    help = "a separate copy of the world: /zone [#id] <0-999>", usage = "/zone [#id] [0-999]",
    details = {
        "nothing: the zone you are in", "0-999: the zone to go to; 0 is the main world",
        "#id: move that player instead, e.g. /zone #5 0",
    },
    restricted = true,
})

-- Events ------------------------------------------------------------------

net.on("chat:message", function(src, text) say(src, "say", text) end)

on("player_joined", function(p)
    cancel_wait(p.id)
    send_commands(p.id)
    send_tags(p.id)
    to_all(p.name .. " joined")
end)

on("player_left", function(p)
    allowance[p.id] = nil
    story[p.id] = nil
    cancel_wait(p.id)
    partner[p.id] = nil
    admin_sent[p.id] = nil
    send_tags(nil)
    to_all(p.name .. " left")
end)

on("resource_started", function()
    for _, p in ipairs(players()) do
        send_commands(p.id)
    end
    tags_sent = ""
    send_tags(nil)
end)

-- The console's admin commands change who is an admin without a restart.
set_interval(ADMIN_CHECK_MS, function()
    for _, p in ipairs(players()) do
        if is_admin(p.id) ~= admin_sent[p.id] then
            send_commands(p.id)
        end
    end
    send_tags(nil)
end)
