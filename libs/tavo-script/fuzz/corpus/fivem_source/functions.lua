function M.tool(a, ...) local b <close> = nil end
x = `a\`b` y = `q
z`
