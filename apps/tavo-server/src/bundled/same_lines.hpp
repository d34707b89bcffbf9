#pragma once

#include <string_view>

// Comparing a default resource file with the text built into the program.
namespace tavo::bundled {

// Whether two texts have the same lines, whatever their line ends: a
// carriage return before a line feed belongs to the line end, and a final
// line end starts no further line.
bool same_lines(std::string_view a, std::string_view b);

}  // namespace tavo::bundled
