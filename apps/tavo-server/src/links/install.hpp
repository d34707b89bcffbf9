#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// This program as the opener of tavo:// links for the current user, through
// the system's `reg` program (so only where there is a registry).
namespace tavo::links {

// `links install` or `links uninstall`: the text to print, or the failure's text.
norv_net::Result<std::string> install(std::string_view what);
// Runs `reg` with the arguments and waits for it: its standard error, trimmed, when it fails.
norv_net::Result<void> run_reg(const std::vector<std::string>& args);

}  // namespace tavo::links
