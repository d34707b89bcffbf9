#pragma once

// The resources thread's one area registry: the running instances by
// generation with their rate windows and counters, the areas their scripts
// made, and who the last membership pass found inside which area. Only the
// resources thread touches it, and each operation borrows it for its own length.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "proto/records.hpp"
#include "server/players.hpp"

namespace tavo::areas {

using norv_net::Result;

inline constexpr std::uint32_t kInstanceAreas = 32;
inline constexpr std::uint32_t kAllAreas = 256;
inline constexpr std::uint32_t kAllWatches = 1024;
// No watch of a kind: the script state's LUA_NOREF, which calls nothing.
inline constexpr int kNoWatch = -2;

// The 16 bytes that tell one connection of a player from the next: the game
// server's connection id and its serial of the connection.
struct Identity {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    auto operator<=>(const Identity&) const = default;
};
Identity identity_of(const norv_net::server::PlayerPose& pose);

struct AreaScope {
    struct All {
        bool operator==(const All&) const = default;
    };
    struct Zone {
        std::uint32_t zone = 0;
        bool operator==(const Zone&) const = default;
    };
    struct Player {
        std::uint32_t player = 0;
        std::uint32_t zone = 0;
        Identity identity;
        bool operator==(const Player&) const = default;
    };
    std::variant<All, Zone, Player> value;
    bool operator==(const AreaScope&) const = default;

    // Whether a player with that pose is within the scope.
    bool holds(const norv_net::server::PlayerPose& pose) const;
};

struct AreaRecord {
    std::string mode;
    AreaScope scope;
    std::uint64_t owner = 0;
    std::uint64_t revision = 1;
    norv_net::proto::Vec3 pos{};
    float radius = 0;
    bool operator==(const AreaRecord&) const = default;
};

struct Membership {
    std::string handle;
    std::uint32_t player = 0;
    Identity identity;
    std::uint64_t revision = 0;
    auto operator<=>(const Membership&) const = default;
};
// Each membership with the generation that owns its area.
using Memberships = std::map<Membership, std::uint64_t>;

// The areas API's rate window: one second from its first call.
struct Window {
    std::optional<norv_net::Clock::time_point> start;
    std::uint32_t calls = 0;
    std::uint32_t heavy = 0;
};

struct InstanceEntry {
    std::string name;
    Window window;
    std::uint64_t serial = 0;
    std::uint64_t rejected = 0;
    std::uint32_t watches = 0;
    // The script's watches as references in its state's registry.
    int enter = kNoWatch;
    int exit = kNoWatch;
};

// What a resource's scripts may do to an area: move it or take it away.
struct Move {
    norv_net::proto::Vec3 pos{};
};
struct Remove {};
using Change = std::variant<Move, Remove>;

class AreaRegistry {
public:
    // `clock` must outlive the registry; the run stamp is its wall time now.
    explicit AreaRegistry(const norv_net::Clock& clock = norv_net::steady_clock());

    std::uint64_t run_stamp() const { return run_stamp_; }
    const norv_net::Clock& clock() const { return *clock_; }

    // A new generation with its entry; "generation exhausted" at the counter's end.
    Result<std::uint64_t> add_instance(std::string name);
    // The entry, the areas and the memberships of the generation, without callbacks.
    void forget(std::uint64_t generation);

    InstanceEntry* instance(std::uint64_t generation);
    const InstanceEntry* instance(std::uint64_t generation) const;

    // ok, or "not_running" / "busy".
    Result<void> check_rate(std::uint64_t generation, bool heavy);
    // The new area's handle, or "invalid" / "not_running" / "limit".
    Result<std::string> create(std::uint64_t generation, AreaScope scope, norv_net::proto::Vec3 pos, float radius,
                               std::string mode);
    // A copy of the generation's own area, or "not_running" / "stale" / "forbidden".
    Result<AreaRecord> find_own(std::uint64_t generation, std::string_view handle) const;
    // ok, or the codes of find_own, "invalid" (a coordinate past 100000) or "limit".
    Result<void> change(std::uint64_t generation, std::string_view handle, const Change& change);
    // ok, or "not_running" / "limit" (adding while every instance together holds 1024).
    Result<void> count_watch(std::uint64_t generation, bool add);
    bool is_member(std::string_view handle, const norv_net::server::PlayerPose& pose, std::uint64_t revision) const;

    const std::map<std::string, AreaRecord, std::less<>>& areas() const { return areas_; }
    const std::map<std::uint64_t, InstanceEntry>& instances() const { return instances_; }
    // The generation's areas.
    std::uint32_t owned(std::uint64_t generation) const;
    const Memberships& memberships() const { return memberships_; }
    // The last pass's memberships in; the previous ones back.
    Memberships swap_memberships(Memberships next);
    // Drops every area for which `gone` holds.
    template <class F>
    void drop_areas_if(F gone) {
        std::erase_if(areas_, [&](const auto& area) { return gone(area.second); });
    }

private:
    const norv_net::Clock* clock_;
    std::uint64_t run_stamp_ = 0;
    std::uint64_t generations_ = 0;
    std::map<std::uint64_t, InstanceEntry> instances_;
    std::map<std::string, AreaRecord, std::less<>> areas_;
    Memberships memberships_;
    Window global_;
};

// A built instance's place in the registry; dropping it forgets the instance.
class InstanceHandle {
public:
    InstanceHandle() = default;
    InstanceHandle(std::shared_ptr<AreaRegistry> registry, std::uint64_t generation)
        : registry_(std::move(registry)), generation_(generation) {}
    InstanceHandle(InstanceHandle&& other) noexcept
        : registry_(std::move(other.registry_)), generation_(std::exchange(other.generation_, 0)) {}
    InstanceHandle& operator=(InstanceHandle&& other) noexcept;
    ~InstanceHandle();

    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<AreaRegistry>& registry() const { return registry_; }

private:
    std::shared_ptr<AreaRegistry> registry_;
    std::uint64_t generation_ = 0;
};

}  // namespace tavo::areas
