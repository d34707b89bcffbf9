/*
 * Changes a NetObject in place, or leaves it alone when a report doesn't fit. set_owner() moves
 * the epochs on, and apply_paint() compares a report against the paint epoch. apply_looks() sends
 * looks through check_looks() and normalize_looks() before comparing them with the stored ones,
 * and may then set the paint from their parts.
 */
#include "proto/object_update.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <unordered_set>

namespace norv_net::proto {
namespace {

constexpr std::size_t kMostParts = 64;

// The part keys that have a rank of their own; the first four hold the paint slots.
constexpr std::array<std::uint32_t, 6> kRankedKeys = {0xFDB508CB, 0x96853611, 0x5A3D8325,
                                                      0x32A87BF6, 0x805D8F10, 0x22C10B34};

std::size_t rank_of(std::uint32_t key) {
    // A key not in the list gets rank 6, behind all the ranked ones.
    return static_cast<std::size_t>(std::find(kRankedKeys.begin(), kRankedKeys.end(), key) - kRankedKeys.begin());
}

// 0 and all ones both mean "no value" to the game.
bool is_set(std::uint32_t v) { return v != 0 && v != std::numeric_limits<std::uint32_t>::max(); }

bool paint_is_set(const VehiclePaint& paint) {
    return is_set(paint.kit) && std::all_of(paint.slots.begin(), paint.slots.end(), is_set);
}

// The four paint slots named by the parts, each from the first pair with its key.
std::optional<VehiclePaint> paint_of(const VehicleLooks& looks) {
    VehiclePaint paint{looks.kit, {}};
    for (std::size_t slot = 0; slot < paint.slots.size(); ++slot) {
        auto pair = std::find_if(looks.parts.begin(), looks.parts.end(),
                                 [&](const U32Pair& p) { return p.first == kRankedKeys[slot]; });
        // A slot without a part becomes 0, which paint_is_set() refuses, so one missing slot means
        // no paint at all.
        paint.slots[slot] = pair == looks.parts.end() ? 0 : pair->second;
    }
    if (!paint_is_set(paint)) return std::nullopt;
    return paint;
}

}  // namespace

void set_owner(NetObject& object, std::uint32_t new_owner) {
    // Naming the present owner again must not move the epochs, or reports already on their way
    // would stop matching.
    if (object.owner == new_owner) return;
    object.auto_place = false;
    object.owner = new_owner;
    ++object.owner_epoch;
    // A present paint epoch is never 0.
    if (object.paint_epoch)
        *object.paint_epoch =
            *object.paint_epoch == std::numeric_limits<std::uint64_t>::max() ? 1 : *object.paint_epoch + 1;
}

bool apply_paint(NetObject& object, std::uint32_t sender, std::uint64_t epoch, std::uint64_t model,
                 const VehiclePaint& paint) {
    if (object.kind != PedOrVehicle::Vehicle || object.tag != 0 || object.owner != sender) return false;
    // An object without a paint epoch refuses too, as an empty optional equals no number.
    if (object.paint_epoch != epoch || object.model != model) return false;
    if (!paint_is_set(paint) || object.paint) return false;
    object.paint = paint;
    return true;
}

VehicleLooks normalize_looks(VehicleLooks looks) {
    std::unordered_set<std::uint32_t> seen;
    // Must run before the sort, since the first pair in the sender's order wins. Duplicates go by
    // value, not key: (a,5) (b,5) (a,7) leaves (a,5) (a,7).
    std::erase_if(looks.parts, [&](const U32Pair& p) { return p.second == 0 || !seen.insert(p.second).second; });
    std::stable_sort(looks.parts.begin(), looks.parts.end(), [](const U32Pair& a, const U32Pair& b) {
        return std::tuple(rank_of(a.first), a.first, a.second) < std::tuple(rank_of(b.first), b.first, b.second);
    });
    if (looks.parts.size() > kMostParts) {
        // After the sort, the cut drops the last ranks, so the paint slots' keys are kept ahead of
        // others.
        looks.parts.resize(kMostParts);
        looks.parts_complete = false;
    }
    return looks;
}

std::optional<VehicleLooks> check_looks(VehicleLooks looks) {
    // Counts the parts as sent: 65 are refused even if normalizing would leave fewer.
    if (looks.version == 0 || looks.model == 0 || looks.parts.size() > kMostParts) return std::nullopt;
    looks = normalize_looks(std::move(looks));
    // Tested after normalizing, because parts that all have value 0 are gone by then and say
    // nothing.
    if (looks.kit == 0 && looks.preset == 0 && looks.parts.empty() && !looks.extras_mask && !looks.dirt_level)
        return std::nullopt;
    return looks;
}

LooksUpdate apply_looks(NetObject& object, std::uint32_t sender, VehicleLooks looks) {
    if (object.owner != sender) return LooksUpdate::Refused;
    auto checked = check_looks(std::move(looks));
    if (!checked) return LooksUpdate::Refused;
    bool vehicle = object.kind == PedOrVehicle::Vehicle;
    // A ped's looks may name another model than the ped.
    if (vehicle && checked->model != object.model) return LooksUpdate::Refused;
    if (object.looks) {
        // Comes before the version test, so that looks sent twice answer Same and not Refused.
        if (*object.looks == *checked) return LooksUpdate::Same;
        // With version 5 stored for this model, 5 and 4 are refused and 6 is taken; another model
        // is taken at any version.
        if (checked->model == object.looks->model && checked->version <= object.looks->version)
            return LooksUpdate::Refused;
    }
    if (vehicle && object.tag == 0 && is_set(checked->kit))
        if (auto paint = paint_of(*checked)) object.paint = *paint;
    object.looks = std::move(checked);
    return LooksUpdate::Stored;
}

}  // namespace norv_net::proto
