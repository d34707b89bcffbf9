#pragma once

// The handle through which every actor reaches the one server state: sessions,
// the object registry, the run loop, the console and the resources thread.
// What they may do is its members and the operations beside it that take it
// (zones.hpp, players.hpp, world.hpp, ...); each takes the state lock itself
// and must not be called while it is held. The state and its lock are known
// only inside the game server (server/access.hpp), so code outside it cannot
// hold the lock or reach past the operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log_sink.hpp"
#include "proto/records.hpp"
#include "proto/server_msg.hpp"
#include "server/records/fluxer.hpp"
#include "server/records/names.hpp"
#include "server/records/record_list.hpp"
#include "server/records/whitelist.hpp"
#include "server/terms.hpp"

namespace norv_net::server {

class GuardedState;
class ResourcesHook;
struct HandleAccess;

// What the server state starts from; the rest of it starts empty.
struct ServerStart {
    proto::World world;
    Instant world_base{};  // when `world` held
    Rules rules;
    RecordsFile bans;
    Whitelist invitations;
    std::optional<names::CharacterNames> character_names;
    std::shared_ptr<const FluxerConfig> fluxer;
    bool held_items = false;
};

class ServerHandle {
public:
    // The state is made once by the run loop; `clock` must outlive every handle.
    explicit ServerHandle(ServerStart start, LogSink log, const Clock& clock = steady_clock());

    const LogSink& log() const { return log_; }
    const Clock& clock() const { return *clock_; }

    // A shared reference to the installed hook, taken under the lock and used without it.
    std::shared_ptr<ResourcesHook> hook() const;
    void set_hook(std::shared_ptr<ResourcesHook> hook) const;

    // True when the message was queued on that player's channel; false when no
    // record has the number or its pump has ended.
    bool send_to(std::uint32_t number, const proto::ServerMsg& msg) const;
    struct Addressed {
        std::uint32_t to = 0;
        proto::ServerMsg msg;
    };
    // As send_to for each, in order, in one hold of the lock.
    void send_each(std::span<const Addressed> messages) const;
    // Queues a copy for every player, joined or not, in number order.
    void broadcast(const proto::ServerMsg& msg) const;
    // A notice to one player; false when no player has the number.
    bool notice(std::uint32_t number, std::string text) const;

    // Every joined player in number order, connected or not: one still being
    // welcomed is left out, one whose connection just closed stays until it leaves.
    std::vector<proto::PlayerInfo> player_list() const;
    // How many player records there are, joined or still being welcomed.
    std::size_t player_count() const;
    // The account the player signed in with; none without one or without the player.
    std::optional<fluxer::Account> fluxer_account(std::uint32_t number) const;

    // Stores new join rules and gives their status line.
    std::string set_rules(Rules rules) const;
    std::string welcome_status() const;
    // Forgets the alive tracking of every player holding the key.
    void reset_alive_since(std::string_view key) const;

private:
    friend struct HandleAccess;

    std::shared_ptr<GuardedState> state_;
    LogSink log_;
    const Clock* clock_;
};

// The status line of join rules: "welcome: on; name_filter: off (3 words)".
std::string rules_status(const Rules& rules);

}  // namespace norv_net::server
