#pragma once

// What reaches the resources thread: the game server's player messages through
// the hook, console lines and the stop from the run loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/json_value.hpp"
#include "proto/records.hpp"
#include "resources/thread/mailbox.hpp"
#include "server/hook.hpp"

namespace tavo::resources {

using norv_net::proto::JsonValue;
using norv_net::proto::PlayerInfo;

// One message for the thread.
struct ResourcesMsg {
    struct PlayerJoined {
        PlayerInfo player;
    };
    struct PlayerLeft {
        PlayerInfo player;
    };
    struct PlayerDied {
        PlayerInfo player;
        std::optional<std::uint32_t> killer;
        std::uint64_t weapon = 0;
    };
    struct PlayerRespawned {
        PlayerInfo player;
    };
    struct Event {
        std::uint32_t player = 0;
        std::string name;
        std::vector<JsonValue> args;
    };
    struct Command {
        std::uint32_t player = 0;
        std::uint64_t connection = 0;
        std::string line;
        std::chrono::steady_clock::time_point received;
    };
    struct Console {
        std::string line;
        std::chrono::steady_clock::time_point received;
        std::promise<std::string> reply;
    };
    // Answered once the databases confirmed their drain.
    struct Stop {
        std::promise<void> reply;
    };
    struct Impact {
        std::uint32_t player = 0;
        norv_net::proto::Impact impact;
        norv_net::server::VerdictSender reply;
    };
    std::variant<PlayerJoined, PlayerLeft, PlayerDied, PlayerRespawned, Event, Command, Console, Stop, Impact> item;
};

// Player messages count against this much queued; console lines and the stop always pass.
inline constexpr std::size_t kQueuedPlayerBytes = std::size_t{64} << 20;

// What a message counts against the bound: its texts and values, at least 1
// for a player's message; 0 for the run loop's.
std::size_t message_cost(const ResourcesMsg& msg);

using ResourcesMailbox = Mailbox<ResourcesMsg>;
using ResourcesSender = ResourcesMailbox::Sender;
using ResourcesReceiver = ResourcesMailbox::Receiver;

}  // namespace tavo::resources
