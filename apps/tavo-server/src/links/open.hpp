#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

// `open`: a tavo://join/ link from the browser becomes a join line in the
// control file that the running game reads.
namespace tavo::links {

// NORV_CONTROL, else norv/control.txt in LOCALAPPDATA (or here when that is unset).
std::filesystem::path control_file();

// Checks the link and appends its join line to the control file: the text for
// standard output, or the failure as standard error shows it.
norv_net::Result<std::string> send_join(std::string_view link, const std::filesystem::path& control);

// Prints the outcome of `send_join` on the control file, then waits 4 s, so a
// window the browser opened stays long enough to be read.
void open(std::string_view link);

}  // namespace tavo::links
