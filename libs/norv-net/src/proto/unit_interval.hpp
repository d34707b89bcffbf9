#pragma once

#include <string>

#include "base/result.hpp"

namespace norv_net::proto {

// The check of every amount from 0 to 1 (traffic and pedestrian caps): both
// ends included; not-a-number and the infinities are refused.
Result<double> unit_interval(double x);

}  // namespace norv_net::proto
