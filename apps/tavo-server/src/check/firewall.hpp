#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavo::check {

// The firewall line. `probe` is the program that reads the firewall and
// tells what it found by its exit code, given this program's path in
// TAVO_CHECK_EXE; it is killed once it has run more than 5 whole seconds.
// Windows Firewall is read through PowerShell, which this system doesn't
// have, so the report runs no probe and says it can't read the firewall.
std::string firewall_line(const std::optional<std::filesystem::path>& probe = std::nullopt);

}  // namespace tavo::check
