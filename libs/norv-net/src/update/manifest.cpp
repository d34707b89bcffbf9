/*
 * Decides whether a downloaded update may be used, from its signed manifest and the program file.
 * `check_signed` tests the signature over the raw text before any of it is parsed, then compares
 * builds. `verify_manifest` starts with that check, takes the file's expected hash from the same
 * text through `read_servers`, and hashes the file last. Nothing is kept between calls, and each
 * failure comes back as an error text.
 */
#include "update/manifest.hpp"

#include <algorithm>
#include <cctype>

#include "base/files.hpp"
#include "security/identity.hpp"
#include "proto/json_read.hpp"
#include "base/text.hpp"
#include "security/sha256.hpp"

namespace norv_net::update {

using proto::JsonValue;

namespace {

Result<JsonValue::Object> read_object(std::string_view json) {
    auto value = proto::read_json(json);
    if (!value) return Err{value.error()};
    auto* object = std::get_if<JsonValue::Object>(&value->value);
    if (!object) return Err{std::string("the manifest is not a JSON object")};
    return std::move(*object);
}

// The one value of a known key; a second one is refused.
Result<const JsonValue*> only(const JsonValue::Object& object, std::string_view key) {
    // Null means the key is absent, which is no error here; the caller decides. The scan goes on
    // after a match to find a duplicate. The pointer leads into `object`, which must outlive it.
    const JsonValue* found = nullptr;
    for (const auto& [name, value] : object) {
        if (name != key) continue;
        if (found) return Err{"duplicate field `" + std::string(key) + "`"};
        found = &value;
    }
    return found;
}

// True for an empty text too, so the length needs a check of its own.
bool hex_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

Result<Manifest> read_manifest(std::string_view json) {
    auto object = read_object(json);
    if (!object) return Err{object.error()};
    auto build = only(*object, "build");
    if (!build) return Err{build.error()};
    auto sha256 = only(*object, "sha256");
    if (!sha256) return Err{sha256.error()};
    if (!*build) return Err{std::string("missing field `build`")};
    if (!*sha256) return Err{std::string("missing field `sha256`")};
    const auto* number = std::get_if<std::uint64_t>(&(*build)->value);
    // 4294967295 is the highest build accepted; the check makes the narrowing cast below lossless.
    if (!number || *number > UINT32_MAX) return Err{std::string("`build` is not an unsigned 32-bit number")};
    const auto* hash = std::get_if<std::string>(&(*sha256)->value);
    if (!hash) return Err{std::string("`sha256` is not a string")};
    return Manifest{static_cast<std::uint32_t>(*number), *hash};
}

Result<std::map<std::string, std::string>> read_servers(std::string_view json) {
    auto object = read_object(json);
    if (!object) return Err{object.error()};
    auto servers = only(*object, "servers");
    if (!servers) return Err{servers.error()};
    std::map<std::string, std::string> table;
    if (!*servers) return table;
    const auto* entries = std::get_if<JsonValue::Object>(&(*servers)->value);
    if (!entries) return Err{std::string("`servers` is not an object")};
    for (const auto& [name, value] : *entries) {
        const auto* hash = std::get_if<std::string>(&value.value);
        if (!hash) return Err{"`servers`.`" + text::outside(name, 80) + "` is not a string"};
        table[name] = *hash;
    }
    return table;
}

Result<std::optional<Manifest>> check_signed(std::string_view manifest, std::string_view signature,
                                             std::string_view key, std::uint32_t current) {
    // White space around the signature, such as a final line break, is ignored; the manifest's
    // bytes must be exactly those signed.
    if (!identity::verify_hex(key, bytes_of(manifest), text::trim_white_space(signature)))
        return Err{std::string("the update is not signed with the release key")};
    auto read = read_manifest(manifest);
    if (!read) return Err{"the update's manifest: " + read.error()};
    // With `current` 7, a manifest for build 7 or 6 gives none and one for 8 is returned. None is
    // not an error, so callers must test both the Result and the optional.
    if (read->build <= current) return std::optional<Manifest>();
    return std::optional<Manifest>(std::move(*read));
}

Result<std::uint32_t> verify_manifest(const ServerProof& proof, std::string_view key, std::uint32_t current,
                                      std::string_view name, const std::filesystem::path& file) {
    auto signed_manifest = check_signed(proof.manifest, proof.signature, key, current);
    if (!signed_manifest) return Err{signed_manifest.error()};
    if (!*signed_manifest) return Err{std::string("not a newer signed build")};
    const std::uint32_t build = (*signed_manifest)->build;
    auto servers = read_servers(proof.manifest);
    if (!servers) return Err{servers.error()};
    auto listed = servers->find(std::string(name));
    // A listed hash that is not 64 hex digits is treated like a missing one, before the file is
    // read.
    if (listed == servers->end() || listed->second.size() != 64 || !hex_digits(listed->second))
        return Err{"build " + std::to_string(build) + " has no " + std::string(name) + " signed hash"};
    // The comparison below is exact, so differences of letter case are removed first.
    const std::string want = text::lower_ascii(listed->second);
    auto bytes = files::read(file, kProgramLimit, files::Links::Follow);
    // A file over `kProgramLimit` (128 MiB) is not a read error here: it falls through to the next
    // line and is reported as not matching.
    if (!bytes && bytes.error().kind != files::FileError::Kind::TooLarge) return Err{bytes.error().text()};
    if (!bytes || sha256_hex(*bytes) != want) return Err{std::string(name) + " does not match its signed hash"};
    return build;
}

}  // namespace norv_net::update
