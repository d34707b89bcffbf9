#pragma once

// The client's way into a game server: its own UDP socket and QUIC endpoint, a connection to the server's
// address, the join as a player's game makes it (hello, challenge, proof, welcome or refusal), the welcome stored
// and reported, the session, and the text that says why it all ended.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/events.hpp"
#include "client/session.hpp"
#include "client/world.hpp"
#include "base/error.hpp"
#include "security/identity.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "meet/config.hpp"
#include "meet/connect.hpp"
#include "net/udp_address.hpp"

namespace norv_net::client {

// What the hello offers.
struct HelloOptions {
    std::optional<std::uint32_t> build;
    bool street = false;  // only then is the welcome's street session kept
    bool held = false;    // held items
    std::optional<bool> outfits;
};

// What this program's game build offers.
HelloOptions program_hello_options();

// Exactly one of the address and the join code.
struct ConnectRequest {
    std::optional<UdpAddress> address;
    std::optional<std::string> join_code;  // canonical
    std::string name;
    IdentityKey identity;
    HelloOptions options;
};

// The shared parts the client task owns.
struct ClientParts {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<SharedWorld> world;
    std::shared_ptr<EventQueue> events;
    const Clock* clock = &steady_clock();  // the session's timers
    meet::MeetConfig meet;                 // the introducer and STUN settings (meet::config())
    meet::ListFetch fetch_list;            // the server list, to find the introducer on; empty: none is asked
};

// Joins and runs the session until it ends. Gives the ending: the session loop's own text, a kick's reason, or
// "refused: {}" with the server's reason; or the failure. A server named by a join code, or by an address off
// this machine's networks, is looked for on the LAN first; a join code takes only a server whose certificate
// has that code; when none on the LAN answers, the introducer leads the client to it. Otherwise the server's
// certificate is not checked: a join by address trusts the network
// between the two.
asio::awaitable<NetResult<std::string>> connect(ConnectRequest request, ClientParts parts);

// The direct attempt: the connection once its handshake is done, nothing when the 8 seconds passed first, or the
// transport's failure.
asio::awaitable<NetResult<std::optional<quic::Connection>>> connect_direct(quic::Endpoint& endpoint,
                                                                           const tls::ClientConfig& config,
                                                                           const UdpAddress& address);

// The reason of a close by the server's application with code 3 and a reason beginning "kicked: ", made
// printable and cut to 200 characters; nothing for any other close.
std::optional<std::string> kick_reason(const std::optional<quic::CloseInfo>& closed);

}  // namespace norv_net::client
