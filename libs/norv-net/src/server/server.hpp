#pragma once

// The game server's door: the accept loop, the per-connection session that takes a game from a fresh
// connection to a joined player, and the admission that decides under the state lock whether it becomes one.

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/records.hpp"
#include "proto/server_msg.hpp"
#include "quic/endpoint.hpp"
#include "server/admin/admin.hpp"
#include "server/handle.hpp"
#include "server/join_gate.hpp"
#include "server/outbox.hpp"
#include "server/records/fluxer.hpp"
#include "server/state/connection.hpp"
#include "server/state/outbound.hpp"
#include "server/state/player.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::meet {
class Introducer;
}

namespace norv_net::server {

// Refusals that both the session and the admission give.
inline constexpr std::string_view kServerFull = "the server is full";
inline constexpr std::string_view kUpdateForIdentity = "Update tavo to join with your identity and permissions.";

// What happens to a game older than the minimum build: a notice after joining, or the refusal.
enum class OldBuilds { Warn, Refuse };

// The join limits every session receives unchanged.
struct JoinLimits {
    std::uint32_t min_build = kOwnBuild;
    OldBuilds old_builds = OldBuilds::Warn;
    std::uint64_t max_players = 0;
};

// Makes the datagram outbox of an admitted player's connection.
using OutboxMaker = std::function<std::shared_ptr<outbox::Sink>()>;

// What a session hands to admission.
struct JoinRequest {
    std::string name;       // the hello's name as the session cleaned it
    std::string raw_name;   // the hello's name as sent
    std::string hello_key;  // the hello's key, lower case once its proof was checked
    std::optional<fluxer::Account> account;
    bool verified = false;  // the proof was bound to this connection
    std::array<std::byte, 32> challenge{};
    std::uint64_t connection_id = 0;
    std::optional<std::uint64_t> street_session;
    std::optional<bool> held_items;
    std::optional<std::uint32_t> build;
    std::optional<std::uint32_t> mod_v1;
    bool outfits = false;
    ConnectionHandle connection;
    OutboxMaker outbox;
    session::OutboundSender outbound;
    std::uint64_t max_players = 0;
};

// What a successful admission gives the session.
struct Admitted {
    std::optional<Player> replaced;  // the same key's earlier connection, to be closed
    proto::ServerMsg welcome{proto::ServerMsg::Welcome{}};
    std::string name;
    std::string key;
    std::uint64_t players = 0;  // the welcome's players plus the new one
    std::uint32_t id = 0;
    bool chat = false;
    std::optional<proto::ServerMsg> welcome_chat;
};

// Each gives its value or a refusal text, which the session sends to the game and uses as the close reason.
using Admission = Result<Admitted>;
using FluxerCheck = Result<std::optional<fluxer::Account>>;

class Server {
public:
    Server(ServerHandle handle, std::shared_ptr<const AdminSet> admins, JoinLimits limits,
           std::shared_ptr<JoinGate> gate = std::make_shared<JoinGate>(),
           std::shared_ptr<meet::Introducer> introducer = nullptr)
        : handle_(std::move(handle)),
          admins_(std::move(admins)),
          limits_(limits),
          gate_(std::move(gate)),
          introducer_(std::move(introducer)) {}

    const ServerHandle& handle() const { return handle_; }
    const JoinGate& gate() const { return *gate_; }
    // Present on a server that introduces: its introducer connections go there.
    const std::shared_ptr<meet::Introducer>& introducer() const { return introducer_; }

    // Takes every connection the endpoint hands over and starts its task, until `shutdown` fires (then every
    // connection is closed with code 4 and the loop waits until none is left) or the endpoint yields no more.
    // `token` is held by the loop and by every connection task while they run, so its count tells when all
    // have ended.
    asio::awaitable<void> accept_loop(quic::Endpoint& endpoint, OneShot& shutdown,
                                      std::shared_ptr<const void> token = nullptr) const;
    // The connection's place among the pending joins.
    JoinPermit admit_address(const UdpAddress& remote) const;

    // One game connection from its stream to its end. Nothing on a normal end; the error otherwise, which the
    // connection task logs.
    asio::awaitable<NetResult<void>> run_session(ConnectionHandle connection, OutboxMaker outbox,
                                                 JoinPermit permit) const;

    // Decides under one hold of the state lock whether the game becomes a player, and builds its start.
    Admission admit_player(JoinRequest request) const;

    // The Fluxer pass step: `fluxer` is the server's policy when it requires sign-in, nothing otherwise. The
    // pass's times are read against the clock's wall time.
    static FluxerCheck check_fluxer_pass(const std::shared_ptr<const FluxerConfig>& fluxer, std::string_view key,
                                         const std::optional<proto::Pass>& pass, const Clock& clock);
    static Result<std::string> fluxer_character_name(const fluxer::Account& account, const ServerState& state);
    static Result<std::string> guest_key(const std::array<std::byte, 32>& challenge, bool identity_required,
                                         bool same_key_connected);

private:
    ServerHandle handle_;
    std::shared_ptr<const AdminSet> admins_;
    JoinLimits limits_;
    std::shared_ptr<JoinGate> gate_;
    std::shared_ptr<meet::Introducer> introducer_;
};

}  // namespace norv_net::server
