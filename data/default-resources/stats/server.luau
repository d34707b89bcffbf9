-- A game's stutter numbers, one line per player it sees, into the log.

local MAX_BYTES = 400

local function int(n)
    return string.format("%d", n)
end

net.on("tavo:stats", function(src, line)
    if type(line) ~= "string" or #line >= MAX_BYTES or not line:match("^[%w _=%.%-]+$") then
        return
    end
    print("STATS from=" .. int(src) .. " " .. line)
end)
