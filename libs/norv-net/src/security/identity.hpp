#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "security/certified_key.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace norv_net {

// An Ed25519 identity: the PKCS#8 v2 document as it is on disk, and the pair in it.
struct IdentityKey {
    Bytes document;
    std::array<std::byte, 32> seed{};
    std::array<std::byte, 32> public_key{};

    bool operator==(const IdentityKey&) const = default;
};

namespace identity {

// Holds the exclusive lock of a ".lock" file until destroyed.
class FileLock {
public:
    explicit FileLock(files::Fd fd) : fd_(std::move(fd)) {}

private:
    files::Fd fd_;
};

// The key files and the certificate files are small: anything larger is not one.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024;

NetResult<IdentityKey> load_or_create(const std::filesystem::path& path);
NetResult<IdentityKey> parse(ByteView document);
NetResult<IdentityKey> generate();

std::string public_hex(const IdentityKey& key);
std::string sign_hex(const IdentityKey& key, ByteView message);
// Pure Ed25519 with a hex key and a hex signature; any malformed input is false.
bool verify_hex(std::string_view key_hex, ByteView message, std::string_view signature_hex);

// The key-file store, shared with the TLS identity files.
std::filesystem::path path_with(const std::filesystem::path& path, std::string_view suffix);
NetResult<FileLock> lock_file(const std::filesystem::path& path);
NetResult<std::optional<Bytes>> read_file(const std::filesystem::path& path);
NetResult<void> write_atomic(const std::filesystem::path& path, ByteView bytes);
NetResult<void> set_aside(const std::filesystem::path& path);

// The TLS pair when both files are there and the key did not change while read (another process writing it).
NetResult<std::optional<tls::CertifiedKey>> read_tls_key(const std::filesystem::path& key_path,
                                                         const std::filesystem::path& cert_path);

}  // namespace identity
}  // namespace norv_net
