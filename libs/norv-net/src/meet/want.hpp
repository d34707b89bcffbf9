#pragma once

// A game's join by join code through the introducer: ask where the server is, knock toward it and wait briefly
// for its knock, then connect to it with its certificate's fingerprint pinned.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "meet/config.hpp"
#include "meet/connect.hpp"
#include "net/socket.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"

namespace norv_net::meet {

struct WantParts {
    std::shared_ptr<socket::Shared> socket;  // the game's socket, under its endpoint
    quic::Endpoint* endpoint = nullptr;
    MeetConfig config;
    ListFetch fetch_list;
    const Clock* clock = &steady_clock();  // the wait for the answer
};

// The connection to the host; nothing without a join code or when the host did not answer within 8 s; or the
// failure: "our own internet address could not be learnt", "the introducer didn't answer", "that server isn't
// running, or isn't open to others", "the introducer said {}", "the introducer named another server", the
// introducer connection's and the transport's texts. A knock it started runs on when it is dropped.
asio::awaitable<NetResult<std::optional<quic::Connection>>> want(const std::optional<std::string>& join_code,
                                                                 WantParts parts);

}  // namespace norv_net::meet
