#pragma once

// The LAN answers: the responder on the first free LAN port, and every three
// seconds the listings' replies with the players of the moment.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "main/listings.hpp"
#include "run/service.hpp"
#include "server/handle.hpp"
#include "server/nearby_names.hpp"

namespace tavo::main {

// Binds the LAN port for a game server listening on `game` and starts the
// responder on `network`, where it runs for the rest of the program. When
// every LAN port is taken it says so and answers nothing.
std::shared_ptr<norv_net::server::NearbyNames> start_lan_responder(const asio::any_io_executor& network,
                                                                   const asio::ip::address& game);

// One reply per listing, made with its players now, for a server on `port`.
void refresh_lan_answers(norv_net::server::NearbyNames& names, const std::vector<Listing>& listings,
                         const norv_net::server::ServerHandle& handle, std::uint16_t port);

class LanAnswers final : public Service {
public:
    LanAnswers(std::shared_ptr<norv_net::server::NearbyNames> names, std::vector<Listing> listings,
               const norv_net::server::ServerHandle& handle, std::uint16_t port)
        : names_(std::move(names)), listings_(std::move(listings)), handle_(handle), port_(port) {}

    bool takes(Arm arm) const override { return arm == Arm::tick_3s; }
    bool fired(Arm) override {
        refresh_lan_answers(*names_, listings_, handle_, port_);
        return false;
    }

private:
    std::shared_ptr<norv_net::server::NearbyNames> names_;
    std::vector<Listing> listings_;
    const norv_net::server::ServerHandle& handle_;
    std::uint16_t port_;
};

}  // namespace tavo::main
