-- continue in numeric, generic and while loops, nested, and before a return
local out = {}
for i = 1, 5 do
  if i % 2 == 0 then continue end
  for j = 1, 3 do
    if j == 2 then continue end
    table.insert(out, i * 10 + j)
  end
end
print(table.concat(out, " "))
local i = 0
while i < 10 do
  i += 1
  if i < 9 then continue end
  local seen = i
  print("while", seen)
end
local function first_odd(list)
  for _, v in list do
    if v % 2 == 0 then continue end
    return v
  end
end
print(first_odd({ 2, 4, 7, 9 }))
local continue = "a name"
print(continue)
