#pragma once

// The list site's calls: the heartbeat and the gone notice posted to
// "{site}/api/heartbeat", the list got from "{site}/api/servers". Each call
// blocks for up to 10 s on a client of its own, so it runs off the run loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/listing.hpp"
#include "security/identity.hpp"

namespace tavo::site {

struct Site {
    std::string base;     // as the settings give it
    std::string ca_file;  // the authorities to trust; empty: the system's
};

// Why no call can go to the site: none is set (a build names no public list
// of its own), or it is no http or https address. None: it can be asked.
std::optional<norv_net::NetError> unusable(const Site& site);

// "{base}/api/{what}", with every "/" at the end of the base taken away first.
std::string request_address(std::string_view base, std::string_view what);

// The site's reply text on a status of 200 to 299 (empty when its body can't be read).
norv_net::NetResult<std::string> send_heartbeat(const Site& site, const norv_net::IdentityKey& key,
                                                const norv_net::proto::ListingInfo& info,
                                                const norv_net::Clock& clock = norv_net::steady_clock());
// Any status counts as sent.
norv_net::NetResult<void> send_gone(const Site& site, const norv_net::IdentityKey& key,
                                    const norv_net::Clock& clock = norv_net::steady_clock());
norv_net::NetResult<norv_net::proto::ServerList> fetch_servers(const Site& site);

// fetch_servers on a thread of its own; the awaiting task resumes on its own executor.
asio::awaitable<norv_net::NetResult<norv_net::proto::ServerList>> list_fetch_job(Site site);

}  // namespace tavo::site
