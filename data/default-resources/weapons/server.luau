-- Equipment from the host's weapons.txt, by /weapon or from the menu page.
-- Only ids confirmed for their kind can be given, whatever the file says.

-- "everyone": all players; "admins": admins only; anything else: nobody.
local ACCESS = "admins"
local GAP_S = 3
local PAGE_GAP_S = 1
local MAX_QUERY = 40
local MAX_ITEMS = 99
local KINDS = {"rifles", "pistols", "melee", "thrown", "tools"}
local VERIFIED = {
    rifles = {["13a8dc79"] = true},
    pistols = {["362c337e"] = true},
    melee = {
        ["29e48687"] = true, ["0208ac5f"] = true, ["027df103"] = true,
        ["ed6e6008"] = true, ["6b992eee"] = true, ["d39bacd9"] = true,
    },
    thrown = {["517ab3f0"] = true, ["25eae03c"] = true, ["c24e18bf"] = true, ["82ace2d4"] = true},
    tools = {["eba4bbde"] = true, ["9b1c613c"] = true, ["ccca787d"] = true},
}

local items = {}     -- [name] = {id, kind}
local by_kind = {}   -- [kind] = names in the list's order
local names = {}     -- sorted
local offered = {}   -- the kinds with items, in KINDS order
local last_request = {}  -- [id] = seconds
local last_page = {}     -- [id] = seconds

-- Stops the resource's start on the first fault.
local function read_list(text)
    local kind = "pistols"
    local count = 0
    for line in (text .. "\n"):gmatch("([^\n]*)\n") do
        line = line:gsub("\r$", "")
        local header = line:match("^%[(%l+)%] *$")
        if line:sub(1, 1) == "#" or line:match("^%s*$") then
            -- a comment or an empty line
        elseif header then
            if not VERIFIED[header] then
                error("Unknown equipment kind")
            end
            kind = header
        else
            local name, id = line:match("^([%l%d_%-]+) +(%x+) *$")
            if not name or #name > 40 or not VERIFIED[kind][id:lower()] or VERIFIED[name] or items[name]
                    or count >= MAX_ITEMS then
                error("Invalid equipment entry")
            end
            items[name] = {id = id:lower(), kind = kind}
            by_kind[kind] = by_kind[kind] or {}
            table.insert(by_kind[kind], name)
            names[#names + 1] = name
            count = count + 1
        end
    end
    if count == 0 then
        error("Empty equipment list")
    end
    table.sort(names)
    for _, k in ipairs(KINDS) do
        if by_kind[k] then
            offered[#offered + 1] = k
        end
    end
end

read_list(weapon_list)

local function tell(id, text)
    net.emit(id, "chat:add", {kind = "system", text = text})
end

local function allowed(id)
    return ACCESS == "everyone" or (ACCESS == "admins" and is_admin(id))
end

local function first(list, n)
    return table.concat(list, ", ", 1, math.min(n, #list))
end

-- The item a query names, or nil after telling the player why not.
local function item_for(id, query)
    if query == "" then
        tell(id, "Choose /weapon kind: " .. table.concat(offered, ", "))
        return nil
    end
    if by_kind[query] then
        tell(id, "Choose /weapon name: " .. first(by_kind[query], 6))
        return nil
    end
    if items[query] then
        return items[query]
    end
    local found = {}
    for _, name in ipairs(names) do
        if name:find(query, 1, true) then
            found[#found + 1] = name
        end
    end
    if #found == 0 then
        tell(id, "No match. /weapon lists kinds.")
        return nil
    end
    if #found > 1 then
        tell(id, "Several matches: " .. first(found, 5) .. (#found > 5 and " (narrow the search)" or ""))
        return nil
    end
    return items[found[1]]
end

local function request(id, query)
    if type(id) ~= "number" or id < 1 or id > 4294967295 or id % 1 ~= 0 then
        return
    end
    local p = player(id)
    if not p then
        return
    end
    local t = now()
    if last_request[id] and t - last_request[id] < GAP_S then
        return
    end
    last_request[id] = t
    if not allowed(id) then
        tell(id, "Equipment is restricted here.")
        return
    end
    if not p.pos then
        tell(id, "Wait until you have joined.")
        return
    end
    if type(query) ~= "string" or #query > MAX_QUERY then
        tell(id, "Use /weapon and a short name.")
        return
    end
    local item = item_for(id, query:lower())
    if item then
        net.emit(id, "weapons:apply", item.id)
    end
end

local function page_of(id)
    if not allowed(id) then
        return {}
    end
    local page = {}
    for _, k in ipairs(offered) do
        page[#page + 1] = {kind = k, names = by_kind[k]}
    end
    return page
end

-- One value: a kind or a name.
local completions = table.move(names, 1, #names, #offered + 1, table.move(offered, 1, #offered, 1, {}))

register_command("weapon", function(src, args)
    local query = nil
    if #args == 0 then
        query = ""
    elseif #args == 1 then
        query = args[1]
    end
    request(src, query)
end, {
    help = "List or choose equipment: /weapon [name]",
    usage = "/weapon [kind or name]",
    details = {
        "nothing: the kinds",
        "kind: what it has, e.g. /weapon pistols",
        "name: part of a name to take it",
        "the server may keep it for admins",
    },
    complete = completions,
})

net.on("weapons:list", function(src, ...)
    if select("#", ...) ~= 0 or not player(src) then
        return
    end
    local t = now()
    if last_page[src] and t - last_page[src] < PAGE_GAP_S then
        return
    end
    last_page[src] = t
    net.emit(src, "weapons:page", page_of(src), ACCESS == "admins")
end)

net.on("weapons:pick", function(src, ...)
    local name = ...
    if select("#", ...) ~= 1 or type(name) ~= "string" or #name > MAX_QUERY or not items[name] then
        return
    end
    request(src, name)
end)

-- Raised by give_weapon in other resources' scripts.
on("weapons:script", function(id, name)
    request(id, name)
end)

on("player_left", function(p)
    last_request[p.id] = nil
    last_page[p.id] = nil
end)
