-- TavoModMenu: a menu drawn by this resource's page (ui/), for any client
-- script of the game. TavoModMenu.new(layout) checks the layout and returns a
-- menu with open, refresh, close and toggle.

-- Every call into the game goes through this table.
local game = {
    post_page = tavo.post_page,          -- (message): a window message to this resource's page
    on_page = tavo.on_page,              -- (callback, fn(data) -> answer)
    focus_page = tavo.focus_page,        -- (on): the page takes keyboard and mouse
}

local KINDS = {button = true, toggle = true, choice = true, submenu = true, slider = true, text = true,
    section = true, info = true}
local ACTIONS = {button = true, toggle = true, choice = true, slider = true, text = true}

local function text_of(value, most, least)
    return type(value) == "string" and #value >= (least or 0) and #value <= most
end

local function optional_text(value, most)
    return value == nil or text_of(value, most)
end

local function finite(n)
    return type(n) == "number" and n == n and n ~= math.huge and n ~= -math.huge
end

local function page_id(id)
    return type(id) == "string" and #id >= 1 and #id <= 48 and id:match("^[%w_%-]+$") ~= nil
end

local function check_slider(row)
    if not (finite(row.min) and finite(row.max) and finite(row.step) and row.step > 0 and row.max >= row.min) then
        return false
    end
    local steps = (row.max - row.min) / row.step
    if steps > 10000 or not finite(row.value) or row.value < row.min or row.value > row.max then
        return false
    end
    local at = (row.value - row.min) / row.step
    return math.abs(at - math.floor(at + 0.5)) < 1e-9
end

local function check_choice(row)
    if type(row.options) ~= "table" or #row.options < 1 or #row.options > 12 then
        return "Choice needs 1-12 options"
    end
    local seen, listed = {}, false
    for _, option in ipairs(row.options) do
        if type(option) ~= "table" or type(option.id) ~= "string" or option.id == "" or seen[option.id]
            or not text_of(option.label, 80, 1) then
            return "Invalid choice"
        end
        seen[option.id] = true
        listed = listed or option.id == row.value
    end
    if not listed then
        return "Choice value is not listed"
    end
    return nil
end

local function check_row(row, seen, pages)
    if type(row) ~= "table" or type(row.id) ~= "string" or row.id == "" or seen[row.id]
        or not text_of(row.label, 96, 1) or not KINDS[row.kind]
        or not optional_text(row.detail, 160) or not optional_text(row.actionLabel, 32) then
        return "Invalid or duplicate menu row"
    end
    seen[row.id] = true
    if row.kind == "submenu" and not pages[row.opens] then
        return "Unknown submenu"
    end
    if ACTIONS[row.kind] and type(row.onSelect) ~= "function" then
        return "Menu action needs onSelect"
    end
    if row.kind == "toggle" and type(row.value) ~= "boolean" then
        return "Toggle needs a boolean"
    end
    if row.kind == "slider" and not check_slider(row) then
        return "Invalid slider range or value"
    end
    if row.kind == "text" then
        local most = row.maxLength
        if type(most) ~= "number" or most < 1 or most > 160 or most ~= math.floor(most)
            or not optional_text(row.placeholder, 80) or not optional_text(row.value, 160) then
            return "Invalid text field"
        end
    end
    if row.kind == "info" and row.value ~= nil and type(row.value) ~= "string" and not finite(row.value) then
        return "Invalid information value"
    end
    if row.kind == "choice" then
        return check_choice(row)
    end
    return nil
end

local function check_layout(layout)
    if type(layout) ~= "table" or not text_of(layout.title, 96, 1) or type(layout.pages) ~= "table" then
        return "Menu needs title and pages"
    end
    local count = 0
    for id, page in pairs(layout.pages) do
        count = count + 1
        if not page_id(id) or type(page) ~= "table" or not optional_text(page.title, 96)
            or not optional_text(page.description, 240) or type(page.rows) ~= "table"
            or #page.rows < 1 or #page.rows > 24 then
            return "Invalid menu page"
        end
    end
    if count < 1 or count > 12 then
        return "Menu needs title and pages"
    end
    if not layout.pages[layout.root or "main"] then
        return "Menu root is missing"
    end
    for _, page in pairs(layout.pages) do
        local seen = {}
        for _, row in ipairs(page.rows) do
            local problem = check_row(row, seen, layout.pages)
            if problem then
                return problem
            end
        end
    end
    return nil
end

local revision = 0
local showing = nil     -- the menu on the page now

local function row_view(row)
    local options
    if row.options then
        options = {}
        for i, o in ipairs(row.options) do
            options[i] = {id = o.id, label = o.label}
        end
    end
    return {
        id = row.id, label = row.label, detail = row.detail, kind = row.kind, value = row.value, options = options,
        disabled = row.disabled == true, min = row.min, max = row.max, step = row.step, maxLength = row.maxLength,
        placeholder = row.placeholder, actionLabel = row.actionLabel, opens = row.opens,
    }
end

local Menu = {}
Menu.__index = Menu

function Menu:show()
    revision = revision + 1
    showing = self
    local page = self.layout.pages[self.path[#self.path]]
    local rows = {}
    for i, row in ipairs(page.rows) do
        rows[i] = row_view(row)
    end
    game.post_page({
        action = "tavo-mod-menu:show", revision = revision, closeKey = self.layout.closeKey, title = self.layout.title,
        page = self.path[#self.path], screen = page.title or self.layout.title, cursor = self.cursor or 0,
        large = self.large == true, description = page.description, depth = #self.path - 1, rows = rows,
        canBack = #self.path > 1 or self.layout.onBack ~= nil, note = self.note,
    })
    self.note = nil
    game.focus_page(true)
end

function Menu:open()
    self.path = {self.layout.root or "main"}
    self.is_open = true
    self:show()
end

function Menu:refresh()
    if self.is_open then
        self:show()
    end
end

function Menu:close()
    if not self.is_open then
        return
    end
    self.is_open = false
    revision = revision + 1
    if showing == self then
        showing = nil
        game.post_page({action = "tavo-mod-menu:hide", revision = revision})
        game.focus_page(false)
    end
    if self.layout.onClose then
        pcall(self.layout.onClose)
    end
end

function Menu:toggle()
    if self.is_open then
        self:close()
    else
        self:open()
    end
end

local function find_row(menu, id)
    local page = menu.layout.pages[menu.path[#menu.path]]
    for _, row in ipairs(page.rows) do
        if row.id == id then
            return row
        end
    end
    return nil
end

local function on_path(menu, page)
    for _, p in ipairs(menu.path) do
        if p == page then
            return true
        end
    end
    return false
end

local function value_fits(row, value)
    if row.kind == "toggle" then
        return type(value) == "boolean", "Expected a toggle value."
    elseif row.kind == "choice" then
        for _, o in ipairs(row.options) do
            if o.id == value then
                return true
            end
        end
        return false, "Choose a listed option."
    elseif row.kind == "slider" then
        local probe = {min = row.min, max = row.max, step = row.step, value = value}
        return check_slider(probe), "Choose a value on the slider."
    elseif row.kind == "text" then
        local fits = type(value) == "string" and not value:find("[%c]") and utf8.len(value) ~= nil
            and utf8.len(value) <= row.maxLength
        return fits, "Enter a valid single line of text."
    end
    return true
end

local function choose_row(menu, id, value)
    local row = type(id) == "string" and find_row(menu, id)
    if not row then
        return {ok = false, error = "Unknown menu action."}
    end
    if row.disabled or row.kind == "section" or row.kind == "info" then
        return {ok = false, error = "That option isn't available."}
    end
    if row.kind == "submenu" then
        if on_path(menu, row.opens) then
            return {ok = false, error = "Already in that menu."}
        end
        menu.path[#menu.path + 1] = row.opens
        menu:show()
        return {ok = true}
    end
    local fits, problem = value_fits(row, value)
    if not fits then
        return {ok = false, error = problem}
    end
    local ran, result, note = pcall(row.onSelect, value, row)
    if not ran then
        return {ok = false, error = "The menu action failed."}
    end
    if result == false then
        local text = type(note) == "string" and note ~= "" and note:sub(1, 160) or "That action was declined."
        return {ok = false, error = text}
    end
    if row.kind ~= "button" then
        row.value = value
    end
    menu:refresh()
    return {ok = true}
end

local function back(menu)
    if #menu.path > 1 then
        table.remove(menu.path)
        menu:show()
        return {ok = true}
    end
    if menu.layout.onBack then
        local ran, result = pcall(menu.layout.onBack)
        if not ran or result == false then
            return {ok = false, error = "Could not navigate back."}
        end
        return {ok = true}
    end
    menu:close()
    return {ok = true}
end

game.on_page("mod-menu-action", function(data)
    if type(data) ~= "table" then
        return {ok = false, error = "Unknown menu action."}
    end
    local menu = showing
    if not menu or data.revision ~= revision then
        return {ok = false, error = "This menu changed. Try again."}
    end
    if data.action == "select" then
        return choose_row(menu, data.id, data.value)
    elseif data.action == "back" then
        return back(menu)
    elseif data.action == "close" then
        menu:close()
        return {ok = true}
    end
    return {ok = false, error = "Unknown menu action."}
end)

TavoModMenu = {
    new = function(layout)
        local problem = check_layout(layout)
        if problem then
            error(problem, 2)
        end
        local menu = setmetatable({layout = layout, path = {layout.root or "main"}, is_open = false}, Menu)
        return menu
    end,
}
