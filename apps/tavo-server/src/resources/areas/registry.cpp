/*
 * Keeps the areas, the running instances that own them and the memberships of the latest pass. A
 * generation number ties the three together: it is given out once per instance, checked on each
 * change to an area and used to clear everything when the instance ends. Rate limits are separate
 * from the operations, so a caller has to ask check_rate first; create, change and count_watch
 * enforce only their own caps.
 */
#include "resources/areas/registry.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace tavo::areas {

namespace {

using norv_net::Err;
using Instant = norv_net::Clock::time_point;

constexpr std::uint32_t kInstanceCalls = 128;
constexpr std::uint32_t kInstanceHeavy = 32;
constexpr std::uint32_t kAllCalls = 2048;
constexpr std::uint32_t kAllHeavy = 512;
constexpr float kFarthest = 100000.0f;

Err<std::string> code(const char* text) { return Err{std::string(text)}; }

// false when the window refuses the call; a call it takes is counted.
bool take(Window& window, Instant now, bool heavy, std::uint32_t calls, std::uint32_t heavy_calls) {
    // The window is fixed, not sliding: it opens with the first call after the old one has run for
    // a second. With a limit of 128, the 128th call sees 127 counted and passes, and the 129th is
    // refused without being counted.
    if (!window.start || now - *window.start >= std::chrono::seconds(1)) {
        window = {now, 0, 0};
    } else if (window.calls > calls - 1 || (heavy && window.heavy > heavy_calls - 1)) {
        return false;
    }
    ++window.calls;
    if (heavy) ++window.heavy;
    return true;
}

// Stops at the maximum instead of wrapping to zero.
void raise(std::uint64_t& count) {
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

bool within_reach(const norv_net::proto::Vec3& pos) {
    // The negated comparison also refuses NaN, for which every ordering test is false.
    for (float c : pos)
        if (!(std::fabs(c) <= kFarthest)) return false;
    return true;
}

std::uint64_t nanoseconds_since_1970(norv_net::Clock::wall_time wall) {
    // A wall clock set before 1970 gives a negative count, which becomes 0 instead of a huge
    // unsigned number.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace

Identity identity_of(const norv_net::server::PlayerPose& pose) { return {pose.connection_id, pose.connection_serial}; }

// A player scope also fixes the zone, so the same connection falls out of it by changing zone.
bool AreaScope::holds(const norv_net::server::PlayerPose& pose) const {
    if (std::holds_alternative<All>(value)) return true;
    if (const auto* zone = std::get_if<Zone>(&value)) return pose.zone == zone->zone;
    const auto& player = std::get<Player>(value);
    return pose.id == player.player && identity_of(pose) == player.identity && pose.zone == player.zone;
}

AreaRegistry::AreaRegistry(const norv_net::Clock& clock)
    : clock_(&clock), run_stamp_(nanoseconds_since_1970(clock.wall_now())) {}

Result<std::uint64_t> AreaRegistry::add_instance(std::string name) {
    if (generations_ == std::numeric_limits<std::uint64_t>::max()) return code("generation exhausted");
    // Raised before use, so the numbers start at 1 or higher and 0 stays free to mean no instance
    // in InstanceHandle.
    ++generations_;
    instances_[generations_].name = std::move(name);
    return generations_;
}

// Memberships go along with the areas, so the next pass finds no exits to report for this owner.
void AreaRegistry::forget(std::uint64_t generation) {
    instances_.erase(generation);
    std::erase_if(memberships_, [&](const auto& m) { return m.second == generation; });
    std::erase_if(areas_, [&](const auto& area) { return area.second.owner == generation; });
}

InstanceEntry* AreaRegistry::instance(std::uint64_t generation) {
    auto found = instances_.find(generation);
    return found == instances_.end() ? nullptr : &found->second;
}

const InstanceEntry* AreaRegistry::instance(std::uint64_t generation) const {
    auto found = instances_.find(generation);
    return found == instances_.end() ? nullptr : &found->second;
}

Result<void> AreaRegistry::check_rate(std::uint64_t generation, bool heavy) {
    InstanceEntry* entry = instance(generation);
    if (!entry) return code("not_running");
    Instant now = clock_->now();
    // The instance's own window comes first, so a script past its limit does not eat into the
    // shared one. A call refused by the shared window has still been counted here, but does not
    // raise the rejected count.
    if (!take(entry->window, now, heavy, kInstanceCalls, kInstanceHeavy)) {
        raise(entry->rejected);
        return code("busy");
    }
    if (!take(global_, now, heavy, kAllCalls, kAllHeavy)) return code("busy");
    return {};
}

Result<std::string> AreaRegistry::create(std::uint64_t generation, AreaScope scope, norv_net::proto::Vec3 pos,
                                         float radius, std::string mode) {
    // Both radius bounds are allowed, and the negated range also refuses NaN.
    if (!within_reach(pos) || !(radius >= 0.5f && radius <= 100.0f) ||
        (mode != "any" && mode != "drive" && mode != "walk"))
        return code("invalid");
    bool over = areas_.size() > kAllAreas - 1 || owned(generation) > kInstanceAreas - 1;
    InstanceEntry* entry = instance(generation);
    if (!entry) return code("not_running");
    if (over) {
        raise(entry->rejected);
        return code("limit");
    }
    if (entry->serial == std::numeric_limits<std::uint64_t>::max()) return code("limit");
    // The serial is not lowered when an area is removed, so an old handle cannot come to name a
    // newer area. Stamp 1700, name shop, generation 3 and serial 2 give "1700:shop:3:place:2".
    ++entry->serial;
    std::string handle = std::to_string(run_stamp_) + ":" + entry->name + ":" + std::to_string(generation) +
                         ":place:" + std::to_string(entry->serial);
    areas_.emplace(handle, AreaRecord{std::move(mode), std::move(scope), generation, 1, pos, radius});
    return handle;
}

// Gives a copy, which stays valid if the area is later moved or removed. A handle that was removed
// and one that never existed both answer "stale".
Result<AreaRecord> AreaRegistry::find_own(std::uint64_t generation, std::string_view handle) const {
    if (!instance(generation)) return code("not_running");
    auto found = areas_.find(handle);
    if (found == areas_.end()) return code("stale");
    if (found->second.owner != generation) return code("forbidden");
    return found->second;
}

Result<void> AreaRegistry::change(std::uint64_t generation, std::string_view handle, const Change& change) {
    if (auto own = find_own(generation, handle); !own) return Err{std::move(own).error()};
    // Certain to be found, since find_own has just seen the handle and nothing has changed in
    // between.
    auto found = areas_.find(handle);
    if (std::holds_alternative<Remove>(change)) {
        // The memberships are left in place, so that the next pass can notice them missing and
        // report the exits.
        areas_.erase(found);
        return {};
    }
    const auto& move = std::get<Move>(change);
    if (!within_reach(move.pos)) return code("invalid");
    AreaRecord& area = found->second;
    if (area.revision == std::numeric_limits<std::uint64_t>::max()) return code("limit");
    area.pos = move.pos;
    // Stored memberships carry the old revision, so is_member finds nobody under the new one until
    // a pass has run.
    ++area.revision;
    return {};
}

Result<void> AreaRegistry::count_watch(std::uint64_t generation, bool add) {
    InstanceEntry* entry = instance(generation);
    if (!entry) return code("not_running");
    if (!add) {
        // The guard keeps an unmatched removal from wrapping the unsigned count.
        if (entry->watches > 0) --entry->watches;
        return {};
    }
    // The cap is shared by all instances, so their counts are summed afresh on each addition.
    std::uint64_t held = 0;
    for (const auto& [_, other] : instances_)
        held += other.watches;
    if (held > kAllWatches - 1) return code("limit");
    ++entry->watches;
    return {};
}

bool AreaRegistry::is_member(std::string_view handle, const norv_net::server::PlayerPose& pose,
                             std::uint64_t revision) const {
    // Answers from the last stored pass and measures no distance, so a player who has moved since
    // may still count as a member.
    return memberships_.contains(Membership{std::string(handle), pose.id, identity_of(pose), revision});
}

std::uint32_t AreaRegistry::owned(std::uint64_t generation) const {
    std::uint32_t count = 0;
    for (const auto& [_, area] : areas_)
        if (area.owner == generation) ++count;
    return count;
}

// Hands back the replaced map, which the caller needs to work out enters and exits.
Memberships AreaRegistry::swap_memberships(Memberships next) { return std::exchange(memberships_, std::move(next)); }

InstanceHandle& InstanceHandle::operator=(InstanceHandle&& other) noexcept {
    // Without this check a self-move would forget an instance that is still running.
    if (this != &other) {
        if (registry_ && generation_ != 0) registry_->forget(generation_);
        registry_ = std::move(other.registry_);
        // Zeroing the source keeps its destructor from forgetting the generation that now belongs
        // here.
        generation_ = std::exchange(other.generation_, 0);
    }
    return *this;
}

InstanceHandle::~InstanceHandle() {
    if (registry_ && generation_ != 0) registry_->forget(generation_);
}

}  // namespace tavo::areas
