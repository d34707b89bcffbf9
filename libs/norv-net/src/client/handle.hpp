#pragma once

// The client side of the network library: joins a game server the way a player's game does. `start` gives a
// running client with its own runtime; the caller, on a thread of its own, sends through the handle what a game
// sends, copies what the client has heard and drains what happened. No handle operation waits for the network.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connect.hpp"
#include "client/events.hpp"
#include "client/world.hpp"
#include "base/clock.hpp"
#include "security/identity.hpp"
#include "proto/datagram.hpp"
#include "proto/records.hpp"
#include "base/result.hpp"

namespace norv_net::client {

namespace detail {
struct Client;
}

class ClientHandle {
public:
    explicit ClientHandle(std::unique_ptr<detail::Client> client);
    ClientHandle(ClientHandle&&) noexcept;
    ClientHandle& operator=(ClientHandle&&) noexcept;
    // As close().
    ~ClientHandle();

    // Datagrams through the outbox, which keeps only the newest of each: own state, an object's state, own pose,
    // an object's pose (over 1,100 bytes it is dropped here).
    void send_state(const proto::StateFields& state);
    void send_object_state(std::uint32_t object, const proto::StateFields& state);
    void send_pose(std::uint32_t seq, ByteView pose);
    void send_object_pose(std::uint32_t object, std::uint32_t seq, ByteView pose);
    // Only while the server lets the client hold items.
    void thing_motion(const proto::ThingMotion& motion);
    void thing_action(const proto::ThingAction& action);

    void event(std::string name, std::vector<proto::JsonValue> args);
    void command(std::string line);
    // Asks for a resource's bundle; it comes as BundleCame.
    void fetch(std::string name);
    void ping(std::uint32_t player);
    void impact(const proto::Impact& impact);
    void melee(std::optional<std::uint32_t> target);
    // Variants that fail the check against the items are sent as absent.
    void look(std::vector<std::uint32_t> items, const std::optional<proto::LookVariants>& variants);
    void look_items(std::vector<std::uint32_t> items);
    void died(std::optional<std::uint32_t> killer, std::uint64_t weapon);
    void respawned();
    void spawn(proto::PedOrVehicle kind, std::uint64_t model, proto::Vec3 pos, float heading);
    void share(proto::PedOrVehicle kind, std::uint64_t model, proto::Vec3 pos, float heading, std::uint32_t tag);
    // At most once per object in 5 seconds, so a caller may ask on every pass.
    void remove(std::uint32_t object);

    // Every event queued so far, oldest first; never waits.
    std::vector<ClientEvent> events();
    // A full copy of what the client has heard.
    ClientWorld world() const;
    // Runs `read` on what the client has heard, under its lock, for a caller that takes only a part of it on
    // every pass, where a whole copy would cost more. `read` must not call back into the handle.
    void read_world(const std::function<void(const ClientWorld&)>& read) const;

    // Says bye to the server, waits for the session's end (about a second at most when the server no longer
    // answers) and shuts the runtime down. The handle takes nothing more afterwards.
    void close();

private:
    void send(ClientCommand command);
    void message(proto::ClientMsg msg);
    bool holds_items() const;

    std::unique_ptr<detail::Client> client_;
};

// Starts a client for a server text (a join code, "host:port", or a host alone for port 30120) with what this program's
// game build offers. The error is the text's lookup failure or the runtime's.
Result<ClientHandle> start(std::string_view server, std::string name, IdentityKey identity);
// The same with the hello's offers given, and the clock the session's timers and the removal limit run on.
Result<ClientHandle> start_with(std::string_view server, std::string name, IdentityKey identity, HelloOptions options,
                                const Clock& clock = steady_clock());
// As start_with, on the caller's executor instead of a runtime of its own, so that one thread carries many
// clients. The executor must run until every handle started on it is closed.
Result<ClientHandle> start_on(const asio::any_io_executor& executor, std::string_view server, std::string name,
                              IdentityKey identity, HelloOptions options, const Clock& clock = steady_clock());

// A handle over parts that no session runs: a test puts what the client heard into the world and the events, and
// reads what the handle sent from the inbox (`Inbox::take`). Its close sends the stop and waits for nothing.
ClientHandle scripted(ClientParts parts);

}  // namespace norv_net::client
