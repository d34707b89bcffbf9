#pragma once

#include <string>

namespace tavo::site {

// The public server list this build lists on by default. A build setting:
// empty where no public list is run, and then nothing is listed there.
std::string default_site();

}  // namespace tavo::site
