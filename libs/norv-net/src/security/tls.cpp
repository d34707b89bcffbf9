/*
 * Makes, stores and loads the server's self-signed certificate, and builds the TLS 1.3 settings
 * for both sides with GnuTLS. server_config takes a pair from disk or makes a fresh one, loads it
 * into credentials and adds the protocol ids. The client functions all go through client_config,
 * which sets up credentials without a certificate and records the expected fingerprint. Checking
 * the server's certificate is a separate step: check_fingerprint has to be called with the DER
 * bytes the server presented. GnuTLS failures become NetError values through layer_error.
 */
#include "security/tls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <ctime>
#include <type_traits>

#include "base/hex.hpp"
#include "security/identity.hpp"
#include "security/tls_native.hpp"
#include "security/sha256.hpp"

namespace norv_net::tls {

std::string fingerprint(ByteView bytes) { return update::sha256_hex(bytes); }

}  // namespace norv_net::tls

namespace norv_net::tls {

namespace {

// X25519 first: the key exchange costs each side a fraction of NORMAL's first choice, P-256, on this crypto
// library. The other groups stay, after it, for peers that do not offer it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-GROUP-ALL:+GROUP-X25519:+GROUP-ALL";
// GnuTLS puts at most this many ids in a ClientHello.
constexpr std::size_t kMaxOffered = 8;

struct CrtFree {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyFree {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyFree>;

NetError layer_error(int rv) { return NetError::tls(gnutls_strerror(rv)); }

// The datum borrows the view's memory and owns nothing, so the bytes must outlive the call that
// reads it. The const_cast is there because gnutls_datum_t has no const form; the imports here
// only read.
gnutls_datum_t datum(ByteView bytes) {
    return {const_cast<unsigned char*>(u8(bytes)), static_cast<unsigned>(bytes.size())};
}

// Copies a buffer that GnuTLS allocated, then frees it with GnuTLS's own function. Clearing the
// datum leaves no dangling pointer and lets self_signed use the same variable for its second
// export.
Bytes take_datum(gnutls_datum_t& d) {
    auto p = reinterpret_cast<const std::byte*>(d.data);
    Bytes out(p, p + d.size);
    gnutls_free(d.data);
    d = {};
    return out;
}

// Midnight UTC on 1 January of the year: tm_mon stays 0, which is January, and timegm ignores the
// local time zone.
std::time_t utc_date(int year) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mday = 1;
    return timegm(&t);
}

// The result is still mutable so that server_credentials can add its key; both callers then hand
// it on as a pointer to const, since connections share it.
NetResult<std::shared_ptr<Credentials>> new_credentials() {
    auto creds = std::make_shared<Credentials>();
    if (int rv = gnutls_certificate_allocate_credentials(&creds->certificates); rv < 0) return Err{layer_error(rv)};
    if (int rv = gnutls_priority_init(&creds->priority, kPriority, nullptr); rv < 0) return Err{layer_error(rv)};
    return creds;
}

NetResult<std::shared_ptr<const Credentials>> server_credentials(const CertifiedKey& pair) {
    auto creds = new_credentials();
    if (!creds) return Err{std::move(creds).error()};
    gnutls_x509_crt_t crt_raw = nullptr;
    gnutls_x509_privkey_t key_raw = nullptr;
    if (int rv = gnutls_x509_crt_init(&crt_raw); rv < 0) return Err{layer_error(rv)};
    // Each raw handle gets its owner as soon as its init succeeds, so every later early return
    // frees it.
    Crt crt(crt_raw);
    if (int rv = gnutls_x509_privkey_init(&key_raw); rv < 0) return Err{layer_error(rv)};
    Key key(key_raw);
    gnutls_datum_t c = datum(pair.certificate);
    gnutls_datum_t k = datum(pair.private_key);
    if (int rv = gnutls_x509_crt_import(crt.get(), &c, GNUTLS_X509_FMT_DER); rv < 0) return Err{layer_error(rv)};
    if (int rv = gnutls_x509_privkey_import_pkcs8(key.get(), &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
        rv < 0) {
        return Err{layer_error(rv)};
    }
    gnutls_x509_crt_t chain[] = {crt.get()};
    if (int rv = gnutls_certificate_set_x509_key((*creds)->certificates, chain, 1, key.get()); rv < 0) {
        return Err{layer_error(rv)};
    }
    return std::shared_ptr<const Credentials>(std::move(*creds));
}

// The first read takes no lock, so a start with a good pair on disk never waits. An error and a
// found pair both return at once; only an empty result goes on to create one. A successful return
// therefore always holds a pair, which server_config relies on. The lock is held until the
// function returns, covering both writes.
NetResult<std::optional<CertifiedKey>> load_or_create(const std::filesystem::path& cert_path) {
    std::filesystem::path key_path = identity::path_with(cert_path, ".key");
    auto found = identity::read_tls_key(key_path, cert_path);
    if (!found || *found) return found;

    auto lock = identity::lock_file(cert_path);
    if (!lock) return Err{std::move(lock).error()};
    // Another process may have made the pair while we waited for the lock.
    found = identity::read_tls_key(key_path, cert_path);
    if (!found || *found) return found;

    auto made = self_signed();
    if (!made) return Err{std::move(made).error()};
    // A half pair, or one rewritten while read, is kept aside rather than lost.
    if (auto r = identity::set_aside(key_path); !r) return Err{std::move(r).error()};
    if (auto r = identity::set_aside(cert_path); !r) return Err{std::move(r).error()};
    // The certificate goes first and the key last, so a stop between the two writes leaves a
    // certificate without a key, which the next start replaces.
    if (auto r = identity::write_atomic(cert_path, made->certificate); !r) return Err{std::move(r).error()};
    if (auto r = identity::write_atomic(key_path, made->private_key); !r) {
        // A certificate without its key would be read back as nothing and replaced anyway; do not leave it.
        std::error_code ec;
        // The error_code form does not throw, and its outcome is ignored so that the caller gets
        // the write error that matters.
        std::filesystem::remove(cert_path, ec);
        return Err{std::move(r).error()};
    }
    return std::optional<CertifiedKey>(std::move(*made));
}

}  // namespace

std::vector<std::string> alpn_list() {
    // The loop adds "tavo/9" a second time, giving 11 entries with 9 ahead of 10. On the server
    // the repeat changes nothing, as the earlier entry already decides the preference;
    // client_config drops it.
    std::vector<std::string> ids{"tavo/9"};
    for (int v = 10; v >= 1; --v)
        ids.push_back("tavo/" + std::to_string(v));
    return ids;
}

TransportConfig transport_config() { return {}; }

NetResult<CertifiedKey> self_signed() {
    gnutls_x509_privkey_t key_raw = nullptr;
    gnutls_x509_crt_t crt_raw = nullptr;
    if (int rv = gnutls_x509_privkey_init(&key_raw); rv < 0) return Err{layer_error(rv)};
    Key key(key_raw);
    if (int rv = gnutls_x509_crt_init(&crt_raw); rv < 0) return Err{layer_error(rv)};
    Crt crt(crt_raw);

    static constexpr std::string_view kName = "tavo";
    std::uint8_t serial[16];
    // From here rv carries the first failure: each GnuTLS step runs only while rv is not negative,
    // and one check after signing reports it. The key is ECDSA on P-384, matched by SHA-384 in the
    // signature.
    int rv = gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1),
                                           0, nullptr, 0);
    if (rv >= 0) rv = gnutls_x509_crt_set_version(crt.get(), 3);
    if (rv >= 0) rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive INTEGER
    if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
    if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.get(), utc_date(1975));
    if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.get(), utc_date(4096));
    if (rv >= 0) {
        rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kName.data(), kName.size());
    }
    if (rv >= 0) {
        rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kName.data(), kName.size(),
                                                  GNUTLS_FSAN_SET);
    }
    if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.get(), key.get());
    // The certificate is passed as its own issuer, which makes it self-signed. Signing must come
    // last because the signature covers every field set above, including the public key.
    if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA384, 0);
    if (rv < 0) return Err{layer_error(rv)};

    CertifiedKey out;
    gnutls_datum_t d{};
    if (rv = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &d); rv < 0) return Err{layer_error(rv)};
    out.certificate = take_datum(d);
    if (rv = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
        rv < 0) {
        return Err{layer_error(rv)};
    }
    out.private_key = take_datum(d);
    return out;
}

NetResult<ServerIdentity> server_config(const std::optional<std::filesystem::path>& certificate_path, bool introduces) {
    std::optional<CertifiedKey> pair;
    if (certificate_path) {
        auto stored = load_or_create(*certificate_path);
        if (!stored) return Err{std::move(stored).error()};
        // This assigns an optional to an optional; it is never empty here, so the dereference
        // below holds on both branches.
        pair = std::move(*stored);
    } else {
        auto made = self_signed();
        if (!made) return Err{std::move(made).error()};
        pair = std::move(*made);
    }
    // Must run before the ServerIdentity below is built, because that moves the certificate and
    // the key out of the pair.
    auto creds = server_credentials(*pair);
    if (!creds) return Err{std::move(creds).error()};

    ServerIdentity out{std::move(pair->certificate),
                       {std::move(*creds), alpn_list(), transport_config()},
                       std::move(pair->private_key)};
    // Added last, so a client that offers both a game id and this one gets the game id.
    if (introduces) out.config.alpn.emplace_back(kMeetAlpn);
    return out;
}

NetResult<ClientConfig> client_config(std::optional<std::string> fingerprint, const std::vector<std::string>& ids) {
    auto creds = new_credentials();
    if (!creds) return Err{std::move(creds).error()};
    ClientConfig out{std::move(*creds), {}, AnyCert{std::move(fingerprint)}, transport_config()};
    // Keeps the first of each repeated id and stops at eight. With alpn_list the offer is 9, 10,
    // 8, 7, 6, 5, 4, 3; versions 2 and 1 do not fit.
    for (const std::string& id : ids) {
        if (out.alpn.size() == kMaxOffered) break;
        if (std::find(out.alpn.begin(), out.alpn.end(), id) == out.alpn.end()) out.alpn.push_back(id);
    }
    return out;
}

NetResult<ClientConfig> game_client_config(std::optional<std::string> fingerprint) {
    return client_config(std::move(fingerprint), alpn_list());
}

NetResult<ClientConfig> meet_client_config(std::optional<std::string> fingerprint) {
    return client_config(std::move(fingerprint), {std::string(kMeetAlpn)});
}

NetResult<void> check_fingerprint(const AnyCert& verifier, ByteView certificate) {
    if (!verifier.fingerprint) return {};
    // The comparison is plain text, so the expected value must be in the form fingerprint gives:
    // 64 lower-case hex digits without separators.
    std::string seen = fingerprint(certificate);
    if (seen == *verifier.fingerprint) return {};
    return Err{NetError::tls("the server's certificate is " + seen + ", not the listed " + *verifier.fingerprint)};
}

}  // namespace norv_net::tls
