#pragma once

// The host's proof that it holds its certificate's key: a signature over "tavo host {nonce}" under Ed25519 (its
// 64 raw bytes), ECDSA P-256 with SHA-256 or ECDSA P-384 with SHA-384 (both DER-encoded, as GnuTLS makes and
// checks them).

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace norv_net::meet {

// The signature in lower-case hex, or "the certificate's key: {}" with the loader's or signer's text, or with
// "of no known kind".
Result<std::string> sign_challenge(ByteView private_key, std::string_view nonce);

// Whether the certificate is an X.509 end-entity certificate, the signature hex, and it verifies over the text
// of this nonce.
bool verify_host(ByteView certificate, std::string_view nonce, std::string_view signature);

}  // namespace norv_net::meet
