#pragma once

// Everything the client has heard from the server, behind one lock shared by the client's runtime (which updates
// it) and its caller (which copies it), with the rules that decide what a late or repeated datagram may overwrite.
// Every operation takes the instant it happens at, so the rules run on any clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "proto/datagram.hpp"
#include "proto/records.hpp"

namespace norv_net::client {

using Instant = Clock::time_point;

enum class Subject { Player, Object };

struct TimedState {
    proto::StateFields state;
    Instant at{};
};

struct TimedPose {
    std::shared_ptr<const Bytes> bytes;
    std::uint32_t seq = 0;
    Instant at{};
};

struct TimedMark {
    std::uint32_t seq = 0;
    proto::MarkDatagram mark;
    std::optional<std::array<std::byte, 8>> item;  // its type-1 item
    Instant at{};
};

struct Relayed {
    std::shared_ptr<const Bytes> payload;
    std::uint32_t sender = 0;
    std::uint32_t second = 0;
    Instant at{};
};

struct Departed {
    proto::PlayerInfo player;
    Instant at{};
};

struct TimedWorld {
    proto::World world;
    Instant at{};
};

// Whether sequence n comes after s, counting past the wrap.
bool is_newer(std::uint32_t n, std::uint32_t s);

struct ClientWorld {
    // Bounds on what the server can make the client keep.
    static constexpr std::size_t kRelays = 512;
    static constexpr std::size_t kDeparted = 256;
    static constexpr std::size_t kThings = 168;
    static constexpr std::size_t kHistory = 20;
    static constexpr std::size_t kPingSamples = 5;
    static constexpr std::size_t kPoseRing = 12;
    static constexpr std::size_t kPlayers = 4096;
    static constexpr std::size_t kObjects = 65536;

    std::optional<std::uint64_t> street_session;
    std::optional<TimedWorld> world;
    std::string status;
    std::deque<Relayed> relays;
    std::optional<std::uint32_t> street_denied;
    std::optional<std::uint32_t> me;
    std::optional<std::uint32_t> population_leader;
    std::optional<std::chrono::nanoseconds> datagram_rtt;
    std::optional<Instant> segment_first_at;
    // Shared with the copies callers took until the next departure.
    std::shared_ptr<const std::deque<Departed>> departed = std::make_shared<const std::deque<Departed>>();
    std::map<std::uint32_t, std::chrono::nanoseconds> ping_rtt;
    std::map<std::uint32_t, std::deque<std::chrono::nanoseconds>> ping_samples;
    std::map<std::uint32_t, TimedState> player_states;
    std::map<std::uint32_t, std::deque<TimedState>> player_state_history;
    std::map<std::pair<Subject, std::uint32_t>, std::deque<TimedPose>> poses;
    std::map<std::uint32_t, TimedPose> player_poses;
    std::map<std::uint32_t, std::vector<std::uint32_t>> look_items;
    std::map<std::uint32_t, proto::LookVariants> look_variants;
    std::map<std::uint32_t, Instant> look_at;
    std::map<std::uint32_t, TimedState> object_states;
    std::map<std::uint32_t, TimedPose> object_poses;
    std::map<std::uint32_t, TimedMark> player_marks;
    std::map<std::uint32_t, TimedMark> object_marks;
    std::map<std::uint32_t, std::deque<TimedState>> object_state_history;
    std::map<std::uint32_t, Instant> handoffs;
    std::map<std::uint32_t, std::optional<Instant>> vl01_holds;
    std::map<std::uint64_t, proto::SmallThing> things;
    std::map<std::uint32_t, proto::PlayerInfo> players;
    std::uint32_t half_rtt_ms = 0;
    std::int64_t segment_offset_ms = 0;
    std::map<std::uint32_t, proto::NetObject> objects;
    std::uint32_t mod_bits = 0;
    std::uint32_t population_followers = 0;
    bool held_enabled = false;
    bool vehicle_looks = false;

    void forget_player(std::uint32_t id);
    void player_left(std::uint32_t id, Instant now);
    void record_ping(std::uint32_t id, std::chrono::nanoseconds rtt);
    void accept_pose(std::uint32_t sender, std::uint32_t seq, ByteView bytes, Instant now);
    void store_pose(Subject subject, std::uint32_t id, std::uint32_t seq, ByteView bytes, Instant now);
    // A kind-7 datagram: its fixed part and its type-1 item.
    void accept_mark(const proto::MarkDatagram& mark, std::optional<std::array<std::byte, 8>> item, Instant now);
    void push_relay(std::uint32_t sender, std::uint32_t second, ByteView payload, Instant now);
    void move_thing(const proto::ThingMotion& motion);
    void accept_state(Subject subject, std::uint32_t id, proto::StateFields state, Instant now);
    void set_world(proto::World world, Instant now);
    void handoff(std::uint32_t object, Instant now);
    void object_changed(std::uint32_t object, std::uint32_t owner, std::uint32_t owner_epoch);
    // A player's ping round trip beyond the clock datagram's, or nothing while either is unknown.
    std::optional<std::chrono::nanoseconds> player_delay(std::uint32_t id) const;

    // A thing the server sent, a thing gone, an object's update and an object removed.
    void put_thing(const proto::SmallThing& thing);
    void thing_gone(std::uint64_t id, std::uint64_t rev);
    void update_object(proto::NetObject object, Instant now);
    void remove_object(std::uint32_t id);
    void look(std::uint32_t id, std::vector<std::uint32_t> items, const std::optional<proto::LookVariants>& variants,
              Instant now);
    // A player the server announced, within the bound.
    void add_player(const proto::PlayerInfo& player);
};

// The world and its lock, shared by the runtime and the handle.
struct SharedWorld {
    mutable std::mutex lock;
    ClientWorld world;

    template <class F>
    auto with(F&& f) {
        std::lock_guard guard(lock);
        return f(world);
    }
    ClientWorld copy() const {
        std::lock_guard guard(lock);
        return world;
    }
};

}  // namespace norv_net::client
