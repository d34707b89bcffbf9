/*
 * Hands out the site address that the build sets through TAVO_LIST_SITE.
 */
#include "site.hpp"

namespace tavo::site {

std::string default_site() { return TAVO_LIST_SITE; }

}  // namespace tavo::site
