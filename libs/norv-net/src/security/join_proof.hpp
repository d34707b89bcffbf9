#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace norv_net::identity {

// What a game signs to show its key is used on this very connection: the text, a zero byte, the server's nonce
// and keying material exported from the connection's TLS session.
using ConnectionProofMessage = std::array<std::byte, 76>;

enum class ProofCheck : std::uint8_t {
    KeyOnly = 0,  // the key and the nonce signature are good; no connection signature came
    Bound = 1,    // both signatures are good
    Bad = 2,      // something is malformed or does not verify
};

// The TLS exporter's label and length for the connection message.
inline constexpr std::string_view kExporterLabel = "EXPORTER-tavo-join-v1";
inline constexpr std::size_t kExportedBytes = 32;

NetResult<ConnectionProofMessage> connection_message(const NetResult<Bytes>& exported, ByteView nonce);
// The same from the connection itself (a template, so this layer needs no QUIC).
template <class Connection>
NetResult<ConnectionProofMessage> connection_message(const Connection& connection, ByteView nonce) {
    return connection_message(connection.export_keying_material(kExporterLabel, {}, kExportedBytes), nonce);
}

ProofCheck check_proof(std::string_view key, ByteView nonce, std::string_view signature,
                       std::optional<std::string_view> connection_signature, const ConnectionProofMessage& message);

}  // namespace norv_net::identity
