/*
 * Hashes the whole input in one pass with Nettle and passes the 32-byte digest to hex for
 * printing.
 */
#include "security/sha256.hpp"

#include <nettle/sha2.h>

#include "base/hex.hpp"

namespace norv_net::update {

std::string sha256_hex(ByteView bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), u8(bytes));
    std::byte digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, u8_out(digest));
    return hex(digest);
}

}  // namespace norv_net::update
