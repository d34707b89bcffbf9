#pragma once

#include <cmath>

#include "proto/records.hpp"

namespace norv_net::server {

// The straight distance in 32-bit floats, as every distance rule of the game server measures it.
inline float squared_distance(const proto::Vec3& a, const proto::Vec3& b) {
    float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}
inline float distance(const proto::Vec3& a, const proto::Vec3& b) { return std::sqrt(squared_distance(a, b)); }

}  // namespace norv_net::server
