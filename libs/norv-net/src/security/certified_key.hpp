#pragma once

// What a TLS identity is made of, apart from TLS itself: the key-file store
// reads and writes it without knowing the TLS layer.

#include "base/bytes.hpp"

namespace norv_net::tls {

// A certificate (X.509, DER) and its private key (PKCS#8, DER).
struct CertifiedKey {
    Bytes certificate;
    Bytes private_key;

    bool operator==(const CertifiedKey&) const = default;
};

}  // namespace norv_net::tls
