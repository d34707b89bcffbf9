local x <const> = `adder`
print(`a{b}`, [==[ ]] ]==], "s\
", --[[ c ]] f)
