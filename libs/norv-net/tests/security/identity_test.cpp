/*
 * Checks the server's Ed25519 identity: the key document and its signatures first, then the file
 * that keeps it. The IdentityKey tests work in memory, with a published vector as the fixed point
 * and altered documents, keys and signatures around it. The KeyFileStore tests use a fresh
 * temporary folder each and look at what is left on disk, including the .lock, .new and .old files
 * beside the key. Where a call might hang or has to race with others, it runs in forked children
 * that report through their exit status or a pipe.
 */
#include "security/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "temp_dir.hpp"
#include "base/hex.hpp"
#include "security/tls.hpp"

namespace norv_net {
namespace {

namespace fs = std::filesystem;

// RFC 8032, section 7.1, test 1.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// In lower case, the form public_hex gives, since the tests compare the strings directly.
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature of the empty message under kSeed: 128 hex digits for 64 bytes.
constexpr const char* kEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// The fixed parts take 16 and 3 bytes and each key half 32, so a well-formed document has 16 + 32
// + 3 + 32 = 83 bytes. The optional is read unchecked, so both arguments must be valid hex.
Bytes document_for(const std::string& seed_hex, const std::string& public_hex) {
    return *unhex("3051020101300506032b657004220420" + seed_hex + "812100" + public_hex);
}

Bytes read_all(const fs::path& p) { return to_bytes(read_text(p)); }

TEST(IdentityKey, Rfc8032VectorSignsAndVerifies) {
    Bytes doc = document_for(kSeed, kPublic);
    ASSERT_EQ(doc.size(), 83u);
    auto key = identity::parse(doc);
    ASSERT_TRUE(key.ok()) << key.error().to_string();
    EXPECT_EQ(identity::public_hex(*key), kPublic);
    EXPECT_EQ(key->document, doc);
    // Ed25519 draws no random number when signing, so the result can be compared with the
    // published one digit for digit.
    EXPECT_EQ(identity::sign_hex(*key, {}), kEmptySignature);
    EXPECT_TRUE(identity::verify_hex(kPublic, {}, kEmptySignature));
    // The same key in capitals: verify_hex reads hex of either case.
    EXPECT_TRUE(
        identity::verify_hex("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", {}, kEmptySignature));
}

TEST(IdentityKey, GeneratedDocumentHasTheFixedLayout) {
    auto key = identity::generate();
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key->document.size(), 83u);
    std::string doc_hex = hex(key->document);
    // Offsets count hex digits, two to a byte: the prefix fills 0 to 31, the seed 32 to 95, the
    // middle part 96 to 101, and the public key the rest.
    EXPECT_EQ(doc_hex.substr(0, 32), "3051020101300506032b657004220420");
    EXPECT_EQ(doc_hex.substr(96, 6), "812100");
    EXPECT_EQ(doc_hex.substr(102), identity::public_hex(*key));
    std::string sig = identity::sign_hex(*key, bytes_of("hello"));
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_EQ(sig, identity::sign_hex(*key, bytes_of("hello")));
    EXPECT_TRUE(identity::verify_hex(identity::public_hex(*key), bytes_of("hello"), sig));
    EXPECT_FALSE(identity::verify_hex(identity::public_hex(*key), bytes_of("hellO"), sig));
}

TEST(IdentityKey, ParseRefusesOtherDocuments) {
    std::string seed = kSeed, pub = kPublic;
    // Every document is valid hex, so the refusal has to come from parse and not from unhex. The
    // reason is part of the contract: it is compared both as an error value and as the text after
    // "key: ".
    struct Case {
        const char* what;
        std::string hex;
        const char* reason;
    } cases[] = {
        {"one byte", "30", "InvalidEncoding"},
        {"version 1 without the public key", "302e020100300506032b657004220420" + seed, "VersionNotSupported"},
        {"another algorithm", "3051020101300506032b657104220420" + seed + "812100" + pub, "WrongAlgorithm"},
        {"a public key of another seed", "3051020101300506032b657004220420" + seed + "812100" + std::string(64, '1'),
         "InconsistentComponents"},
        {"trailing bytes", "3051020101300506032b657004220420" + seed + "812100" + pub + "00", "InvalidEncoding"},
        {"a short seed", "3050020101300506032b657004210420" + seed.substr(2) + "812100" + pub, "InvalidEncoding"},
        // 82 00 80 is 81 80 written longer than DER allows.
        {"a length in a longer form",
         "3081d5020101300506032b657004220420" + seed + "a0820080" + std::string(256, '0') + "812100" + pub,
         "InvalidEncoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto doc = unhex(c.hex);
        ASSERT_TRUE(doc);
        auto key = identity::parse(*doc);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error(), NetError::key(c.reason));
        EXPECT_EQ(key.error().to_string(), std::string("key: ") + c.reason);
    }
}

TEST(IdentityKey, ParseTakesAttributesOfAnyLength) {
    // The 256 zero digits are 128 bytes of attributes. With them the outer length is 3 + 7 + 36 +
    // 131 + 35 = 212, or d4, which no longer fits the one-byte length form and so needs the 81 in
    // front.
    std::string hex = "3081d4020101300506032b657004220420" + std::string(kSeed) + "a08180" + std::string(256, '0') +
                      "812100" + kPublic;
    auto key = identity::parse(*unhex(hex));
    ASSERT_TRUE(key.ok()) << key.error().to_string();
    EXPECT_EQ(identity::public_hex(*key), kPublic);
}

TEST(IdentityKey, VerifyRefusesMalformedHexBeforeVerifying) {
    std::string sig = kEmptySignature;
    struct Case {
        std::string key, signature;
    } cases[] = {
        {std::string(kPublic).substr(1), sig},  // odd length
        {std::string(kPublic).substr(2), sig},  // 31 bytes
        {kPublic, sig.substr(2)},               // 63-byte signature
        {kPublic, sig + "00"},                  // 65-byte signature
        {std::string(64, 'z'), sig},            // not hex
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.signature);
        EXPECT_FALSE(identity::verify_hex(c.key, {}, c.signature));
    }
}

// A key of small order lets anyone sign: the neutral point as R and 0 as S pass for it whenever the hash of the
// message falls on a multiple of the key's order. No such key may prove anything.
TEST(IdentityKey, VerifyRefusesKeysOfSmallOrder) {
    // The first 32 bytes are R and the last 32 are S, 128 hex digits in all, so the length check
    // lets it through and the key itself has to be refused.
    const std::string forged = "01" + std::string(126, '0');
    const char* keys[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0100000000000000000000000000000000000000000000000000000000000000",  // the neutral point
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 0 again, above the prime
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 1 again, above the prime
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    };
    for (const char* key : keys) {
        Bytes negative = *unhex(key);  // the same y with the sign bit of x set
        // The encoding is little-endian, so the sign of x is the top bit of the last byte.
        negative[31] |= std::byte{0x80};
        for (const std::string& y : {std::string(key), hex(negative)}) {
            SCOPED_TRACE(y);
            // With an order of at most 8, about one message in eight would pass the bare equation.
            // Over 64 messages a verifier without the check would almost surely accept one.
            for (int i = 0; i < 64; ++i)
                EXPECT_FALSE(identity::verify_hex(y, to_bytes(std::to_string(i)), forged));
        }
    }
}

TEST(KeyFileStore, MakesTheKeyOnceAndReadsItBack) {
    TempDir dir;
    // Neither folder exists yet, so load_or_create has to make both.
    fs::path path = dir.path() / "nested" / "folder" / "tavo-server.key";
    auto first = identity::load_or_create(path);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(fs::file_size(path), 83u);
    // The lock file stays after the call, while the .new file has become the key file and must be
    // gone.
    EXPECT_TRUE(fs::exists(identity::path_with(path, ".lock")));
    EXPECT_FALSE(fs::exists(identity::path_with(path, ".new")));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = identity::load_or_create(path);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(identity::public_hex(*first), identity::public_hex(*second));
}

TEST(KeyFileStore, StaleNewFileIsReplaced) {
    TempDir dir;
    fs::path path = dir.path() / "k.key";
    // Stands for a write that was cut short. The leftover must neither block the next one nor end
    // up as the key.
    write_text(identity::path_with(path, ".new"), "half written");
    ASSERT_TRUE(identity::load_or_create(path).ok());
    EXPECT_FALSE(fs::exists(identity::path_with(path, ".new")));
    EXPECT_EQ(fs::file_size(path), 83u);
}

TEST(KeyFileStore, DamagedKeyFileIsLeftAsItIs) {
    TempDir dir;
    fs::path path = dir.path() / "k.key";
    // The second text has the right size of 83 bytes, so a look at the size alone would not catch
    // it.
    for (std::string damaged : {std::string("x"), std::string(83, '\0')}) {
        write_text(path, damaged);
        auto key = identity::load_or_create(path);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().kind, NetError::Kind::Key);
        EXPECT_EQ(read_all(path), to_bytes(damaged));
        // load_or_create never moves a damaged key out of the way or replaces it; that takes a
        // separate call to set_aside.
        EXPECT_FALSE(fs::exists(identity::path_with(path, ".old")));
        EXPECT_FALSE(fs::exists(identity::path_with(path, ".new")));
    }
}

TEST(KeyFileStore, UnreadableKeyFileNamesThePath) {
    TempDir dir;
    fs::path path = dir.path() / "k.key";
    fs::create_directory(path);  // a folder where the key should be
    auto key = identity::load_or_create(path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().kind, NetError::Kind::Io);
    // rfind from position 0 tests for a prefix. The system's own reason follows it and is left
    // open.
    EXPECT_EQ(key.error().text.rfind(path.string() + ": it is there but can't be read, and is left as it is: ", 0), 0u)
        << key.error().text;
}

// Runs f in a child process and reports whether it finished within the time:
// a read of a pipe or a device must not hang or exhaust memory.
template <class F>
bool finishes_within(std::chrono::milliseconds limit, F f) {
    pid_t child = ::fork();
    // The child leaves through _exit, so it never returns into the test runner or runs its exit
    // handlers a second time.
    if (child == 0) {
        f();
        ::_exit(0);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG the result is 0 as long as the child runs, so this polls every two milliseconds
    // until it ends or the deadline passes.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        ::usleep(2000);
    }
    // A crash or a nonzero exit status counts as a failure too, which lets f report a wrong result
    // with _exit(1).
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(KeyFileStore, KeyFilesAreOnlyPlainFilesOfTheirSize) {
    TempDir dir;
    fs::path real = dir.path() / "real.key";
    ASSERT_TRUE(identity::load_or_create(real).ok());
    fs::path link = dir.path() / "link.key";
    fs::create_symlink(real, link);
    fs::path pipe = dir.path() / "pipe.key";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::path large = dir.path() / "large.key";
    // One byte above the limit, the smallest size that has to be refused.
    write_text(large, std::string(identity::kMaxFileBytes + 1, '0'));

    struct Case {
        fs::path path;
        std::string why;
    } cases[] = {
        {link, "a link, not followed"},
        {pipe, "not a plain file"},
        {"/dev/zero", "not a plain file"},
        {large, "larger than 16 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // A failed EXPECT in the child would be lost with it, so the check is made by hand and
        // passed on as the exit status. Without a refusal, opening the pipe could wait for a
        // writer and reading /dev/zero would not end.
        bool refused = finishes_within(std::chrono::seconds(5), [&] {
            auto key = identity::load_or_create(c.path);
            bool right = !key.ok() && key.error().kind == NetError::Kind::Io &&
                         key.error().text == c.path.string() + ": it is there but can't be read, and is left as it is: " +
                                                 c.why;
            if (!right) ::_exit(1);
        });
        EXPECT_TRUE(refused);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    // The link is refused before the lock is taken, so no lock file appears beside it.
    EXPECT_FALSE(fs::exists(identity::path_with(link, ".lock")));
}

TEST(KeyFileStore, NoFileIsMadeThroughALinkAtTheLock) {
    TempDir dir;
    fs::path path = dir.path() / "k.key";
    fs::path elsewhere = dir.path() / "elsewhere";
    // The link points to a file that doesn't exist. Opening the lock through it would create that
    // file, which the check on elsewhere would show.
    fs::create_symlink(elsewhere, identity::path_with(path, ".lock"));
    auto key = identity::load_or_create(path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text, identity::path_with(path, ".lock").string() + ": a link, not followed");
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(path));
}

TEST(KeyFileStore, RacingProcessesEndWithOneKey) {
    TempDir dir;
    fs::path path = dir.path() / "race.key";
    constexpr int kProcesses = 6;
    // One pipe for each child, so that an answer can be told apart from the others and read in a
    // fixed order.
    int pipes[kProcesses][2];
    pid_t children[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_EQ(::pipe(pipes[i]), 0);
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            auto key = identity::load_or_create(path);
            std::string out = key ? identity::public_hex(*key) : "error: " + key.error().to_string();
            (void)!::write(pipes[i][1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(pipes[i][1]);
    }
    std::string first;
    for (int i = 0; i < kProcesses; ++i) {
        char buf[256];
        // Waits until this child writes or ends. The parent closes its write end before the next
        // fork, so no other process holds the pipe open and a child that dies silently gives end
        // of file, not a hang.
        ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
        ::close(pipes[i][0]);
        int status;
        ::waitpid(children[i], &status, 0);
        std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        // 64 digits are a public key; an error text has another length and is shown in the
        // message.
        ASSERT_EQ(got.size(), 64u) << got;
        if (i == 0) first = got;
        EXPECT_EQ(got, first);
    }
    EXPECT_FALSE(fs::exists(identity::path_with(path, ".new")));
}

TEST(KeyFileStore, SetAsideTakesTheFirstFreeName) {
    TempDir dir;
    fs::path path = dir.path() / "k.key";
    // A missing file counts as success, so callers need not check for it first.
    ASSERT_TRUE(identity::set_aside(path).ok());  // nothing to set aside
    write_text(identity::path_with(path, ".old"), "1");
    write_text(identity::path_with(path, ".old2"), "2");
    write_text(path, "3");
    // .old and .old2 are taken, so the file goes to .old3 and neither earlier one is overwritten.
    ASSERT_TRUE(identity::set_aside(path).ok());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_all(identity::path_with(path, ".old3")), to_bytes("3"));
    EXPECT_EQ(read_all(identity::path_with(path, ".old")), to_bytes("1"));
}

TEST(KeyFileStore, WriteAtomicReplacesWhole) {
    TempDir dir;
    fs::path path = dir.path() / "f";
    ASSERT_TRUE(identity::write_atomic(path, bytes_of("first version")).ok());
    // Shorter than the first text, so any remainder of the old content would show.
    ASSERT_TRUE(identity::write_atomic(path, bytes_of("2nd")).ok());
    EXPECT_EQ(read_all(path), to_bytes("2nd"));
    auto read = identity::read_file(path);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, to_bytes("2nd"));
    // A file that isn't there is a good result without a value, which keeps it apart from a file
    // that can't be read.
    auto missing = identity::read_file(dir.path() / "none");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    // Unlike load_or_create, write_atomic makes no folders. The error names f.new because the
    // content goes there first.
    auto failed = identity::write_atomic(dir.path() / "no-folder" / "f", bytes_of("x"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text.rfind((dir.path() / "no-folder" / "f.new").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace norv_net
