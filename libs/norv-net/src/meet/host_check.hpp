#pragma once

// The host check: a server keeps a connection to the introducer, registered under its certificate, and knocks
// from its game socket toward every game the introducer says is coming. Its status is all it tells.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "meet/config.hpp"
#include "meet/connect.hpp"
#include "net/socket.hpp"
#include "proto/stream.hpp"

namespace norv_net::meet {

// 0 pending: no attempt has ended yet; 1 registered and players are led directly; 2 registered on a strict
// network (the STUN servers saw different addresses); 3 not reachable (the last attempt failed or its session
// ended).
using HostStatus = std::uint8_t;
inline constexpr HostStatus kPending = 0;
inline constexpr HostStatus kDirect = 1;
inline constexpr HostStatus kStrict = 2;
inline constexpr HostStatus kUnreachable = 3;

// What the host check takes of the running server.
struct HostParts {
    asio::any_io_executor executor;           // where the game socket's endpoint runs
    std::shared_ptr<socket::Shared> socket;   // the game socket: STUN and knocks leave from it
    Bytes certificate;                        // the server's TLS certificate, DER
    Bytes private_key;                        // its key, PKCS#8 DER
    ListFetch fetch_list;                     // the server list, when the introducer is looked up there
    const Clock* clock = &steady_clock();     // the back-off, the 20 s timer and the knocks' gaps
};

class HostCheck {
public:
    struct Task;  // the running task's share

    explicit HostCheck(std::shared_ptr<Task> task);
    HostCheck(HostCheck&&) noexcept = default;
    HostCheck& operator=(HostCheck&&) noexcept;
    HostCheck(const HostCheck&) = delete;
    HostCheck& operator=(const HostCheck&) = delete;
    // Stops the task at whatever it awaits: its introducer connection, endpoint, socket and timers go with it.
    // Knocks already started run to their end.
    ~HostCheck();

    HostStatus status() const;

private:
    void stop();
    std::shared_ptr<Task> task_;
};

// Starts the task on parts.executor; the status starts at 0. A mapped port (the router forwards it to the game
// socket) replaces the port STUN saw in the announced address.
HostCheck start_host_check(HostParts parts, MeetConfig config, std::optional<std::uint16_t> mapped_port);

// The registration on a stream to the introducer: "host" with the certificate, the signed nonce of "sign" with
// the announced address, then "hosting"; every step before the deadline.
asio::awaitable<NetResult<void>> register_host(proto::SendStream& send, proto::RecvStream& recv,
                                               ByteView certificate, ByteView private_key, const UdpAddress& at,
                                               Clock::time_point deadline);

// Never waits.
HostStatus host_status(const HostCheck& check);

}  // namespace norv_net::meet
