#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where this build takes its releases from and whom it trusts for them.
namespace tavo::restart {

// This system's program in a release and in its servers table.
inline constexpr std::string_view kProgramName = "tavo-server";
inline constexpr std::string_view kUpdateVariable = "TAVO_SERVER_UPDATE";

// Build settings, empty in this project's builds: it runs no release site, so
// updates are off unless TAVO_SERVER_UPDATE names a base, and with no key
// nothing downloaded is ever accepted.
std::string default_base();
std::string release_key();

// The release base from TAVO_SERVER_UPDATE or the built-in one; none: updates are off.
std::optional<std::string> release_base();

}  // namespace tavo::restart
