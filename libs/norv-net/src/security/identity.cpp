/*
 * Makes, reads and stores an Ed25519 key as a DER document, and signs and verifies messages with
 * hex results. load_or_create() ties it together: it reads the file, and only when there is none
 * takes the lock, looks again, generates a key and writes it. Key documents pass through parse()
 * whether they come from disk or from generate(), so both meet the same checks. The lock guards
 * only the making of a key; plain reads take none, and read_tls_key() instead notices a change by
 * reading the key twice.
 */
#include "security/identity.hpp"

#include <fcntl.h>
#include <nettle/eddsa.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/hex.hpp"

namespace norv_net::identity {

namespace fs = std::filesystem;

namespace {

// The document a key made here has, up to the seed and the public key.
constexpr std::uint8_t kPrefix[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kPublicTag[] = {0x81, 0x21, 0x00};
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};

// A minimal DER reader: enough for a OneAsymmetricKey.
struct Der {
    // What is still unread, as a view into the caller's bytes, which must outlive the reader.
    // Empty after the last expected element means nothing trails it.
    ByteView rest;

    struct Tlv {
        unsigned tag;
        ByteView value;
    };

    // Takes one element off the front. On failure rest is left unchanged, and nothing tells a
    // truncated element from a badly written one.
    std::optional<Tlv> next() {
        if (rest.size() < 2) return std::nullopt;
        unsigned tag = std::to_integer<unsigned>(rest[0]);
        std::size_t len = std::to_integer<std::size_t>(rest[1]);
        std::size_t head = 2;
        // With the top bit set, the low seven bits count the length bytes that follow: 82 01 00
        // means 256 with a head of 4. Two bytes at most are read, so a length stays within 65535.
        // 81 7f is refused, as 127 fits the short form.
        if (len & 0x80) {
            std::size_t count = len & 0x7f;
            if (count == 0 || count > 2 || rest.size() < 2 + count) return std::nullopt;
            // DER writes a length in the fewest bytes: no leading zero, and the long form only from 0x80 up.
            if (rest[2] == std::byte{0}) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < count; ++i)
                len = len * 256 + std::to_integer<std::size_t>(rest[2 + i]);
            if (len < 0x80) return std::nullopt;
            head += count;
        }
        // Written as a subtraction because the checks above guarantee at least head bytes, so it
        // can't wrap.
        if (rest.size() - head < len) return std::nullopt;
        Tlv tlv{tag, rest.subspan(head, len)};
        rest = rest.subspan(head + len);
        return tlv;
    }
};

bool equal(ByteView a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

NetError io_error(const fs::path& path, int err) { return NetError::io(path.string() + ": " + os_error(err)); }

// The y coordinates, in each encoding below 2^255, of the points of small order. A signature made without any
// secret passes for such a key, so it proves nothing; no key made from a seed is one of them.
constexpr const char* kSmallOrderY[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
};

bool small_order(const Bytes& key) {
    // The key must not be empty; verify_hex() checks its length first. Clearing the sign bit lets
    // one table entry catch both keys that share a y.
    Bytes y = key;
    y.back() &= std::byte{0x7f};  // the top bit is the sign of x
    return std::ranges::any_of(kSmallOrderY, [&](const char* small) { return *unhex(small) == y; });
}

}  // namespace

NetResult<IdentityKey> parse(ByteView document) {
    auto invalid = [] { return Err{NetError::key("InvalidEncoding")}; };
    Der outer{document};
    auto seq = outer.next();
    if (!seq || seq->tag != 0x30 || !outer.rest.empty()) return invalid();

    Der body{seq->value};
    auto version = body.next();
    if (!version || version->tag != 0x02 || version->value.size() != 1) return invalid();
    auto algorithm = body.next();
    if (!algorithm || algorithm->tag != 0x30) return invalid();
    Der alg{algorithm->value};
    auto oid = alg.next();
    if (!oid || oid->tag != 0x06 || !alg.rest.empty()) return invalid();
    // The algorithm is judged before the version, so a key of another kind is reported as
    // WrongAlgorithm whatever its version says.
    if (!equal(oid->value, kEd25519Oid)) return Err{NetError::key("WrongAlgorithm")};
    if (std::to_integer<int>(version->value[0]) != 1) return Err{NetError::key("VersionNotSupported")};

    auto private_key = body.next();
    if (!private_key || private_key->tag != 0x04) return invalid();
    // The seed is an octet string wrapped in another one, so it takes a reader of its own.
    Der inner{private_key->value};
    auto seed = inner.next();
    if (!seed || seed->tag != 0x04 || seed->value.size() != 32 || !inner.rest.empty()) return invalid();

    auto field = body.next();
    if (field && field->tag == 0xa0) field = body.next();  // attributes are allowed and ignored
    if (!field || field->tag != 0x81 || !body.rest.empty()) return invalid();
    // A bit string starts with its count of unused bits, which must be 0 here; the 32 key bytes
    // follow.
    if (field->value.size() != 33 || field->value[0] != std::byte{0}) return invalid();

    IdentityKey key;
    key.document.assign(document.begin(), document.end());
    std::memcpy(key.seed.data(), seed->value.data(), 32);
    std::array<std::byte, 32> derived;
    // The stored public key must be the one the seed gives. sign_hex() passes both to the signer,
    // so a mismatched pair must not get past this point.
    ed25519_sha512_public_key(u8_out(derived), u8(key.seed));
    if (!equal(field->value.subspan(1), std::span(u8(derived), 32))) {
        return Err{NetError::key("InconsistentComponents")};
    }
    key.public_key = derived;
    return key;
}

NetResult<IdentityKey> generate() {
    std::array<std::byte, 32> seed;
    // A short count is a failure too, or part of the seed would be left unfilled.
    if (getrandom(seed.data(), seed.size(), 0) != static_cast<ssize_t>(seed.size())) {
        return Err{NetError::key("could not make a key")};
    }
    std::array<std::byte, 32> pub;
    ed25519_sha512_public_key(u8_out(pub), u8(seed));

    Bytes doc;
    // 16 bytes of prefix, 32 of seed, 3 of tag and 32 of public key.
    doc.reserve(83);
    auto append = [&doc](const auto* data, std::size_t n) {
        auto p = reinterpret_cast<const std::byte*>(data);
        doc.insert(doc.end(), p, p + n);
    };
    append(kPrefix, sizeof kPrefix);
    append(seed.data(), seed.size());
    append(kPublicTag, sizeof kPublicTag);
    append(pub.data(), pub.size());
    // Reading the document back fills in the key and proves that a later load will accept it.
    auto key = parse(doc);
    if (!key) return Err{NetError::key("could not make a key")};
    return key;
}

std::string public_hex(const IdentityKey& key) { return hex(key.public_key); }

std::string sign_hex(const IdentityKey& key, ByteView message) {
    std::array<std::byte, ED25519_SIGNATURE_SIZE> signature;
    ed25519_sha512_sign(u8(key.public_key), u8(key.seed), message.size(), u8(message), u8_out(signature));
    return hex(signature);
}

bool verify_hex(std::string_view key_hex, ByteView message, std::string_view signature_hex) {
    // Malformed hex, a wrong length and a wrong signature all give the same false; the caller gets
    // no reason.
    auto key = unhex(key_hex);
    auto signature = unhex(signature_hex);
    // The verifier reads fixed lengths: never hand it anything shorter.
    if (!key || !signature || key->size() != ED25519_KEY_SIZE || signature->size() != ED25519_SIGNATURE_SIZE) {
        return false;
    }
    if (small_order(*key)) return false;
    return ed25519_sha512_verify(u8(*key), message.size(), u8(message), u8(*signature)) == 1;
}

fs::path path_with(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    // Appends to the name itself, so "id.key" becomes "id.key.lock"; the / operator would make a
    // child path.
    out += std::string(suffix);
    return out;
}

NetResult<FileLock> lock_file(const fs::path& path) {
    fs::path lock_path = path_with(path, ".lock");
    // A link planted at the lock's name must not make us create or lock a file elsewhere.
    auto opened = files::open_plain(lock_path, O_WRONLY | O_CREAT, 0600);
    if (!opened) return Err{NetError::io(lock_path.string() + ": " + opened.error().text())};
    // The lock belongs to this open descriptor, so the caller must keep the returned FileLock for
    // as long as the work needs it.
    files::Fd fd = std::move(*opened);
    int rc;
    do {
        // Waits until the holder lets go; a signal that interrupts the wait only starts it again.
        rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept at once, as building the message could change errno.
        int err = errno;
        return Err{NetError::io(lock_path.string() +
                                ": no new key is made, as files here can't be locked (keep it on another disk, or "
                                "copy a key there): " +
                                os_error(err))};
    }
    return FileLock(std::move(fd));
}

// Three outcomes: the bytes, an empty optional when no file is there, and an error for anything
// else. load_or_create() makes a key only on the second, so a file that can't be read is not
// replaced.
NetResult<std::optional<Bytes>> read_file(const fs::path& path) {
    auto data = files::read(path, kMaxFileBytes);
    if (data) return std::optional<Bytes>(std::move(data).value());
    if (data.error().missing()) return std::optional<Bytes>();
    return Err{NetError::io(path.string() +
                            ": it is there but can't be read, and is left as it is: " + data.error().text())};
}

NetResult<void> write_atomic(const fs::path& path, ByteView bytes) {
    // Private keys go through here: no one else may read them, whatever mode an older file had.
    auto written = files::replace(path, bytes, files::Mode::exactly(0600));
    if (!written) return Err{io_error(written.error().where, written.error().code)};
    return {};
}

NetResult<void> set_aside(const fs::path& path) {
    fs::path candidate = path_with(path, ".old");
    // Tries ".old", then ".old2", ".old3" and so on until a name is free, so earlier copies are
    // kept. lstat() also sees a dangling link as a taken name.
    for (unsigned n = 2;; ++n) {
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno == ENOENT) break;
            return Err{io_error(candidate, errno)};
        }
        candidate = path_with(path, ".old" + std::to_string(n));
    }
    if (::rename(path.c_str(), candidate.c_str()) != 0) {
        // A file that is already gone needs no setting aside, so this counts as success.
        if (errno == ENOENT) return {};
        return Err{io_error(path, errno)};
    }
    return {};
}

NetResult<std::optional<tls::CertifiedKey>> read_tls_key(const fs::path& key_path, const fs::path& cert_path) {
    using Pair = std::optional<tls::CertifiedKey>;
    auto key = read_file(key_path);
    if (!key) return Err{std::move(key).error()};
    auto cert = read_file(cert_path);
    if (!cert) return Err{std::move(cert).error()};
    // The two files can't be read in one step. If the key was replaced or removed while the
    // certificate was read, the two reads differ and the pair is dropped rather than mixed.
    auto key_again = read_file(key_path);
    if (!key_again) return Err{std::move(key_again).error()};
    if (!*key || !*cert || *key != *key_again) return Pair();
    return Pair(tls::CertifiedKey{std::move(**cert), std::move(**key)});
}

NetResult<IdentityKey> load_or_create(const fs::path& path) {
    auto found = read_file(path);
    if (!found) return Err{std::move(found).error()};
    // A file that doesn't parse is an error and does not lead to a new key, which would change the
    // identity.
    if (*found) return parse(**found);

    // Comes before the lock, whose file lies in the same folder. A bare file name has no parent,
    // and nothing is created for it.
    fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Err{io_error(folder, ec.value())};
    }
    auto lock = lock_file(path);
    if (!lock) return Err{std::move(lock).error()};

    // Another process may have made the key while we waited for the lock.
    auto again = read_file(path);
    if (!again) return Err{std::move(again).error()};
    if (*again) return parse(**again);

    auto key = generate();
    if (!key) return key;
    // The lock is held until the function returns, so a waiting process finds the finished file on
    // its second read.
    if (auto written = write_atomic(path, key->document); !written) return Err{std::move(written).error()};
    return key;
}

}  // namespace norv_net::identity
