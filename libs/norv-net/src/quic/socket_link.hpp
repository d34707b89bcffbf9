#pragma once

// Puts an endpoint on the shared UDP socket: its packets leave through the socket's QUIC path and every
// QUIC datagram the socket receives (knocks and STUN are taken out before) reaches the endpoint.

#include <asio/awaitable.hpp>
#include <memory>

#include "quic/endpoint.hpp"
#include "net/socket.hpp"

namespace norv_net::quic {

// The send side for Endpoint. A packet the socket cannot take now waits for it to become writable, up to a
// bound; beyond it packets are dropped and QUIC's loss recovery sends their data again.
SendPacket send_through(std::shared_ptr<socket::Shared> shared, asio::any_io_executor executor);

// Runs until the socket is closed. After each receive call it lets the other tasks of its executor run.
asio::awaitable<void> receive_into(std::shared_ptr<socket::Shared> shared, Endpoint& endpoint);

}  // namespace norv_net::quic
