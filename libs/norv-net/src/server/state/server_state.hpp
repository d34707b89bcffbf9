#pragma once

// Everything the game server knows about the running session, in one value
// guarded by one lock (see server/state/lock.hpp). Functions here expect
// that lock held: they are reached only through a held-lock guard.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "proto/client_msg.hpp"
#include "proto/datagram.hpp"
#include "proto/records.hpp"
#include "proto/server_msg.hpp"
#include "server/distance.hpp"
#include "server/records/bans.hpp"
#include "server/records/names.hpp"
#include "server/records/whitelist.hpp"
#include "server/state/player.hpp"
#include "server/state/player_table.hpp"
#include "server/terms.hpp"
#include "server/things/registry.hpp"

namespace norv_net::server {

class ResourcesHook;
namespace relay {
struct ZoneReceivers;
}

// Fewer than 2 whole seconds have passed since `at`.
bool under_2s_old(const std::optional<Instant>& at, Instant now);
// At most 2.000000000 s have passed since `at`.
bool within_2s(const std::optional<Instant>& at, Instant now);

// Raises the pair's counter for the kind, held at its maximum.
void raise(ObjectWindow::Pair& pair, proto::PedOrVehicle kind);
// Raises the counter by `n`, held at its maximum.
void raise(std::uint64_t& counter, std::uint64_t n = 1);

// The time since `since`; 0 when it lies ahead.
inline Clock::duration elapsed(Instant since, Instant now) { return now > since ? now - since : Clock::duration{0}; }
// A one-second window that never began, or began a whole second ago or more.
inline bool whole_second_old(const std::optional<Instant>& at, Instant now) {
    return !at || elapsed(*at, now) >= std::chrono::seconds(1);
}

// A car held for a player by the script handle that spawned it.
struct HeldCar {
    std::shared_ptr<const void> token;  // compared by identity
    std::uint32_t player = 0;
    std::uint64_t connection_id = 0;
};

// What an object's last state said about it beside its position; a change
// lets the state through every thinning.
struct PublishedDetails {
    std::uint64_t model = 0;
    std::uint64_t vehicle = 0;
    std::int32_t car = 0;
    float heading = 0;
    std::int8_t seat = 0;
    std::uint16_t flags = 0;
    std::optional<proto::Vl01> vl01;
    bool operator==(const PublishedDetails&) const = default;
};

// An object whose state a game publishes.
struct StreetEntry {
    std::uint32_t publisher = 0;
    std::uint64_t connection_id = 0;
    std::int32_t seq = 0;
    Instant at{};
    std::uint64_t count = 0;
    std::optional<PublishedDetails> published;
};

using BundleRef = std::shared_ptr<const proto::Bundle>;

// One datagram for a few connections, sent after the lock is released.
struct DatagramFanout {
    std::shared_ptr<const Bytes> datagram;
    std::vector<ConnectionHandle> to;
};

// Whom a hit lands on, or why it is dropped: a text for the log, empty when
// it is dropped without a word.
struct ImpactCheck {
    std::optional<std::uint32_t> victim;
    std::string text;
};
// "player #3", "object 12".
std::string target_text(const proto::ImpactTarget& target);
// "Melee", "Bullet", ...
std::string_view kind_name(proto::ImpactKind kind);

// "#{} made object {} ({} {})": the log line of a spawn.
std::string made_text(std::uint32_t player, std::uint32_t id, proto::PedOrVehicle kind, std::uint64_t model);

// The parked bit of a share tag.
inline constexpr std::uint32_t kParkedBit = 0x80000000;

struct ServerState {
    proto::World world;       // the world as it was at world_base
    Instant world_base{};     // when world was last stored
    std::uint64_t world_carry = 0;  // part of a game second at world_base, in µs × 60
    Rules rules;
    RecordsFile bans;
    Whitelist invitations;
    std::optional<names::CharacterNames> character_names;
    std::optional<VoicePolicy> voice;  // none: voice is off
    std::optional<EventRate> event_rate = EventRate{};
    std::unordered_map<std::string, std::uint32_t> numbers;  // player key to number
    ThingRegistry things;
    ObjectWindow window;
    PlayerTable players;
    // Each zone's keyframe receivers as of a version of the zone.
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::shared_ptr<const relay::ZoneReceivers>>>
        zone_receivers;
    std::shared_ptr<const FluxerConfig> fluxer;
    std::map<std::string, BundleRef> bundles;  // by resource name; shared, never copied under the lock
    std::shared_ptr<ResourcesHook> hook;
    std::map<std::uint32_t, HeldCar> handoff;
    std::map<std::uint32_t, proto::NetObject> objects;
    std::map<std::uint32_t, StreetEntry> street_objects;
    std::set<std::uint32_t> quiet_zones;
    std::uint32_t next_number = 1;
    std::uint32_t next_object_id = 1;
    bool held_items = false;
    bool own_peds = false;

    // The player's zone; 0 for a number not in players.
    std::uint32_t zone_of(std::uint32_t number) const;

    // Queues the message for every player of the zone but `except` (0 excepts
    // nobody), in number order. An object message about a street object goes
    // to the street players only. Closed channels are passed over.
    void send_to_zone(std::uint32_t zone, std::uint32_t except, const proto::ServerMsg& msg);
    void send_to_zone(std::uint32_t zone, std::uint32_t except, const session::Outgoing& msg,
                      bool street_only = false);
    // As above, the pumps woken by `wakes` once the caller has let go of the lock.
    void send_to_zone(std::uint32_t zone, std::uint32_t except, const proto::ServerMsg& msg,
                      session::PendingWakes& wakes);
    void send_to_zone(std::uint32_t zone, std::uint32_t except, const session::Outgoing& msg,
                      session::PendingWakes& wakes, bool street_only = false);
    // How many records belong to another key: a key keeps one number, and its record, if any, is under it.
    std::size_t players_apart_from(const std::string& key) const;
    // Queues the message for every player, joined or not, in number order.
    void broadcast(const session::Outgoing& msg);

    // The nearest player of the zone to a position, other than `except` (with
    // `street`, among street players only); ties keep the lower number, and a
    // player without a position counts as farthest.
    std::optional<std::uint32_t> nearest_player(const proto::Vec3& pos, std::uint32_t except, std::uint32_t zone,
                                                bool street) const;
    // Takes the object out of every table; nothing counted, nothing sent.
    std::optional<proto::NetObject> take_object(std::uint32_t id);
    // Takes the object out of every table, counts it removed and tells the
    // zone but `except`.
    void discard_object(std::uint32_t id, std::uint32_t zone, std::uint32_t except);

    // A game's spawn, share, take or remove (any other message does nothing);
    // the resulting message is queued to the acting player's zone.
    ObjectOpResult object_op(std::uint32_t player, const proto::ClientMsg& msg, Instant now);
    // A street vehicle the player's game wants to share, answered to that game
    // alone: the object, or street_denied. A new enrolment spends `token`
    // (a repeat does not), even when it is then refused.
    void enroll_street(std::uint32_t player, std::uint64_t connection_id, const proto::ClientMsg::EnrollStreet& said,
                       const std::function<bool()>& token);
    // Makes a spawned object; sends nothing.
    ObjectOpResult spawn_object(std::uint32_t player, proto::PedOrVehicle kind, std::uint64_t model,
                                const proto::Vec3& pos, float heading, bool auto_place);
    // The next free object id; ids still in use are skipped when the counter wraps.
    std::uint32_t new_object_id();
    // Whether another player holds the seat (with `driver`, the driver's seat) of the car.
    bool seat_taken(std::uint32_t player, std::uint32_t car, std::int8_t seat, bool driver, Instant now) const;
    // The sharer and its street session (0 without street), as a parked car remembers them.
    std::pair<std::uint32_t, std::uint64_t> parked_source_of(std::uint32_t player) const;
    // Whether the sharer follows a population leader who already shows what stands at `pos`.
    bool follower_overlap(std::uint32_t player, const proto::Vec3& pos, Instant now) const;
    // Whether a parked car was sat in or driven lately by a player of its owner's zone.
    bool car_occupied(const proto::NetObject& object, Instant now) const;
    // Whether the owner was driving the vehicle less than 2 s ago.
    bool owner_drove_recently(const proto::NetObject& object, Instant now) const;

    // The expiry pass of the small things, then every player's view brought
    // up to date: thing_gone for what left its sight, thing for what came in
    // or changed.
    void sync_things(Instant now);
    // Lets go of what the player holds and settles its throws.
    void release_things(std::uint32_t player, Instant now);
    // The player's new look (at most 64 items), shown to the games of its zone
    // that show looks; a game that showed none until now gets the zone's looks.
    void set_look(std::uint32_t player, std::uint64_t connection_id, std::vector<std::uint32_t> items,
                  const std::optional<proto::LookVariants>& variants);
    // The owner's paint of a vehicle, once per paint epoch, shown to its zone.
    void paint_vehicle(std::uint32_t player, std::uint64_t connection_id, const proto::ClientMsg::VehiclePaint& said);
    // The owner's new looks of a vehicle, shown where the vehicle is shown.
    void update_vehicle_looks(std::uint32_t player, std::uint64_t connection_id,
                              const proto::ClientMsg::VehicleLooks& said);
    // Whom the attacker's hit lands on, if anyone.
    ImpactCheck check_impact(std::uint32_t attacker, const proto::Impact& hit) const;

    // The player's record when it belongs to this connection.
    Player* own_record(std::uint32_t player, std::uint64_t connection_id);
    // Where the player acts on small things from: the position of its last
    // state, when the record is this connection's, takes part in small
    // things, is alive and in, and that state is at most 2 s old.
    std::optional<proto::Vec3> acting_position(std::uint32_t player, std::uint64_t connection_id, Instant now) const;
    // The player's action on a small item; a refused one changes nothing.
    void apply_thing_action(std::uint32_t player, std::uint64_t connection_id, const proto::ThingAction& action,
                            Instant now);
    // A thrown item's motion from its thrower: stored when it may go there;
    // gives the datagram for the games that show the item at that rev.
    std::optional<DatagramFanout> move_thing(std::uint32_t player, std::uint64_t connection_id,
                                             const proto::ThingMotion& motion, Instant now);
    // A death (or, with `respawned`, a respawn) of the player on this
    // connection: its held things go. False when the record is missing or
    // belongs to another connection.
    bool set_life(std::uint32_t player, std::uint64_t connection_id, bool respawned, Instant now);

    // The World at an instant, with the carry that belongs to it.
    struct WorldAt {
        proto::World world;
        std::uint64_t carry = 0;
    };
    WorldAt world_at(Instant t) const;
    proto::World world_now(Instant now) const { return world_at(now).world; }
    void broadcast_world(const proto::World& world);
    // The one step of every world change: stores and tells every player when
    // anything differs; returns the World in force.
    proto::World commit_world(Instant now, const proto::World& old, std::uint64_t carry, const proto::World& next);
};

}  // namespace norv_net::server
