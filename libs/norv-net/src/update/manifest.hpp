#pragma once

// A release's signed manifest: `update.json`, signed with the release key in
// `update.sig`, names the build and the SHA-256 of each system's program.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norv_net::update {

inline constexpr std::size_t kManifestLimit = 4096;
inline constexpr std::size_t kSignatureLimit = 4096;
inline constexpr std::size_t kProgramLimit = 134217728;

struct Manifest {
    std::uint32_t build = 0;
    std::string sha256;  // read, not used
    bool operator==(const Manifest&) const = default;
};

// The signed manifest kept with a staged build, both texts exactly as downloaded.
struct ServerProof {
    std::string manifest;   // the bytes of update.json
    std::string signature;  // the text of update.sig
    bool operator==(const ServerProof&) const = default;
};

// Keys neither reader knows are ignored; a key it knows given twice is refused.
Result<Manifest> read_manifest(std::string_view json);
// "servers": program file name to its SHA-256; absent is empty, and a name
// given twice keeps its last value.
Result<std::map<std::string, std::string>> read_servers(std::string_view json);

// The manifest when the signature over its exact bytes holds with `key` and
// its build is newer than `current`; none when it holds but is not newer.
Result<std::optional<Manifest>> check_signed(std::string_view manifest, std::string_view signature,
                                             std::string_view key, std::uint32_t current);

// The release's build when the proof holds, is newer than `current` and lists
// `name` with the SHA-256 of the file at `file`.
Result<std::uint32_t> verify_manifest(const ServerProof& proof, std::string_view key, std::uint32_t current,
                                      std::string_view name, const std::filesystem::path& file);

}  // namespace norv_net::update
