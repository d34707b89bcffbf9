/*
 * Covers the server's TLS identity and the settings built around it. The first tests call the
 * server setup on a temporary folder and compare the files with the returned pair: made once, read
 * back later, half pairs moved aside, unusable files left in place, and several processes agreeing
 * on one pair. The later ones inspect a fresh certificate through GnuTLS, then check the protocol
 * lists and the comparison of certificate fingerprints.
 */
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "security/identity.hpp"
#include "temp_dir.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

namespace fs = std::filesystem;

Bytes read_all(const fs::path& p) { return to_bytes(read_text(p)); }

TEST(TlsIdentity, MadeOnceThenReadBack) {
    TempDir dir;
    fs::path cert = dir.path() / "tavo-server.cert";
    auto first = tls::server_config(cert, false);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(read_all(cert), first->certificate);
    EXPECT_EQ(read_all(dir.path() / "tavo-server.cert.key"), first->private_key);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "tavo-server.cert.key").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = tls::server_config(cert, false);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(second->certificate, first->certificate);
    EXPECT_EQ(second->private_key, first->private_key);
    EXPECT_EQ(tls::fingerprint(second->certificate).size(), 64u);
    // The second start found a complete pair, so nothing may have been moved aside.
    EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.cert.old"));
}

TEST(TlsIdentity, WithoutAPathNothingIsWritten) {
    TempDir dir;
    fs::path was = fs::current_path();
    // With the working folder set to the empty temporary one, a file written under a relative path
    // would show up in the last check. The old folder is restored before the assertions, because a
    // failed ASSERT leaves the test at once and later tests would run in the wrong place.
    fs::current_path(dir.path());
    auto a = tls::server_config(std::nullopt, false);
    auto b = tls::server_config(std::nullopt, false);
    fs::current_path(was);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->certificate, b->certificate);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TlsIdentity, HalfPairsAreSetAside) {
    struct Case {
        const char* name;
        std::vector<std::string> present;    // files there before the start
        std::vector<std::string> set_aside;  // where the leftovers must end up
    };
    // A lone half can't be used, so it is renamed and a full new pair takes its place. An earlier
    // .old file is not overwritten: with x.cert.old taken, the leftover goes to x.cert.old2.
    const Case cases[] = {
        {"certificate only", {"x.cert"}, {"x.cert.old"}},
        {"certificate only, .old taken", {"x.cert", "x.cert.old"}, {"x.cert.old", "x.cert.old2"}},
        {"key only", {"x.cert.key"}, {"x.cert.key.old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& f : c.present)
            write_text(dir.path() / f, "left over " + f);
        auto made = tls::server_config(dir.path() / "x.cert", false);
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        EXPECT_EQ(read_all(dir.path() / "x.cert"), made->certificate);
        EXPECT_EQ(read_all(dir.path() / "x.cert.key"), made->private_key);
        for (const std::string& f : c.set_aside)
            EXPECT_TRUE(fs::exists(dir.path() / f)) << f;
    }
}

TEST(TlsIdentity, FailuresLeaveFilesAlone) {
    TempDir dir;
    // A folder where the key should be: it is there but cannot be read.
    fs::create_directory(dir.path() / "a.cert.key");
    auto unreadable = tls::server_config(dir.path() / "a.cert", false);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind, NetError::Kind::Io);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason that follows the colon is left open.
    EXPECT_EQ(unreadable.error().text.rfind(
                  (dir.path() / "a.cert.key").string() + ": it is there but can't be read, and is left as it is: ", 0),
              0u)
        << unreadable.error().text;
    EXPECT_TRUE(fs::is_directory(dir.path() / "a.cert.key"));

    // A complete pair that the TLS layer refuses is an error, never silently replaced.
    write_text(dir.path() / "b.cert", "not a certificate");
    write_text(dir.path() / "b.cert.key", "not a key");
    auto refused = tls::server_config(dir.path() / "b.cert", false);
    ASSERT_FALSE(refused.ok());
    // The kind tells the two failures apart: Io when a file can't be read, Tls when both were read
    // but their content is refused.
    EXPECT_EQ(refused.error().kind, NetError::Kind::Tls);
    EXPECT_EQ(read_all(dir.path() / "b.cert"), to_bytes("not a certificate"));
}

TEST(TlsIdentity, TwoProcessesStartingTogetherShareOnePair) {
    TempDir dir;
    fs::path cert = dir.path() / "tavo-server.cert";
    constexpr int kProcesses = 4;
    pid_t children[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        // The child must leave through _exit: returning would run the rest of the test and the
        // destructor of `dir` a second time, in a copy of the parent. Exit code 2 marks a failed
        // setup.
        if (children[i] == 0) {
            auto made = tls::server_config(cert, false);
            if (!made) ::_exit(2);
            // The stream is a temporary, closed at the end of this statement. That matters because
            // _exit doesn't flush open streams.
            std::ofstream(dir.path() / ("fp" + std::to_string(i))) << tls::fingerprint(made->certificate);
            ::_exit(0);
        }
    }
    // The fingerprint files are read only after every child has ended with code 0, so they are
    // complete by then.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The certificate left on disk is the reference. A process that went on with a pair of its own
    // would report another fingerprint.
    std::string expected = tls::fingerprint(read_all(cert));
    for (int i = 0; i < kProcesses; ++i) {
        std::ifstream in(dir.path() / ("fp" + std::to_string(i)));
        std::string fp;
        in >> fp;
        EXPECT_EQ(fp, expected) << "process " << i;
    }
    // A process that took another's half-written pair for a leftover would have moved it aside,
    // leaving one of these files.
    EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.cert.old"));
    EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.cert.key.old"));
}

TEST(TlsIdentity, CertificateIsP384SelfSignedForTavo) {
    auto made = tls::self_signed();
    ASSERT_TRUE(made.ok());
    gnutls_x509_crt_t crt;
    ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
    // The datum type has no const form, hence the cast; the import only reads the bytes.
    gnutls_datum_t d{const_cast<unsigned char*>(u8(made->certificate)), unsigned(made->certificate.size())};
    ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);

    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    EXPECT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
    // GnuTLS allocates both coordinates and the caller frees them. They start out zeroed, so
    // freeing is harmless even if the call above failed, which EXPECT doesn't stop.
    gnutls_free(x.data);
    gnutls_free(y.data);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP384R1);
    char oid[128];
    // The size goes in as the capacity of the buffer and comes back as the length used.
    size_t oid_size = sizeof oid;
    ASSERT_EQ(gnutls_x509_crt_get_signature_oid(crt, oid, &oid_size), 0);
    // This identifier stands for ECDSA with SHA-384.
    EXPECT_STREQ(oid, "1.2.840.10045.4.3.3");
    char name[64];
    size_t name_size = sizeof name;
    // On success the call returns the kind of name, and on failure a negative code, so one
    // comparison covers both.
    EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, name, &name_size, nullptr), GNUTLS_SAN_DNSNAME);
    EXPECT_STREQ(name, "tavo");
    // 1826 days of 86400 seconds: five years, one of them a leap year.
    EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);    // 1975-01-01
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);  // 4096-01-01
    unsigned verdict = 0;
    // The certificate is passed as its own only issuer, which is what self-signed means. A return
    // of 0 says just that the check ran; the result is in `verdict`, where no bit may be set.
    EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, 0, &verdict), 0);
    EXPECT_EQ(verdict, 0u);
    gnutls_x509_crt_deinit(crt);
}

TEST(TlsSettings, ProtocolIdsPerSide) {
    // Vectors compare element by element, so the order and the repeated tavo/9 are both part of
    // what is checked.
    const std::vector<std::string> game{"tavo/9", "tavo/10", "tavo/9", "tavo/8", "tavo/7", "tavo/6",
                                        "tavo/5", "tavo/4",  "tavo/3", "tavo/2", "tavo/1"};
    EXPECT_EQ(tls::alpn_list(), game);

    auto plain = tls::server_config(std::nullopt, false);
    auto meets = tls::server_config(std::nullopt, true);
    ASSERT_TRUE(plain.ok() && meets.ok());
    EXPECT_EQ(plain->config.alpn, game);
    std::vector<std::string> with_meet = game;
    with_meet.push_back("tavo-meet/1");
    EXPECT_EQ(meets->config.alpn, with_meet);

    auto client = tls::game_client_config(std::nullopt);
    ASSERT_TRUE(client.ok());
    // The client's list differs from the server's: tavo/9 appears once, and tavo/2 and tavo/1 are
    // not offered.
    const std::vector<std::string> offered{"tavo/9", "tavo/10", "tavo/8", "tavo/7",
                                           "tavo/6", "tavo/5",  "tavo/4", "tavo/3"};
    EXPECT_EQ(client->alpn, offered);
    auto meet = tls::meet_client_config(std::nullopt);
    ASSERT_TRUE(meet.ok());
    EXPECT_EQ(meet->alpn, std::vector<std::string>{"tavo-meet/1"});
}

TEST(TlsSettings, FingerprintCheck) {
    Bytes cert = to_bytes("certificate bytes");
    std::string fp = tls::fingerprint(cert);
    std::string upper = fp;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::optional<std::string> expected;
        bool accepted;
    };
    // Without an expected fingerprint the certificate is accepted as it is. With one, the text
    // must match exactly, so even the same digits in capitals are refused.
    const Case cases[] = {
        {"no fingerprint", std::nullopt, true},
        {"the same", fp, true},
        {"upper case", upper, false},
        {"another", std::string(64, '0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tls::check_fingerprint(tls::AnyCert{c.expected}, cert);
        // Has to stop on a mismatch, since the error is read next. The refused rows all have an
        // expected value, so the dereference below holds.
        ASSERT_EQ(r.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error().to_string(),
                      "tls: the server's certificate is " + fp + ", not the listed " + *c.expected);
        }
    }
}

}  // namespace
}  // namespace norv_net
