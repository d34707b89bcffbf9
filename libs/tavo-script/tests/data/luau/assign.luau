-- compound assignment takes an indexed target's object and key once
local calls = 0
local function key()
  calls += 1
  return "k"
end
local t = { k = 1, list = { 5 } }
t[key()] += 10
t.list[1] *= 2
local s = "a"
s ..= "b" .. "c"
local n = 7
n //= 2
n ^= 2
print(t.k, calls, t.list[1], s, n)
local v = if calls > 5 then "many" elseif calls == 1 then nil else "other"
local w = if false then 1 else if true then false else 3
print(v, w, if n > 1 then "big" else "small")
