#pragma once

// The values that pass between a client's caller and its runtime: the commands the handle sends to the session
// loop and the events the client reports back.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "proto/client_msg.hpp"
#include "proto/datagram.hpp"
#include "proto/records.hpp"

namespace norv_net::client {

// The longest pose the client sends about an object.
inline constexpr std::size_t kMaxPose = 1100;

struct ClientCommand {
    struct Ping {
        std::uint32_t target = 0;
    };
    struct OwnState {
        proto::StateFields state;
    };
    struct OwnPose {
        std::uint32_t seq = 0;
        Bytes pose;
    };
    struct ObjectPose {
        std::uint32_t object = 0;
        std::uint32_t seq = 0;
        Bytes pose;  // at most kMaxPose
    };
    struct ThingMotion {
        proto::ThingMotion motion;
    };
    struct Message {
        proto::ClientMsg msg;
    };
    struct ObjectState {
        std::uint32_t object = 0;
        proto::StateFields state;
    };
    struct Stop {};

    std::variant<Ping, OwnState, OwnPose, ObjectPose, ThingMotion, Message, ObjectState, Stop> value;
};

struct ClientEvent {
    struct Connected {
        std::uint32_t me = 0;
        std::size_t others = 0;
    };
    struct Refused {
        std::string reason;
    };
    struct Disconnected {
        std::string reason;
    };
    struct OnLan {};
    struct Introduced {};
    struct Joined {
        proto::PlayerInfo player;
    };
    struct Left {
        std::uint32_t id = 0;
    };
    struct Pinged {
        std::uint32_t id = 0;
    };
    struct Pong {
        std::uint32_t id = 0;
        std::chrono::nanoseconds rtt{};
    };
    struct Resources {
        std::vector<proto::ResourceRef> resources;
    };
    struct Started {
        proto::ResourceRef resource;
    };
    struct Stopped {
        std::string name;
    };
    struct BundleCame {
        proto::Bundle bundle;
    };
    struct Event {
        std::string name;
        std::vector<proto::JsonValue> args;
    };
    struct Notice {
        std::string text;
    };
    struct World {
        proto::World world;
    };
    struct Impact {
        std::uint32_t from = 0;
        proto::Impact impact;
    };
    struct Melee {
        std::uint32_t from = 0;
        std::optional<std::uint32_t> target;
    };
    struct Died {
        std::uint32_t id = 0;
        std::optional<std::uint32_t> killer;
        std::uint64_t weapon = 0;
    };
    struct Respawned {
        std::uint32_t id = 0;
    };
    struct Object {
        proto::NetObject object;
    };
    struct Removed {
        std::uint32_t id = 0;
    };

    std::variant<Connected, Refused, Disconnected, OnLan, Introduced, Joined, Left, Pinged, Pong, Resources, Started,
                 Stopped, BundleCame, Event, Notice, World, Impact, Melee, Died, Respawned, Object, Removed>
        value;

    // The one-line form a caller prints. Texts the server chose (names, reasons, notices, event and resource
    // names) stand without their control characters, so a server can't move a terminal's cursor or forge a line.
    std::string text() const;
};

}  // namespace norv_net::client

namespace norv_net::client {

// The events waiting for the caller, oldest first. The caller may drain them late or never, so beyond the bound
// the oldest give way; the last event of a session is always kept.
class EventQueue {
public:
    static constexpr std::size_t kBound = 65536;

    void push(ClientEvent event);
    std::vector<ClientEvent> drain();

private:
    std::mutex lock_;
    std::deque<ClientEvent> events_;
};

}  // namespace norv_net::client
