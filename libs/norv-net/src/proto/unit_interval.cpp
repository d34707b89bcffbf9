/*
 * Returns a number from 0 to 1 unchanged, or an error.
 */
#include "proto/unit_interval.hpp"

namespace norv_net::proto {

Result<double> unit_interval(double x) {
    // Not-a-number fails both comparisons, so it reaches the error.
    if (x >= 0 && x <= 1) return x;
    return Err{std::string("expected a number from 0 to 1")};
}

}  // namespace norv_net::proto
