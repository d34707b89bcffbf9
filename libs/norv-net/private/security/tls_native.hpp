#pragma once

// The GnuTLS handles behind tls::Credentials, for the QUIC layer that makes sessions from them.

#include <gnutls/gnutls.h>

#include "security/tls.hpp"

namespace norv_net::tls {

struct Credentials {
    gnutls_certificate_credentials_t certificates = nullptr;
    gnutls_priority_t priority = nullptr;

    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() {
        if (priority) gnutls_priority_deinit(priority);
        if (certificates) gnutls_certificate_free_credentials(certificates);
    }
};

}  // namespace norv_net::tls
