/*
 * Signs the introducer's nonce with a host's private key and checks such a signature against the
 * host's certificate, both through GnuTLS. The two sides share signed_text and scheme_of, so a
 * change to either must reach hosts and introducer together. Signatures travel as hex. Each GnuTLS
 * handle goes into an Owned once initialised, so the early returns free it.
 */
#include "meet/signature.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "base/hex.hpp"

namespace norv_net::meet {

namespace {

// The overloads let one deleter serve all four handle types.
struct Free {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
    void operator()(gnutls_privkey_t k) const { gnutls_privkey_deinit(k); }
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
    void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
};
// GnuTLS handles are pointer typedefs, while unique_ptr wants the type pointed to.
template <class T>
using Owned = std::unique_ptr<std::remove_pointer_t<T>, Free>;

// The prefix is part of what is signed, so a signature over the bare nonce doesn't verify.
std::string signed_text(std::string_view nonce) { return "tavo host " + std::string(nonce); }

// Borrows the bytes, which must outlive the datum. The const_cast is there because gnutls_datum_t
// has no const form.
gnutls_datum_t datum(std::string_view bytes) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), static_cast<unsigned>(bytes.size())};
}
gnutls_datum_t datum(ByteView bytes) {
    return {const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(bytes.data())),
            static_cast<unsigned>(bytes.size())};
}

// The one scheme a key of this kind and curve signs with; nothing for any other key.
std::optional<gnutls_sign_algorithm_t> scheme_of(int pk, gnutls_ecc_curve_t curve) {
    // Ed25519 is settled by the key type alone; ECDSA needs the curve too, which also fixes the
    // hash: P-256 with SHA-256, P-384 with SHA-384.
    if (pk == GNUTLS_PK_EDDSA_ED25519) return GNUTLS_SIGN_EDDSA_ED25519;
    if (pk == GNUTLS_PK_ECDSA && curve == GNUTLS_ECC_CURVE_SECP256R1) return GNUTLS_SIGN_ECDSA_SHA256;
    if (pk == GNUTLS_PK_ECDSA && curve == GNUTLS_ECC_CURVE_SECP384R1) return GNUTLS_SIGN_ECDSA_SHA384;
    return std::nullopt;
}

Err<std::string> key_error(std::string_view why) { return Err{"the certificate's key: " + std::string(why)}; }

}  // namespace

Result<std::string> sign_challenge(ByteView private_key, std::string_view nonce) {
    gnutls_x509_privkey_t raw = nullptr;
    if (int rv = gnutls_x509_privkey_init(&raw); rv < 0) return key_error(gnutls_strerror(rv));
    Owned<gnutls_x509_privkey_t> x509(raw);
    gnutls_datum_t der = datum(private_key);
    if (int rv = gnutls_x509_privkey_import_pkcs8(x509.get(), &der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
        rv < 0) {
        return key_error(gnutls_strerror(rv));
    }
    int pk = gnutls_x509_privkey_get_pk_algorithm2(x509.get(), nullptr);
    // Stays invalid if the export below fails, and scheme_of then refuses the key.
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    if (pk == GNUTLS_PK_ECDSA) {
        gnutls_datum_t x{}, y{}, k{};
        if (gnutls_x509_privkey_export_ecc_raw(x509.get(), &curve, &x, &y, &k) >= 0) {
            // Only the curve is wanted; GnuTLS allocated the key's numbers, and they are freed
            // here.
            gnutls_free(x.data);
            gnutls_free(y.data);
            gnutls_free(k.data);
        }
    }
    auto scheme = scheme_of(pk, curve);
    if (!scheme) return key_error("of no known kind");

    gnutls_privkey_t key_raw = nullptr;
    if (int rv = gnutls_privkey_init(&key_raw); rv < 0) return key_error(gnutls_strerror(rv));
    Owned<gnutls_privkey_t> key(key_raw);
    // With flags 0 the new key refers to x509 without owning it, so x509 must live longer. Being
    // declared earlier, it is destroyed later.
    if (int rv = gnutls_privkey_import_x509(key.get(), x509.get(), 0); rv < 0) return key_error(gnutls_strerror(rv));
    const std::string text = signed_text(nonce);
    gnutls_datum_t data = datum(text);
    gnutls_datum_t signature{};
    if (int rv = gnutls_privkey_sign_data2(key.get(), *scheme, 0, &data, &signature); rv < 0)
        return key_error(gnutls_strerror(rv));
    std::string out = hex(ByteView(reinterpret_cast<const std::byte*>(signature.data), signature.size));
    // GnuTLS allocated the signature, which no Owned covers; it is freed once the hex copy exists.
    gnutls_free(signature.data);
    return out;
}

bool verify_host(ByteView certificate, std::string_view nonce, std::string_view signature) {
    auto sig = unhex(signature);
    if (!sig) return false;
    gnutls_x509_crt_t crt_raw = nullptr;
    if (gnutls_x509_crt_init(&crt_raw) < 0) return false;
    Owned<gnutls_x509_crt_t> crt(crt_raw);
    gnutls_datum_t der = datum(certificate);
    if (gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER) < 0) return false;
    unsigned critical = 0;
    // Only a positive result marks a CA. A certificate without the extension gives a negative code
    // and goes on.
    if (gnutls_x509_crt_get_basic_constraints(crt.get(), &critical, nullptr, nullptr) > 0) return false;  // a CA
    gnutls_pubkey_t pub_raw = nullptr;
    if (gnutls_pubkey_init(&pub_raw) < 0) return false;
    Owned<gnutls_pubkey_t> pub(pub_raw);
    if (gnutls_pubkey_import_x509(pub.get(), crt.get(), 0) < 0) return false;
    int pk = gnutls_pubkey_get_pk_algorithm(pub.get(), nullptr);
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    if (pk == GNUTLS_PK_ECDSA) {
        gnutls_datum_t x{}, y{};
        if (gnutls_pubkey_export_ecc_raw(pub.get(), &curve, &x, &y) >= 0) {
            gnutls_free(x.data);
            gnutls_free(y.data);
        }
    }
    // The scheme follows from the certificate's own key, so the host has no say in it through its
    // message.
    auto scheme = scheme_of(pk, curve);
    if (!scheme) return false;
    const std::string text = signed_text(nonce);
    gnutls_datum_t data = datum(text);
    gnutls_datum_t given = datum(ByteView(*sig));
    // GnuTLS reports a mismatch as a negative code, like its other errors, so each of them comes
    // out as false.
    return gnutls_pubkey_verify_data2(pub.get(), *scheme, 0, &data, &given) >= 0;
}

}  // namespace norv_net::meet
