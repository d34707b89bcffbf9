/*
 * Answers games that look for servers on the home network: a spawned responder shares one
 * NearbyNames with the caller, who renews its replies through refresh_lan_answers.
 */
#include "run/lan_answers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "log.hpp"
#include "nearby/reply.hpp"
#include "nearby/responder.hpp"
#include "security/identity.hpp"

namespace tavo::main {

namespace server = norv_net::server;

std::shared_ptr<server::NearbyNames> start_lan_responder(const asio::any_io_executor& network,
                                                         const asio::ip::address& game) {
    auto names = std::make_shared<server::NearbyNames>();
    auto strand = asio::make_strand(network);
    auto socket = norv_net::nearby::bind_lan(strand, game);
    // A failed bind is logged and does not stop the server. The names are returned all the same,
    // so the caller can refresh them without a special case; no responder reads them then.
    if (!socket) {
        log_line("games in your home won't see it by themselves (too many servers on this PC)");
        return names;
    }
    asio::co_spawn(strand, norv_net::nearby::responder(std::move(*socket), names), asio::detached);
    return names;
}

void refresh_lan_answers(server::NearbyNames& names, const std::vector<Listing>& listings,
                         const server::ServerHandle& handle, std::uint16_t port) {
    std::vector<server::NearbyReply> replies;
    for (const Listing& listing : listings) {
        auto reply = norv_net::nearby::reply(port, with_players(listing, handle),
                                             norv_net::identity::public_hex(listing.data->key));
        // A listing that yields no reply is left out, and the others still go into the new set.
        if (reply) replies.push_back(std::move(*reply));
    }
    names.set(std::move(replies));
}

}  // namespace tavo::main
