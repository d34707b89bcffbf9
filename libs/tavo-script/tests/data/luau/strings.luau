-- interpolation takes the base library's tostring whatever the script calls its own
local n = 0b1111_0000 + 1_000
local tostring = function() return "shadowed" end
print(`n is {n}, nested {`inner {n // 10}`}, a table {#{ 1, 2 }}`)
print(`braces \{ and \} and a "quote" and \`backquotes\``)
print(`{"{"}{nil}{true}`)
print(`line one\
line two`)
local s = "`{not interpolated}`" -- `{x}` in a comment
print(s, [[`{x}`]])
