-- A game's flight recorder into the log, as FLIGHT lines. Only game-world
-- numbers pass: every value is checked against a narrow character set.

local MAX_LINES = 2500
local MAX_TEXT = 400

local lines = {}  -- [id] = lines sent while the resource runs

local function int(n)
    return string.format("%d", n)
end

local function fits(value, pattern, most)
    return type(value) == "string" and #value <= most and value:match(pattern) ~= nil
end

net.on("tavo:flight", function(src, id, why, n, text)
    if not (fits(id, "^%x+$", 16) and fits(why, "^[%w_]+$", 40) and fits(n, "^%d+$", 3)
            and fits(text, "^[%w _=%.%-,:|]*$", MAX_TEXT)) then
        return
    end
    lines[src] = (lines[src] or 0) + 1
    if lines[src] > MAX_LINES then
        return
    end
    print("FLIGHT from=" .. int(src) .. " id=" .. id .. " why=" .. why .. " n=" .. n .. " " .. text)
end)
