-- The player menu (F3 or /ped): vehicles, characters, the pages other
-- resources publish, players nearby and the game's settings. The server says
-- which parts this player may see (peds:open, answered by peds:pages).

-- Every call into the game goes through this table.
local game = {
    on_server = tavo.on_server,          -- (event, fn): events the server sends
    to_server = tavo.to_server,          -- (event, ...): to the server's net.on handlers
    run_command = tavo.run_command,      -- (line): a command line, without its "/"
    register_command = tavo.register_command, -- (name, fn(args), options)
    bind_key = tavo.bind_key,            -- (key, fn)
    notify = tavo.notify,                -- (text): a short notice on screen
    read_file = tavo.read_file,          -- (path): a file of this resource, or nil
    set_look = tavo.set_look,            -- (model hash text): the player's character
    reset_look = tavo.reset_look,        -- (): the player's own character again
    published_pages = tavo.published_pages, -- (): {title, owner, open} of other resources' menu pages
    nearby_players = tavo.nearby_players, -- (): {id, name, d} nearest first
    pages_supported = tavo.pages_supported, -- (): whether this game shows browser pages
    after = tavo.after,                  -- (seconds, fn)
}

local WAIT_S = 3.5
local PAGE_ROWS = 20
local KEEP = 8
local LAST_TICKET = 999999999

local ticket = 0
local pending = nil   -- the ticket awaiting peds:pages
local allow = {}
local large = false
local pinned = {vehicles = {}, looks = {}}
local recent = {vehicles = {}, looks = {}}

-- "category|name|model" lines; categories in the order of their first line.
local function read_list(path)
    local categories, by_name = {}, {}
    for line in (game.read_file(path) or ""):gmatch("[^\r\n]+") do
        local first = line:sub(1, 1)
        local category, name, model = line:match("^([^|]+)|([^|]+)|(%x+)$")
        if first ~= "#" and first ~= "|" and category then
            if not by_name[category] then
                by_name[category] = {}
                categories[#categories + 1] = category
            end
            table.insert(by_name[category], {name = name, model = model})
        end
    end
    return categories, by_name
end

local vehicle_categories, vehicles = read_list("vehicles.txt")
local look_categories, looks = read_list("peds.txt")

local function remember(list, entry)
    for i, e in ipairs(list) do
        if e.model == entry.model then
            table.remove(list, i)
            break
        end
    end
    table.insert(list, 1, entry)
    if #list > KEEP then
        table.remove(list)
    end
end

local function toggle_pin(kind, entry)
    local list = pinned[kind]
    for i, e in ipairs(list) do
        if e.model == entry.model then
            table.remove(list, i)
            return
        end
    end
    if #list < KEEP then
        list[#list + 1] = entry
    end
end

local function choose_vehicle(entry)
    remember(recent.vehicles, entry)
    game.run_command("car " .. entry.model)
    game.notify("Requested " .. entry.name)
end

local function choose_look(entry)
    remember(recent.looks, entry)
    game.set_look(entry.model)
    game.notify("Becoming " .. entry.name)
end

-- A menu holds at most 12 pages, so each list is a menu of its own, and Back
-- from it opens the menu it came from.
local current = nil   -- the menu on screen

local function show(m)
    current = m
    m.large = large
    m:open()
end

local function close_all()
    if current then
        local m = current
        current = nil
        m:close()
    end
end

local function list_menu(title, entries, choose, finder, back)
    local layout = {title = title, closeKey = "F3", pages = {}, onBack = back, onClose = function() current = nil end}
    local m

    local function rows_from(from, filter)
        local rows, shown = {}, 0
        local i = from
        while i <= #entries and shown < PAGE_ROWS do
            local e = entries[i]
            if not filter or e.name:lower():sub(1, #filter) == filter then
                shown = shown + 1
                rows[#rows + 1] = {id = "e" .. i, label = e.name, kind = "button", onSelect = function() choose(e) end}
            end
            i = i + 1
        end
        return rows, i
    end

    local function page(from)
        local rows, next_from = rows_from(from)
        if finder and #entries > PAGE_ROWS then
            table.insert(rows, 1, {id = "find", label = "Find by name", kind = "text", maxLength = 24,
                placeholder = "first letters", onSelect = function(value)
                    local found = rows_from(1, value:lower())
                    if #found == 0 then
                        return false, "Nothing starts with " .. value .. "."
                    end
                    layout.pages.found = {title = title, rows = found}
                    m.path[#m.path + 1] = "found"
                    m:show()
                    return true
                end})
        end
        if from > 1 then
            rows[#rows + 1] = {id = "previous", label = "Previous page", kind = "button",
                onSelect = function() layout.pages.main = page(math.max(1, from - PAGE_ROWS)) end}
        end
        if next_from <= #entries then
            rows[#rows + 1] = {id = "next", label = "Next page", kind = "button",
                onSelect = function() layout.pages.main = page(next_from) end}
        end
        layout.pages.found = {title = title, rows = {{id = "none", label = "Nothing found", kind = "info"}}}
        return {title = title, rows = rows}
    end

    layout.pages.main = page(1)
    m = TavoModMenu.new(layout)
    return m
end

local kinds = {
    vehicles = {title = "Vehicles", allow = "cars", categories = vehicle_categories, lists = vehicles,
        choose = choose_vehicle, last = {id = "dv", label = "Remove my vehicle", command = "dv"}},
    looks = {title = "Characters", allow = "looks", categories = look_categories, lists = looks,
        choose = choose_look, last = {id = "reset", label = "Be yourself again"}},
}

local open_main
local open_kind

local function kind_rows(name)
    local k = kinds[name]
    local back = function() open_kind(name) end
    local finder = allow[k.allow] == true
    local rows = {}
    local function list_row(id, label, entries, choose)
        rows[#rows + 1] = {id = id, label = label, kind = "button",
            onSelect = function() show(list_menu(label, entries, choose, finder, back)) end}
    end
    if #pinned[name] > 0 then
        list_row("pinned", "Pinned", pinned[name], k.choose)
    end
    if #recent[name] > 0 then
        list_row("recent", "Recently used", recent[name], k.choose)
        list_row("pin", "Pin or unpin", recent[name], function(e) toggle_pin(name, e) end)
    end
    for i, category in ipairs(k.categories) do
        if #rows >= 23 then
            break
        end
        list_row("c" .. i, category, k.lists[category], k.choose)
    end
    rows[#rows + 1] = {id = k.last.id, label = k.last.label, kind = "button", onSelect = function()
        if k.last.command then
            game.run_command(k.last.command)
        else
            game.reset_look()
        end
    end}
    return rows
end

open_kind = function(name)
    local k = kinds[name]
    show(TavoModMenu.new({title = k.title, closeKey = "F3", pages = {main = {title = k.title, rows = kind_rows(name)}},
        onBack = function() open_main() end, onClose = function() current = nil end}))
end

local function main_rows()
    local rows = {
        {id = "vehicles", label = "Vehicles", kind = "button", onSelect = function() open_kind("vehicles") end},
        {id = "looks", label = "Characters", kind = "button", onSelect = function() open_kind("looks") end},
    }
    local published = game.published_pages() or {}
    table.sort(published, function(a, b)
        local ta, tb = a.title:lower(), b.title:lower()
        if ta ~= tb then
            return ta < tb
        end
        return a.owner < b.owner
    end)
    for i, p in ipairs(published) do
        if #rows >= 18 then
            break
        end
        rows[#rows + 1] = {id = "page" .. i, label = p.title, detail = p.owner, kind = "button",
            onSelect = function() p.open() end}
    end
    if allow.players then
        rows[#rows + 1] = {id = "players", label = "Players nearby", kind = "submenu", opens = "players"}
    end
    if allow.settings then
        rows[#rows + 1] = {id = "settings", label = "Tavo settings", kind = "button",
            onSelect = function() game.run_command("settings") end}
    end
    if allow.controls then
        rows[#rows + 1] = {id = "controls", label = "Controls", kind = "button",
            onSelect = function() game.run_command("rebinds") end}
    end
    if allow.scale and game.pages_supported() then
        rows[#rows + 1] = {id = "large", label = "Larger text", kind = "toggle", value = large,
            onSelect = function(on)
                large = on
                if current then
                    current.large = on
                end
            end}
    end
    return rows
end

local function player_rows()
    local rows = {}
    for _, p in ipairs(game.nearby_players() or {}) do
        if #rows >= 24 then
            break
        end
        rows[#rows + 1] = {id = "p" .. string.format("%d", p.id), label = string.format("#%d %s", p.id, p.name),
            detail = string.format("%d m", math.floor(p.d)), kind = "info"}
    end
    if #rows == 0 then
        rows[1] = {id = "nobody", label = "Nobody nearby", kind = "info"}
    end
    return rows
end

open_main = function()
    local pages = {main = {title = "Player menu", rows = main_rows()}}
    if allow.players then
        pages.players = {title = "Players nearby", rows = player_rows()}
    end
    show(TavoModMenu.new({title = "Player menu", closeKey = "F3", pages = pages,
        onClose = function() current = nil end}))
end

local function ask()
    ticket = ticket % LAST_TICKET + 1
    local mine = tostring(ticket)
    pending = mine
    game.to_server("peds:open", mine)
    game.after(WAIT_S, function()
        if pending == mine then
            pending = nil
        end
    end)
end

game.on_server("peds:pages", function(answered, allowed)
    if answered ~= pending or type(allowed) ~= "table" then
        return
    end
    pending = nil
    allow = allowed
    open_main()
end)

-- /ped open never closes the menu: the chat page's spawn key uses it.
local function open_menu(keep_open)
    if current then
        if not keep_open then
            close_all()
        end
        return
    end
    ask()
end

game.register_command("ped", function(args)
    if args[1] == "reset" then
        game.reset_look()
    elseif args[1] == "open" then
        open_menu(true)
    else
        open_menu(false)
    end
end, {
    help = "vehicles and peds (F3); /ped reset", usage = "/ped [reset]",
    details = {"nothing: opens or closes the menu of vehicles and peds (F3)", "reset: be yourself again"},
    complete = {"reset"},
})

game.bind_key("F3", function() open_menu(false) end)
