/*
 * Combines the build's release settings with the environment's override.
 */
#include "restart/release.hpp"

#include <cstdlib>

#include "update/download.hpp"

namespace tavo::restart {

std::string default_base() { return TAVO_RELEASE_BASE; }
std::string release_key() { return TAVO_RELEASE_KEY; }

std::optional<std::string> release_base() {
    const char* variable = std::getenv(std::string(kUpdateVariable).c_str());
    // An unset variable is passed as none and an empty one as an empty text, so the two stay
    // distinct.
    return norv_net::update::release_base(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                                          default_base());
}

}  // namespace tavo::restart
