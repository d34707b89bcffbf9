-- The chat box in each game: it shows what the server says, sends what the
-- player types, and runs a line that starts with "/" as a command.

-- Every call into the game goes through this table.
local game = {
    on = tavo.on,                        -- (event, fn): events raised in this game, chat:add among them
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    run_command = tavo.run_command,      -- (line): a command line, without its "/"
    register_command = tavo.register_command, -- (name, fn(args), options)
    post_page = tavo.post_page,          -- (message): a window message to this resource's page
    on_page = tavo.on_page,              -- (callback, fn(data) -> answer)
    focus_page = tavo.focus_page,        -- (on): the page takes keyboard and mouse
    key_pressed = tavo.key_pressed,      -- (name): the key went down this frame
    menus_open = tavo.menus_open,        -- (): the game's own map or menus are open
    spawn_key = tavo.spawn_key,          -- (): the name of the key that opens the spawn menu
    set_name_tags = tavo.set_name_tags,  -- (list): the admin tags on the nameplates
    every_frame = tavo.every_frame,      -- (fn): once per frame
    now = tavo.now,                      -- (): seconds
    encode = tavo.json_encode,           -- (value): JSON text
}

local KEEP = 200
local ROWS_OPEN = 12
local ROWS_CLOSED = 6
local STAY_S = 12
local MAX_CHARS = 200
local MAX_BYTES = 800
local RECALL = 50
local HISTORY_SHOWN = 20
local COMMANDS_SHOWN = 80
local POST_GAP_S = 0.2
local SINGLE_LINE = "Use a single line of up to 200 characters."

local lines = {}        -- {pieces = {...}, at = seconds}
local sent = {}         -- the lines this player sent, oldest first
local suggestions = {}  -- from chat:suggestions
local open, edit = false, false
local session = 0
local initial = ""
local last_post, last_message = 0, nil

local TP_ENTRY = {name = "tp", help = "go to a player: /tp <name or #id>"}

local function add_pieces(pieces)
    lines[#lines + 1] = {pieces = pieces, at = game.now()}
    if #lines > KEEP then
        table.remove(lines, 1)
    end
end

local function piece(text, color, bold)
    return {text = text, color = color, bold = bold == true}
end

local function add_line(line)
    if type(line) ~= "table" or type(line.text) ~= "string" then
        return
    end
    if line.kind == "system" then
        add_pieces({piece(line.text, "dim")})
        return
    end
    local pieces = {}
    if type(line.tag) == "table" then
        pieces[#pieces + 1] = piece(tostring(line.tag.text) .. " ", line.tag.color, line.tag.bold)
    end
    local author = piece(tostring(line.author or ""), line.color, true)
    if line.kind == "me" then
        pieces[#pieces + 1] = piece("* ", "dim")
        pieces[#pieces + 1] = author
        pieces[#pieces + 1] = piece(" " .. line.text, "text")
    elseif line.kind == "whisper" then
        pieces[#pieces + 1] = author
        pieces[#pieces + 1] = piece(" to " .. tostring(line.to_name or "") .. ": ", "accent")
        pieces[#pieces + 1] = piece(line.text, "value")
    elseif line.kind == "near" then
        pieces[#pieces + 1] = piece("(near) ", "dim")
        pieces[#pieces + 1] = author
        pieces[#pieces + 1] = piece(": " .. line.text, "text")
    elseif line.kind == "server" then
        pieces[#pieces + 1] = piece("server: ", "warn", true)
        pieces[#pieces + 1] = piece(line.text, "text")
    else
        pieces[#pieces + 1] = author
        pieces[#pieces + 1] = piece(": " .. line.text, "text")
    end
    add_pieces(pieces)
end

local function shown_rows()
    local count = open and ROWS_OPEN or ROWS_CLOSED
    local t = game.now()
    local rows = {}
    for i = math.max(1, #lines - count + 1), #lines do
        if open or t - lines[i].at < STAY_S then
            rows[#rows + 1] = lines[i].pieces
        end
    end
    return rows
end

local function command_rows()
    local rows, has_tp = {}, false
    for _, c in ipairs(suggestions) do
        if #rows >= COMMANDS_SHOWN then
            break
        end
        has_tp = has_tp or c.name == "tp"
        rows[#rows + 1] = {name = tostring(c.name):sub(1, 48), help = tostring(c.help or ""):sub(1, 120)}
    end
    if not has_tp and #rows < COMMANDS_SHOWN then
        rows[#rows + 1] = TP_ENTRY
    end
    return rows
end

local function post_state()
    local t = game.now()
    if t - last_post < POST_GAP_S then
        return
    end
    local history = {}
    for i = math.max(1, #sent - HISTORY_SHOWN + 1), #sent do
        history[#history + 1] = sent[i]
    end
    local message = {
        type = "tavo-server-chat", open = open, edit = edit, session = session, lines = shown_rows(),
        initial = initial, history = history, commands = command_rows(), spawnKey = game.spawn_key(),
    }
    local text = game.encode(message)
    if text ~= last_message then
        last_message = text
        last_post = t
        game.post_page(message)
    end
end

local function set_open(on, start_text)
    if on and game.menus_open() then
        return
    end
    open, edit = on, on
    if on then
        session = session + 1
        initial = start_text or ""
    end
    game.focus_page(on)
end

local function remember(text)
    sent[#sent + 1] = text
    if #sent > RECALL then
        table.remove(sent, 1)
    end
end

local function send(text)
    if type(text) ~= "string" or #text > MAX_BYTES or text:find("[\r\n]") then
        return {ok = false, error = SINGLE_LINE}
    end
    local n = utf8.len(text)
    if not n or n > MAX_CHARS then
        return {ok = false, error = SINGLE_LINE}
    end
    if text:match("^%s*$") then
        set_open(false)
        return {ok = true}
    end
    remember(text)
    if text:sub(1, 1) == "/" then
        game.run_command(text:sub(2))
    else
        game.to_server("chat:message", text)
    end
    set_open(false)
    return {ok = true}
end

-- Tab: the names that start with the last word, the step-th of them.
local function complete(text, step)
    if type(text) ~= "string" or type(step) ~= "number" or step < 0 or step > 1000 then
        return {ok = false, error = "Nothing to complete."}
    end
    local before, word = text:match("^(.-)(%S*)$")
    local matches = {}
    if before == "" and word:sub(1, 1) == "/" then
        for _, c in ipairs(command_rows()) do
            if c.name:sub(1, #word - 1) == word:sub(2):lower() then
                matches[#matches + 1] = "/" .. c.name
            end
        end
    end
    if #matches == 0 then
        return {ok = false, error = "Nothing to complete."}
    end
    return {ok = true, text = before .. matches[(math.floor(step) % #matches) + 1] .. " ", matches = #matches}
end

game.on_page("server-chat", function(data)
    if type(data) ~= "table" then
        return {ok = false, error = "Chat is not open."}
    end
    if game.menus_open() then
        return {ok = false, error = "Map or menu is open."}
    end
    if data.session ~= session then
        return {ok = false, error = "That chat box has closed."}
    end
    if not edit then
        return {ok = false, error = "Chat is not open."}
    end
    if data.action == "send" then
        return send(data.text)
    elseif data.action == "close" then
        set_open(false)
        return {ok = true}
    elseif data.action == "complete" then
        return complete(data.text, data.step)
    elseif data.action == "spawn" then
        set_open(false)
        game.run_command("ped open")
        return {ok = true}
    end
    return {ok = false, error = "Chat is not open."}
end)

game.on_server("chat:add", add_line)
game.on("chat:add", add_line)
game.on("server_notice", function(text)
    add_pieces({piece("server: ", "warn", true), piece(tostring(text), "text")})
end)
game.on_server("chat:tags", function(list)
    game.set_name_tags(list)
end)
game.on_server("chat:suggestions", function(list)
    if type(list) == "table" then
        suggestions = list
    end
end)

game.register_command("clear", function()
    lines = {}
end, {help = "empties the chat box"})

local function explain(name)
    for _, c in ipairs(suggestions) do
        if c.name == name then
            add_pieces({piece("/" .. name, "accent", true), piece(" " .. tostring(c.help or ""), "text")})
            if c.usage and c.usage ~= "" then
                add_pieces({piece(c.usage, "value")})
            end
            for _, d in ipairs(c.details or {}) do
                add_pieces({piece("  " .. tostring(d), "dim")})
            end
            return
        end
    end
    add_pieces({piece("no command /" .. name, "warn")})
end

game.register_command("help", function(args)
    if args[1] then
        explain(args[1]:gsub("^/", ""):lower())
        return
    end
    add_pieces({piece("T opens the chat, Enter sends, Esc closes, Tab completes, Up and Down recall.", "text")})
    local names = {}
    for _, c in ipairs(command_rows()) do
        names[#names + 1] = "/" .. c.name
    end
    add_pieces({piece(table.concat(names, " "), "dim")})
end, {help = "the chat's keys and commands; /help <command> explains one", usage = "/help [command]"})

game.every_frame(function()
    if not open then
        if game.key_pressed("t") then
            set_open(true, "")
        elseif game.key_pressed("/") then
            set_open(true, "/")
        end
    elseif game.menus_open() then
        set_open(false)
    end
    post_state()
end)
