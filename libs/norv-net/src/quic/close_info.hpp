#pragma once

// What a connection tells of itself, as plain values: how it ended and its path figures. Those who only
// look at a connection through another type (the game server's connection seam) need no more of QUIC.

#include <chrono>
#include <cstdint>
#include <string>

namespace norv_net::quic {

// How a connection ended.
struct CloseInfo {
    enum class Kind { Application, Transport, TimedOut };

    Kind kind = Kind::Application;
    std::uint64_t code = 0;
    std::string reason;
    bool by_peer = false;

    bool operator==(const CloseInfo&) const = default;
    // The text a failed stream or datagram operation carries.
    std::string to_string() const;
};

// The connection's current figures, from the congestion controller and the round-trip estimator.
struct PathStats {
    std::chrono::nanoseconds smoothed_rtt{};
    std::chrono::nanoseconds min_rtt{};
    std::uint64_t cwnd = 0;
    std::uint64_t bytes_in_flight = 0;
    std::chrono::nanoseconds latest_rtt{};
    std::uint64_t sent_packets = 0;
    // Packets declared lost that carried stream data or datagrams (one carrying both counts twice).
    std::uint64_t lost_packets = 0;
};

}  // namespace norv_net::quic
