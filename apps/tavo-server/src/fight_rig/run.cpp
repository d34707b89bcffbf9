/*
 * Runs one fight against a server on this machine, from the checks to the exit status. The
 * options, server text and pinned key are checked before an identity is made or the server is
 * joined, so a refusal leaves nothing to undo. After the join the rig holds the fight, the
 * connection handle and the clock, and the calling thread steps it until a pass reports something
 * other than running.
 */
#include "fight_rig/run.hpp"

#include <cstdlib>
#include <thread>

#include "base/hex.hpp"
#include "client/resolve.hpp"
#include "log.hpp"
#include "security/identity.hpp"

namespace tavo::fight_rig {

namespace {

using namespace std::chrono_literals;
using norv_net::Err;

constexpr auto kPassGap = 10ms;
constexpr std::size_t kKeyDigits = 64;

void print_out(const std::string& line) { main::print(stdout, line + "\n"); }
void print_err(const std::string& line) { main::print(stderr, line + "\n"); }

bool loopback_socket(std::string_view server) {
    auto address = norv_net::client::socket_address(server);
    // Port 0 is refused too, since it names no port that can be joined.
    return address && address->port() != 0 && address->address().is_loopback();
}

}  // namespace

norv_net::Result<Fight> check_start(const FightOptions& options, std::string_view server,
                                    std::optional<std::string_view> peer_key) {
    // Equal flags mean that both modes were asked for or neither was; one true and one false
    // passes this test.
    if (!options.isolated_fight || options.spar == options.echo_fight || !loopback_socket(server))
        return Err{std::string("Need --isolated-fight, a literal loopback socket and exactly one fight mode")};
    // The length is tested first, so a shorter or longer text is refused even when it is valid
    // hex; 64 digits stand for 32 bytes.
    if (!peer_key || peer_key->size() != kKeyDigits || !norv_net::unhex(*peer_key))
        return Err{std::string("Pin the consenting local game's verified public key in TAVO_FIGHT_PEER")};
    return Fight{options.spar ? Mode::Spar : Mode::Echo, options.lag.value_or(0), options.loss.value_or(0),
                 std::string(*peer_key)};
}

int run(const FightOptions& options, std::string_view server) {
    const char* pinned = std::getenv("TAVO_FIGHT_PEER");
    auto fight = check_start(options, server, pinned ? std::optional<std::string_view>(pinned) : std::nullopt);
    if (!fight) {
        print_err(fight.error());
        return 1;
    }
    auto key = norv_net::identity::generate();
    if (!key) {
        print_err("identity unavailable");
        return 1;
    }
    const norv_net::Clock& clock = norv_net::steady_clock();
    auto handle = norv_net::client::start_with(server, "sparring", std::move(*key),
                                               norv_net::client::program_hello_options(), clock);
    if (!handle) {
        print_err("join failed");
        return 1;
    }
    Rig rig(std::move(*fight), *handle, clock, print_out, print_err);
    Outcome outcome;
    // The pause follows only a pass that leaves the fight running, so the last pass ends the loop
    // without a further 10 ms.
    while ((outcome = rig.pass()) == Outcome::Running)
        std::this_thread::sleep_for(kPassGap);
    return outcome == Outcome::Finished ? 0 : 1;
}

}  // namespace tavo::fight_rig
