#pragma once

// The server list's share of the run loop: while everyone may join, a signed
// heartbeat for each listing every thirty seconds, on a thread of its own so
// that the console, the countdown and the stop never wait for the site; a
// line when a listing's outcome reads differently from the last one printed;
// and the gone notices when the server stops or stops being listed. A site
// that can't be asked is said once, and nothing is sent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_sink.hpp"
#include "config/record.hpp"
#include "main/listings.hpp"
#include "run/service.hpp"
#include "server/handle.hpp"
#include "site/client.hpp"

namespace tavo::main {

// The address a heartbeat's answer names the server by ("join"), when it is
// one fit for a log line and a dial: printable, at most 255 bytes, host:port.
std::optional<std::string> listed_join(std::string_view answer);

class Heartbeats final : public Service {
public:
    // `listings`, `handle` and `restart_planned` are the run loop's and must
    // outlive the service; they are read on the run loop only.
    Heartbeats(site::Site site, const std::vector<Listing>& listings, const norv_net::server::ServerHandle& handle,
               std::optional<Who> who, std::function<bool()> restart_planned, norv_net::LogSink log);
    ~Heartbeats() override;
    Heartbeats(const Heartbeats&) = delete;
    Heartbeats& operator=(const Heartbeats&) = delete;

    bool takes(Arm arm) const override {
        return arm == Arm::tick_30s && who_ == Who::everyone && !unusable_ && (!mapping_.settled || mapping_.settled());
    }
    // Starts a pass, unless the last one is still sending.
    bool fired(Arm arm) override;
    bool listed_publicly() override { return who_ == Who::everyone; }
    asio::awaitable<void> send_gone_all() override;

    // A who choice from the console. Leaving everyone, the list hears that the
    // listings are gone before this returns; every listing's next line is printed.
    void who_chosen(Who who);
    // Returns once no pass runs.
    void wait();
    // The address the list last gave for the server.
    std::optional<std::string> listed_address() const;

    // What the heartbeats take of the router's mapping: none goes before it
    // has answered (`settled`), and its external port is the one listed.
    struct Mapping {
        std::function<bool()> settled;
        std::function<std::optional<std::uint16_t>()> port;
    };
    void follow_mapping(Mapping mapping) { mapping_ = std::move(mapping); }

private:
    struct Sending {
        std::shared_ptr<const ListingData> data;
        norv_net::proto::ListingInfo fields;
    };
    void pass(const std::vector<Sending>& sends);
    void note(std::size_t index, std::string line);
    void tell_gone();
    // While everyone may join and the site can't be asked, says so.
    void note_unusable();

    const site::Site site_;
    const std::optional<std::string> unusable_;  // the line saying why no heartbeat goes
    const std::vector<Listing>& listings_;
    const norv_net::server::ServerHandle& handle_;
    std::optional<Who> who_;
    std::function<bool()> restart_planned_;
    const norv_net::LogSink log_;
    Mapping mapping_;

    mutable std::mutex mutex_;  // the pass's thread and the run loop share what follows
    std::vector<std::optional<std::string>> last_lines_;
    std::optional<std::string> listed_;

    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace tavo::main
