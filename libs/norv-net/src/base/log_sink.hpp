#pragma once

#include <functional>
#include <string>

namespace norv_net {

// Where server and resource events go: one call writes one timestamped line.
// Safe to call from any thread.
using LogSink = std::function<void(std::string)>;

}  // namespace norv_net
