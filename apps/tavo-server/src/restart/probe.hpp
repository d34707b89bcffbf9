#pragma once

#include <filesystem>
#include <functional>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace tavo::restart {

// Whether the program at `path` runs: started with "--help" and nothing on
// its standard streams, it must end with status 0 within 15 seconds. The
// clock and the pause between looks are the test's to drive.
norv_net::Result<void> probe_build(const std::filesystem::path& path,
                                   const norv_net::Clock& clock = norv_net::steady_clock(),
                                   const std::function<void(norv_net::Clock::duration)>& pause = {});

}  // namespace tavo::restart
