#pragma once

// The Lua texts of the FiveM layer, built into the program from data/fivem.

#include <string_view>

namespace tavo::fivem {

// The text of data/fivem/{file} ("prelude.lua", "mysql.lua"); empty when there is none.
std::string_view embedded_text(std::string_view file);

}  // namespace tavo::fivem
