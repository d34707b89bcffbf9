#pragma once

// The records that the game protocol's messages carry, with their JSON
// writers. Every record is a plain value with the wire's field names; the
// writers put the keys in wire order and leave out (or write null for) each
// absent optional field exactly as its peer expects.

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json_value.hpp"
#include "proto/json_write.hpp"

namespace norv_net::proto {

// x, y, z.
using Vec3 = std::array<float, 3>;
inline bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
// (key, value) of a vehicle part, (item, variant) of a character's look.
using U32Pair = std::pair<std::uint32_t, std::uint32_t>;

enum class PedOrVehicle { Vehicle, Ped };
enum class HandSlot { Left, Right };
enum class ImpactKind { Melee, Bullet, Vehicle, Push, Explosion, Other };

// What was hit: a player by number, or a networked object by its number.
struct ImpactTarget {
    // The first alternative of each of these variants has no member
    // initializers: the variant could not be made empty otherwise, as the
    // initializers of a nested struct are unusable until its outer struct is
    // complete.
    struct Player {
        std::uint32_t id;
        bool operator==(const Player&) const = default;
    };
    struct Object {
        std::uint32_t id = 0;
        bool operator==(const Object&) const = default;
    };
    std::variant<Player, Object> value;
    bool operator==(const ImpactTarget&) const = default;
};

// A resource as the welcome lists it.
struct ResourceRef {
    std::string name{};
    std::string hash{};
    bool operator==(const ResourceRef&) const = default;
};

// A resource's client part, as a game fetches it.
struct Bundle {
    std::string name{};
    std::string hash{};  // compute_hash of the three others
    std::vector<std::string> scripts{};
    std::map<std::string, std::string> files{};  // path to text; std::string orders by bytes

    // Builds the record with its hash.
    static Bundle make(std::string name, std::vector<std::string> scripts, std::map<std::string, std::string> files);
    // SHA-256 over every piece with its own u64 little-endian length in front
    // (name, each script path, each file's path and content in path order),
    // as 64 lower-case hex digits. No counts are fed: the lengths alone keep
    // text moved between two pieces from hashing the same.
    static std::string compute_hash(std::string_view name, const std::vector<std::string>& scripts,
                                    const std::map<std::string, std::string>& files);
    // Bytes of every file's path plus content; name and scripts not counted.
    std::uint64_t total_bytes() const;
    ResourceRef resource_ref() const { return {name, hash}; }

    bool operator==(const Bundle&) const = default;
};

// A player as the others see it.
struct PlayerInfo {
    std::uint32_t id = 0;
    std::string name{};
    std::string key{};
    std::optional<std::string> fluxer{};  // the Fluxer account shown for the player
    bool operator==(const PlayerInfo&) const = default;
};

// One weather blend.
struct WeatherSegment {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint64_t start_ms = 0;
    std::uint32_t duration_ms = 0;
    std::uint64_t sample_ms = 0;
    bool operator==(const WeatherSegment&) const = default;
};

// Clock and weather, sent at join and after every change.
struct World {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t ms_per_minute = 0;
    std::uint32_t weather = 0;
    bool ambient = false;
    std::optional<WeatherSegment> weather_segment{};
    std::optional<double> traffic{};  // density from 0 to 1
    std::optional<double> people{};   // density from 0 to 1
    bool operator==(const World&) const = default;
};

// A loose item's movement (sent as a datagram after "TH1:").
struct ThingMotion {
    std::uint64_t id = 0;
    std::uint64_t rev = 0;
    std::uint32_t seq = 0;
    Vec3 pos{};
    bool operator==(const ThingMotion&) const = default;
};

// A hit.
struct Impact {
    ImpactTarget target{};
    ImpactKind kind = ImpactKind::Other;
    std::int32_t damage = 0;
    std::uint64_t weapon = 0;
    std::int32_t bone = -1;
    Vec3 at{};
    Vec3 impulse{};
    bool ragdoll = false;

    // The same keys and values as the JSON text, for the resources' impact event.
    JsonValue to_value() const;
    bool operator==(const Impact&) const = default;
};

struct VehiclePaint {
    std::uint32_t kit = 0;
    std::array<std::uint32_t, 4> slots{};
    bool operator==(const VehiclePaint&) const = default;
};

struct VehicleLooks {
    std::uint32_t version = 0;
    std::uint64_t model = 0;
    std::uint32_t kit = 0;
    std::uint32_t preset = 0;
    std::vector<U32Pair> parts{};
    bool parts_complete = true;
    std::optional<std::uint32_t> extras_mask{};
    std::optional<std::uint8_t> dirt_level{};
    bool operator==(const VehicleLooks&) const = default;
};

// A character's looks.
struct LookVariants {
    std::uint64_t model = 0;
    std::vector<U32Pair> pairs{};  // (item, variant)
    std::optional<std::uint32_t> preset{};
    std::vector<std::uint32_t> knocked_off{};
    bool operator==(const LookVariants&) const = default;
};

// The looks tidied for use, or nothing when they can't be shown: at most
// 32 pairs, no zero, each pair's item among `items`, one variant per item
// (pairs come back sorted); a lone knocked-off item that is not worn
// stays, any other knocked-off list is emptied; a preset of 0 is none.
std::optional<LookVariants> check_look_variants(const LookVariants& looks, std::span<const std::uint32_t> items);

// An item worn or held on a bone.
struct Prop {
    std::uint64_t model = 0;
    std::uint16_t bone = 0;
    std::optional<Vec3> offset{};
    std::optional<Vec3> rotation{};  // degrees

    // A model, a bone up to 4095, an offset at most 0.5 long and angles
    // within ±180 (NaN fails).
    bool is_valid() const;
    bool operator==(const Prop&) const = default;
};

// Where a small item is: held in a player's hand, or loose in the world.
struct ThingPlace {
    struct Attached {
        std::uint32_t holder;
        HandSlot slot;
        bool operator==(const Attached&) const = default;
    };
    struct Loose {
        Vec3 pos{};
        bool moving = false;
        std::uint32_t seq = 0;
        bool operator==(const Loose&) const = default;
    };
    std::variant<Attached, Loose> value;
    bool operator==(const ThingPlace&) const = default;
};

// A small item in the world.
struct SmallThing {
    std::uint64_t id = 0;
    std::uint64_t rev = 0;
    Prop prop{};
    ThingPlace place{};
    bool operator==(const SmallThing&) const = default;
};

// What a player does with an item.
struct ThingAction {
    struct Make {
        Prop prop;
        HandSlot slot;
        bool operator==(const Make&) const = default;
    };
    struct Stow {
        std::uint64_t id = 0;
        std::uint64_t rev = 0;
        bool operator==(const Stow&) const = default;
    };
    struct Take {
        std::uint64_t id = 0;
        std::uint64_t rev = 0;
        HandSlot slot = HandSlot::Left;
        bool operator==(const Take&) const = default;
    };
    struct Drop {
        std::uint64_t id = 0;
        std::uint64_t rev = 0;
        Vec3 pos{};
        bool operator==(const Drop&) const = default;
    };
    struct Rest {
        std::uint64_t id = 0;
        std::uint64_t rev = 0;
        Vec3 pos{};
        bool operator==(const Rest&) const = default;
    };
    std::variant<Make, Stow, Take, Drop, Rest> value;
    bool operator==(const ThingAction&) const = default;
};

// A networked vehicle or ped.
struct NetObject {
    bool auto_place = false;
    std::uint32_t id = 0;
    std::uint32_t owner = 0;
    PedOrVehicle kind = PedOrVehicle::Vehicle;
    std::uint64_t model = 0;
    Vec3 pos{};
    float heading = 0;
    std::uint32_t tag = 0;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> parked_source{};
    std::optional<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> street{};
    std::optional<std::uint64_t> paint_epoch{};
    std::optional<VehiclePaint> paint{};
    std::uint32_t owner_epoch = 0;
    std::optional<VehicleLooks> looks{};
    bool operator==(const NetObject&) const = default;
};

// The Fluxer pass a game sends with its hello and proof.
struct Pass {
    std::string data{};       // the signed document, exactly as signed
    std::string signature{};  // hex
    bool operator==(const Pass&) const = default;
};

// An area as a game sees it.
struct Place {
    std::string handle{};
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    Vec3 pos{};
    float radius = 0;
    bool inside = false;
    bool operator==(const Place&) const = default;
};

// A page of areas.
struct Page {
    std::uint64_t epoch = 0;
    std::uint64_t view = 0;
    std::uint64_t seq = 0;
    std::vector<Place> records{};
    bool operator==(const Page&) const = default;
};

// The names of the unit enums as they stand on the wire.
std::string_view name_of(PedOrVehicle v);
std::string_view name_of(HandSlot v);
std::string_view name_of(ImpactKind v);

// Each record's JSON object appended to the writer.
void write_json(JsonWriter& w, const Vec3& v);
void write_json(JsonWriter& w, const ImpactTarget& v);
void write_json(JsonWriter& w, const ResourceRef& v);
void write_json(JsonWriter& w, const Bundle& v);
void write_json(JsonWriter& w, const PlayerInfo& v);
void write_json(JsonWriter& w, const WeatherSegment& v);
void write_json(JsonWriter& w, const World& v);
void write_json(JsonWriter& w, const ThingMotion& v);
void write_json(JsonWriter& w, const Impact& v);
void write_json(JsonWriter& w, const VehiclePaint& v);
void write_json(JsonWriter& w, const VehicleLooks& v);
void write_json(JsonWriter& w, const LookVariants& v);
void write_json(JsonWriter& w, const Prop& v);
void write_json(JsonWriter& w, const ThingPlace& v);
void write_json(JsonWriter& w, const SmallThing& v);
void write_json(JsonWriter& w, const ThingAction& v);
void write_json(JsonWriter& w, const NetObject& v);
void write_json(JsonWriter& w, const Pass& v);
void write_json(JsonWriter& w, const Place& v);
void write_json(JsonWriter& w, const Page& v);

// A guest's key begins with "guest:".
bool is_guest_key(std::string_view key);
// The first 8 characters of a key (all of a shorter one), for logs and lists.
std::string short_key(std::string_view key);

}  // namespace norv_net::proto
