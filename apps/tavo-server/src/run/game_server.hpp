#pragma once

// Starting the game server for the run loop: one attempt per UDP port, moving up
// from a port that another program holds.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "meet/introducer.hpp"
#include "net/socket.hpp"
#include "net/udp_address.hpp"
#include "quic/endpoint.hpp"
#include "run/inputs.hpp"
#include "run/service.hpp"
#include "server/admin/admin.hpp"
#include "server/handle.hpp"
#include "server/join_gate.hpp"
#include "sync/wake.hpp"

namespace tavo::main {

// The started game server as the run loop keeps it. Its socket and tasks
// belong to the network executor: drop it there. The tasks hold what they use,
// so dropping it only closes the socket.
struct RunningServer {
    std::string fingerprint;  // the certificate's SHA-256, 64 lower-case hex digits
    norv_net::Bytes certificate;  // DER
    norv_net::Bytes private_key;  // PKCS#8 DER
    // Present when the server introduces.
    std::shared_ptr<norv_net::meet::Introducer> introducer;
    norv_net::UdpAddress local;
    norv_net::server::ServerHandle handle;
    std::shared_ptr<norv_net::socket::Shared> socket;
    // Held by the receive loop and the accept loop, and gone once both have ended.
    std::weak_ptr<const norv_net::quic::Endpoint> endpoint;
    // Wakes the accept loop: it closes every connection with code 4 and ends.
    std::shared_ptr<norv_net::server::OneShot> stop = std::make_shared<norv_net::server::OneShot>();
    // Held by the run loop, the accept loop and every connection task while they run.
    std::shared_ptr<const void> connection_token = std::make_shared<int>(0);
    std::shared_ptr<std::atomic<bool>> accept_loop_ended = std::make_shared<std::atomic<bool>>(false);
    asio::cancellation_signal abort_accept_loop;  // emitted on the network executor
    // The object registry runs from before the first connection until the accept
    // loop ends, whose end emits `stop_registry` (on the network executor). The
    // signal must outlive the registry's task: drop the server once it has ended.
    std::shared_ptr<asio::cancellation_signal> stop_registry = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<std::atomic<bool>> registry_ended = std::make_shared<std::atomic<bool>>(false);

    explicit RunningServer(norv_net::server::ServerHandle handle) : handle(std::move(handle)) {}
    ~RunningServer();
};

// The started server, or why none started.
struct Started {
    std::shared_ptr<RunningServer> server;
    std::string failure;  // the "could not start" text
};

// Starts the game server on `requested`, and on the nine ports above it while
// another program holds the one tried, unless a public address is set or the
// port is 0. Runs on the network executor; `ended` is notified when the accept
// loop ends and when the object registry has.
asio::awaitable<Started> start_game_server(const RunLoopInputs& inputs, norv_net::UdpAddress requested,
                                           std::shared_ptr<const norv_net::server::AdminSet> admins,
                                           std::shared_ptr<norv_net::sync::Wake> ended);

// The game server's part in the stop: its players, the accept loop and the
// connection tasks. `network` is the executor the server's tasks run on.
class GameServerStop final : public Service {
public:
    GameServerStop(RunningServer& running, asio::any_io_executor network)
        : running_(running), network_(std::move(network)) {}

    std::size_t players() override;
    void stop_accepting() override;
    bool accept_loop_ended() override;
    void abort_accept_loop() override;
    std::size_t connection_tokens() override;

private:
    RunningServer& running_;
    asio::any_io_executor network_;
};

// After the stop, on the network executor: the object registry, the endpoint
// and the sessions end, each given a second. `wake` is the one `start_game_server` was given.
asio::awaitable<void> close_game_server(std::shared_ptr<RunningServer> running,
                                        std::shared_ptr<norv_net::sync::Wake> wake);

}  // namespace tavo::main
