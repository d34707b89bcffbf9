// The LAN shortcut in a network of its own (loopback only): a LAN responder on 127.0.0.1 answering for a game
// server of the test support, and the client asked for a join code or for an address off this machine.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "client/handle.hpp"
#include "game_server.hpp"
#include "nearby/reply.hpp"
#include "nearby/responder.hpp"
#include "own_network.hpp"
#include "reach/join_code.hpp"
#include "security/identity.hpp"

namespace norv_net::client {
namespace {

using namespace std::chrono_literals;

// A server that no LAN server is.
const std::string kElsewhere = "0123456789abcdef" + std::string(48, '1');

// What the client reported until it connected or ended, one event a line, and its status then.
std::string run_client(std::string_view server) {
    auto started = start(server, "Ann", *identity::generate());
    if (!started) return "no client: " + started.error() + "\n";
    std::string out = started->world().status + "\n";
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
        bool over = false;
        for (const ClientEvent& event : started->events()) {
            if (std::holds_alternative<ClientEvent::OnLan>(event.value)) out += "on the LAN\n";
            if (std::holds_alternative<ClientEvent::Connected>(event.value)) out += "connected\n";
            if (const auto* d = std::get_if<ClientEvent::Disconnected>(&event.value)) out += d->reason + "\n";
            over = over || std::holds_alternative<ClientEvent::Connected>(event.value) ||
                   std::holds_alternative<ClientEvent::Disconnected>(event.value);
        }
        if (over) break;
        std::this_thread::sleep_for(20ms);
    }
    started->close();
    return out;
}

TEST(LanShortcut, AJoinCodeTakesOnlyItsServerAndAnAddressTakesTheFirstAnswer) {
    auto said = in_own_network([] {
        test_support::GameServer server;
        const auto port =
            static_cast<std::uint16_t>(std::stoi(server.address().substr(server.address().rfind(':') + 1)));
        asio::io_context io;
        auto socket = nearby::bind_lan(io.get_executor(), asio::ip::address_v4::loopback());
        if (!socket) return std::string("no LAN port\n");
        auto names = std::make_shared<server::NearbyNames>();
        proto::ListingInfo listing;
        listing.name = "home";
        listing.max_players = 8;
        listing.fingerprint = server.fingerprint();
        names->set({*nearby::reply(port, listing, std::string(64, 'a'))});
        // Asked by these names, it answers with every reply it has.
        names->add(meet::join_code(kElsewhere));
        names->add("203.0.113.5:30120");
        asio::co_spawn(io, nearby::responder(std::move(*socket), names), asio::detached);
        std::thread serving([&] { io.run_for(30s); });

        // A code typed in capitals with blanks; a reply of another server is not taken for it.
        std::string typed = meet::join_code(kElsewhere);
        for (char& c : typed)
            c = c == '-' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string out = run_client(" " + typed + " ");
        const std::string code = meet::join_code(server.fingerprint());
        std::string by_code = run_client(code);
        by_code.replace(by_code.find(code), code.size(), "CODE");
        out += "--\n" + by_code;
        out += "--\n" + run_client("203.0.113.5:30120");
        io.stop();
        serving.join();
        return out;
    });
    if (!said) GTEST_SKIP() << "no network namespace of its own can be made here";
    // A code the LAN does not answer goes on to the introducer, which needs the client's public address first:
    // these builds name no STUN server.
    EXPECT_EQ(*said, "connecting to " + meet::join_code(kElsewhere) +
                         "\n"
                         "our own internet address could not be learnt\n"
                         "--\n"
                         "connecting to CODE\n"
                         "on the LAN\n"
                         "connected\n"
                         "--\n"
                         "connecting to 203.0.113.5:30120\n"
                         "on the LAN\n"
                         "connected\n");
}

}  // namespace
}  // namespace norv_net::client
