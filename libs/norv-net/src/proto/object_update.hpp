#pragma once

// How a networked vehicle or ped may change: handed to a new owner, painted
// once per paint epoch, and given new looks by its owner. The session calls
// these under the server state's lock; they do no I/O.

#include <cstdint>
#include <optional>

#include "proto/records.hpp"

namespace norv_net::proto {

// A new owner starts a new owner epoch and a new paint epoch, so reports made
// for the old owner no longer match.
void set_owner(NetObject& object, std::uint32_t new_owner);

// Stores the paint the owner reports for the current paint epoch, only once
// and only on an ordinary vehicle: true when stored.
bool apply_paint(NetObject& object, std::uint32_t sender, std::uint64_t epoch, std::uint64_t model,
                 const VehiclePaint& paint);

enum class LooksUpdate { Refused = 0, Same = 1, Stored = 2 };
// The owner's new looks, normalized; taken over stored ones only for another
// model or a newer version. A vehicle's paint follows from its looks.
LooksUpdate apply_looks(NetObject& object, std::uint32_t sender, VehicleLooks looks);

// The normalized looks, or nothing when they are unusable or say nothing.
std::optional<VehicleLooks> check_looks(VehicleLooks looks);
// One pair per value (the first), none of value 0, sorted by key rank, key and
// value, at most 64: so that equal looks compare equal.
VehicleLooks normalize_looks(VehicleLooks looks);

}  // namespace norv_net::proto
