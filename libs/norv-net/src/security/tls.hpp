#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "congestion/controller.hpp"
#include "security/certified_key.hpp"
#include "base/error.hpp"

namespace norv_net::tls {

// SHA-256 of the bytes (a certificate's DER form) as 64 lower-case hex digits.
std::string fingerprint(ByteView bytes);

// The game protocol's ids in the server's order of preference.
std::vector<std::string> alpn_list();
inline constexpr std::string_view kMeetAlpn = "tavo-meet/1";

// The same on every connection of both sides.
struct TransportConfig {
    std::chrono::milliseconds idle_timeout{15'000};
    std::chrono::milliseconds keep_alive{2'000};  // zero: no keep-alive
    std::size_t datagram_receive_buffer = 0x100000;
    std::size_t datagram_send_buffer = 0x8000;
    congestion::Factory congestion;

    bool operator==(const TransportConfig&) const = default;
};
TransportConfig transport_config();

// The TLS handles every connection of one configuration shares; opaque outside the QUIC layer.
struct Credentials;

struct ServerConfig {
    std::shared_ptr<const Credentials> credentials;
    std::vector<std::string> alpn;  // the first one the client offered is chosen
    TransportConfig transport;
};

// Trusts no authority: accepts exactly the certificate whose fingerprint is expected, or any without one.
struct AnyCert {
    std::optional<std::string> fingerprint;

    bool operator==(const AnyCert&) const = default;
};

struct ClientConfig {
    std::shared_ptr<const Credentials> credentials;
    std::vector<std::string> alpn;  // offered in this order
    AnyCert verifier;
    TransportConfig transport;
};

struct ServerIdentity {
    Bytes certificate;
    ServerConfig config;
    Bytes private_key;
};

NetResult<CertifiedKey> self_signed();
// Without a certificate path the identity is made for this run only.
NetResult<ServerIdentity> server_config(const std::optional<std::filesystem::path>& certificate_path, bool introduces);
NetResult<ClientConfig> client_config(std::optional<std::string> fingerprint, const std::vector<std::string>& ids);
NetResult<ClientConfig> game_client_config(std::optional<std::string> fingerprint);
NetResult<ClientConfig> meet_client_config(std::optional<std::string> fingerprint);

// AnyCert's check of the server's end-entity certificate.
NetResult<void> check_fingerprint(const AnyCert& verifier, ByteView certificate);

}  // namespace norv_net::tls
