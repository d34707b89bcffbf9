/*
 * Builds the 76-byte message that a game signs for one connection, and grades the signatures it
 * presents. The message from connection_message goes into check_proof along with the nonce. There
 * the nonce signature is verified first, so a bad one gives Bad whatever the connection signature
 * holds.
 */
#include "security/join_proof.hpp"

#include <algorithm>
#include <cstring>

#include "security/identity.hpp"

namespace norv_net::identity {

namespace {

constexpr std::string_view kText = "tavo join 1";

bool hex_of_length(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

NetResult<ConnectionProofMessage> connection_message(const NetResult<Bytes>& exported, ByteView nonce) {
    if (!exported || exported->size() != kExportedBytes || nonce.size() != 32) {
        return Err{NetError::protocol("cannot confirm this connection")};
    }
    // The text's 11 bytes fill 0 to 10, byte 11 stays zero from this initialisation, the nonce
    // fills 12 to 43 and the exported material 44 to 75.
    ConnectionProofMessage message{};
    std::memcpy(message.data(), kText.data(), kText.size());
    std::memcpy(message.data() + 12, nonce.data(), 32);
    std::memcpy(message.data() + 44, exported->data(), 32);
    return message;
}

ProofCheck check_proof(std::string_view key, ByteView nonce, std::string_view signature,
                       std::optional<std::string_view> connection_signature, const ConnectionProofMessage& message) {
    if (!hex_of_length(key, 64) || !hex_of_length(signature, 128)) return ProofCheck::Bad;
    if (!verify_hex(key, nonce, signature)) return ProofCheck::Bad;
    if (!connection_signature) return ProofCheck::KeyOnly;
    if (!hex_of_length(*connection_signature, 128)) return ProofCheck::Bad;
    return verify_hex(key, message, *connection_signature) ? ProofCheck::Bound : ProofCheck::Bad;
}

}  // namespace norv_net::identity
