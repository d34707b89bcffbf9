#pragma once

// Fetching a newer signed release: `update.json`, `update.sig` and the
// program file under the release base, each checked before the next is asked for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"

namespace norv_net::update {

// The release base from the environment variable's value (none when it is not
// set or not UTF-8) or else the built-in one; none means updates are off: the
// value "off" in any case with blanks around it, or no base at all.
std::optional<std::string> release_base(std::optional<std::string_view> variable, std::string_view built_in);

struct ReleaseDownload {
    std::string program;
    std::string sha256;  // as listed, in lower case
    ServerProof proof;
    std::uint32_t build = 0;
};

// The release is not newer than the running build.
struct Latest {};

struct DownloadSettings {
    // The built-in base: only with it is update.json asked for with a
    // "release_check" query and the base pinned to the release it led to.
    std::string default_base;
    HttpSettings http;
    // Its wall time names the 20-second slot of the release check.
    const Clock* clock = &steady_clock();
    // A signed release that must not be fetched (a build that failed to start
    // here): the reason when it is one, checked before the program is.
    std::function<std::optional<std::string>(std::uint32_t build, std::string_view sha256)> refuse;
};

std::variant<Latest, ReleaseDownload, std::string> download(const DownloadSettings& settings, std::string_view base,
                                                            std::string_view key, std::uint32_t current,
                                                            std::string_view name);

// One GET of "{base}/{name}" with its body limited.
Result<std::string> fetch(HttpClient& client, std::string_view base, std::string_view name, std::size_t limit);
std::string status_error(std::string_view name, const Response& response);
// The base of the exact release that the default base's redirects led to.
std::optional<std::string> pinned_base(std::string_view default_base, const std::vector<std::string>& addresses);

}  // namespace norv_net::update
