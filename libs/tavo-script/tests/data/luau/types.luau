-- annotations, casts and type statements are removed; generalised iteration
export type Point<T> = { x: T, y: T, label: string? }
type Callback = (number, string) -> ()
type Mode = "fast" | "slow"
local function scale<T>(p: Point<T>, by: number, ...: any): Point<T>
  return { x = (p.x :: any) * by, y = (p.y :: any) * by }
end
local p: Point<number> = scale({ x = 1, y = 2 }, 3)
print(p.x, p.y)
local counter = setmetatable({}, {
  __iter = function(self)
    local i = 0
    return function()
      i += 1
      if i <= 3 then return i, i * i end
    end
  end,
})
local squares = {}
for k: number, v: number in counter do table.insert(squares, `{k}={v}`) end
print(table.concat(squares, " "))
local sum = 0
for _, v in { 10, 20, 30 } do sum += v end
for _, v in next, { 1, 2 } do sum += v end
print(sum)
