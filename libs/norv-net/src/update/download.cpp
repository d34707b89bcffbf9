/*
 * Gets the manifest, its signature and the program in that order through one HttpClient, and
 * returns on the first failure with its text. The plain read of the manifest only decides whether
 * asking for the signature is worthwhile; the build number handed out comes from the signed check.
 * One manifest string serves the parsing, the signature check, the program's digest and the
 * returned proof, so it has to stay unchanged until it is moved out at the end.
 */
#include "update/download.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "security/sha256.hpp"

namespace norv_net::update {

namespace {

constexpr std::string_view kLatest = "latest/download";

// An https address cut at its authority and path; none for any other.
struct Address {
    // Both views point into the caller's string, which has to outlive the Address.
    std::string_view authority;
    std::string_view path;
    bool query = false;
};

std::optional<Address> https_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    // The fragment is cut first, since a '?' behind the '#' belongs to it and must not count as a
    // query.
    std::size_t fragment = url.find('#');
    url = url.substr(0, fragment);
    Address address;
    std::size_t query = url.find('?');
    address.query = query != std::string_view::npos;
    url = url.substr(0, query);
    std::size_t slash = url.find('/');
    address.authority = url.substr(0, slash);
    address.path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    return address;
}

// Without a slash, and with "." and ".." ruled out, the tag stays a single path segment when
// pinned_base builds an address from it.
bool good_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 80 || tag == "." || tag == "..") return false;
    return std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

std::string address_of(std::string_view base, std::string_view name) {
    return std::string(base) + "/" + std::string(name);
}

}  // namespace

std::optional<std::string> release_base(std::optional<std::string_view> variable, std::string_view built_in) {
    std::string_view value = variable && text::is_utf8(*variable) ? *variable : built_in;
    if (text::lower_ascii(text::trim_white_space(value)) == "off") return std::nullopt;
    // address_of puts its own slash between base and name. A value of slashes alone ends up empty
    // and turns updates off, without falling back to the built-in base.
    while (value.ends_with('/'))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::string status_error(std::string_view name, const Response& response) {
    return std::string(name) + ": HTTP " + std::to_string(response.status);
}

Result<std::string> fetch(HttpClient& client, std::string_view base, std::string_view name, std::size_t limit) {
    auto response = client.get(address_of(base, name), {}, limit);
    if (!response) return Err{std::string(name) + ": " + response.error()};
    if (response->status != 200) return Err{status_error(name, *response)};
    if (response->body_error) return Err{std::string(name) + ": " + *response->body_error};
    return std::move(response->body);
}

// With the base path "/r/latest/download", release_path is "/r/download/". A visited path
// "/r/download/v5/update.json" leaves "v5/update.json", and cutting the 12 characters of file
// gives the tag "v5", so the result ends in "/r/download/v5". The first address that fits wins;
// those on another authority are passed over.
std::optional<std::string> pinned_base(std::string_view default_base, const std::vector<std::string>& addresses) {
    auto base = https_address(default_base);
    if (!base || base->query || !base->path.ends_with(kLatest)) return std::nullopt;
    // The path of one release: "latest/download" becomes "download/{tag}".
    const std::string release_path = std::string(base->path.substr(0, base->path.size() - kLatest.size())) + "download/";
    constexpr std::string_view file = "/update.json";
    for (const auto& url : addresses) {
        auto address = https_address(url);
        if (!address || address->query || address->authority != base->authority) continue;
        if (!address->path.starts_with(release_path) || !address->path.ends_with(file)) continue;
        std::string_view tag = address->path.substr(release_path.size());
        // The two tests above can share one slash: "/r/download/update.json" passes both but
        // leaves only the 11 characters "update.json", and removing 12 from that would be
        // undefined.
        if (tag.size() < file.size()) continue;
        tag.remove_suffix(file.size());
        if (!good_tag(tag)) continue;
        return "https://" + std::string(base->authority) + release_path + std::string(tag);
    }
    return std::nullopt;
}

std::variant<Latest, ReleaseDownload, std::string> download(const DownloadSettings& settings, std::string_view base,
                                                            std::string_view key, std::uint32_t current,
                                                            std::string_view name) {
    HttpClient client(settings.http);
    const bool default_base = base == settings.default_base;
    std::string address = address_of(base, "update.json");
    // The division is whole: seconds 1000 to 1019 all give 50, and 1020 gives 51.
    if (default_base) {
        // A new address every 20 seconds, so no cache in between answers with an old release.
        address += "?release_check=" + std::to_string(settings.clock->unix_seconds() / 20);
    }
    std::vector<std::string> visited;
    auto response = client.get(address, {"Cache-Control: no-cache"}, kManifestLimit, &visited);
    if (!response) return "update.json: " + response.error();
    if (response->status != 200) return status_error("update.json", *response);
    // The later files come from the release update.json came from, even when a newer one is published meanwhile.
    std::string from(base);
    // If no visited address fits, the signature and program are asked for under the given base.
    if (default_base && visited.size() > 1) {
        if (auto pinned = pinned_base(settings.default_base, visited)) from = std::move(*pinned);
    }
    if (response->body_error) return std::move(*response->body_error);
    std::string manifest = std::move(response->body);
    auto read = read_manifest(manifest);
    if (!read) return "update manifest: " + read.error();
    // An equal build counts as the latest too. This number is not yet covered by the signature, so
    // it can only end the update early.
    if (read->build <= current) return Latest{};

    auto signature = fetch(client, from, "update.sig", kSignatureLimit);
    if (!signature) return signature.error();
    if (!text::is_utf8(*signature)) return std::string("invalid signature encoding");
    // The outcome has two levels: an error, or success holding no manifest. The plain read already
    // found a newer build, so the second is reported as an error and not as Latest.
    auto signed_manifest = check_signed(manifest, *signature, key, current);
    if (!signed_manifest) return signed_manifest.error();
    if (!*signed_manifest) return std::string("not a newer signed build");
    const std::uint32_t build = (*signed_manifest)->build;

    // An unreadable list is treated as an empty one, so it ends in the same message as a missing
    // name.
    auto servers = read_servers(manifest);
    if (!servers) servers = std::map<std::string, std::string>();
    auto listed = servers->find(std::string(name));
    if (listed == servers->end())
        return "build " + std::to_string(build) + " has no signed " + std::string(name) + " for this system";
    // Lowered once, so that refuse, the digest comparison and the result all see the same text.
    std::string sha256 = text::lower_ascii(listed->second);
    if (settings.refuse) {
        if (auto refused = settings.refuse(build, sha256)) return std::move(*refused);
    }

    auto program = fetch(client, from, name, kProgramLimit);
    if (!program) return program.error();
    // The program has no signature of its own; this digest from the signed manifest is what ties
    // it to the release.
    if (sha256_hex(bytes_of(*program)) != sha256)
        return "the downloaded " + std::string(name) + " is not the one the release lists";
    return ReleaseDownload{std::move(*program), std::move(sha256),
                           ServerProof{std::move(manifest), std::move(*signature)}, build};
}

}  // namespace norv_net::update
