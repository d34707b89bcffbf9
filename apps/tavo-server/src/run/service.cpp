/*
 * Spreads each call of the run loop over the list of services, in the order they were added, and
 * folds their answers into one: a sum, all, any or nothing. The folds don't stop early, because
 * the calls do work as well as answer. The run loop asks untaken which arms to switch off, waits,
 * and passes the arm that came to fired.
 */
#include "run/service.hpp"

namespace tavo::main {

namespace {

// The arms that belong to services; the stop signals and the console are the run loop's own.
constexpr Arm kServiceArms[] = {Arm::tick_1s, Arm::tick_3s, Arm::port_mapping, Arm::tick_15s, Arm::tick_30s};

using List = std::vector<std::unique_ptr<Service>>;

// Every service is asked, even once the answer is known.
template <class F>
auto sum(const List& list, F f) {
    // The front is only named for its type and never read, so an empty list is fine and gives
    // zero.
    decltype(f(*list.front())) total{};
    for (const auto& service : list)
        total += f(*service);
    return total;
}

template <class F>
bool all(const List& list, F f) {
    bool all = true;
    for (const auto& service : list)
        all = f(*service) && all;
    return all;
}

template <class F>
bool any(const List& list, F f) {
    bool any = false;
    // The call comes first here too, so a true doesn't cut off the services after it.
    for (const auto& service : list)
        any = f(*service) || any;
    return any;
}

template <class F>
void each(const List& list, F f) {
    for (const auto& service : list)
        f(*service);
}

}  // namespace

void Services::add_commands(console::CommandTable& table) {
    each(services_, [&](Service& s) { s.add_commands(table); });
}

ArmSet Services::untaken() const {
    ArmSet off;
    // An arm is switched off when no service takes it. The stop signals and the console aren't in
    // the list, so their bits stay clear.
    for (Arm arm : kServiceArms)
        off.set(static_cast<std::size_t>(arm), !any(services_, [arm](Service& s) { return s.takes(arm); }));
    return off;
}

bool Services::fired(Arm arm) {
    // Several services can share an arm: tick_3s reaches both LanAnswers and ReachService. One
    // that doesn't take it is passed over.
    return any(services_, [arm](Service& s) { return s.takes(arm) && s.fired(arm); });
}

std::size_t Services::players() {
    return sum(services_, [](Service& s) { return s.players(); });
}
bool Services::listed_publicly() {
    return any(services_, [](Service& s) { return s.listed_publicly(); });
}
void Services::start_mapping_release() {
    each(services_, [](Service& s) { s.start_mapping_release(); });
}
void Services::stop_accepting() {
    each(services_, [](Service& s) { s.stop_accepting(); });
}
bool Services::accept_loop_ended() {
    return all(services_, [](Service& s) { return s.accept_loop_ended(); });
}
void Services::abort_accept_loop() {
    each(services_, [](Service& s) { s.abort_accept_loop(); });
}
std::size_t Services::connection_tokens() {
    return sum(services_, [](Service& s) { return s.connection_tokens(); });
}
bool Services::stop_resources(norv_net::Clock::duration limit) {
    // Each service gets the full limit, not a share of it.
    return all(services_, [limit](Service& s) { return s.stop_resources(limit); });
}
std::uint64_t Services::unconfirmed_writes() {
    return sum(services_, [](Service& s) { return s.unconfirmed_writes(); });
}
bool Services::flush_store(norv_net::Clock::duration limit) {
    return all(services_, [limit](Service& s) { return s.flush_store(limit); });
}
bool Services::restart_pending() {
    return any(services_, [](Service& s) { return s.restart_pending(); });
}
void Services::drop_restart() {
    each(services_, [](Service& s) { s.drop_restart(); });
}

asio::awaitable<void> Services::send_gone_all() {
    // One after another: the next service starts when the one before has finished.
    for (const auto& service : services_)
        co_await service->send_gone_all();
}

asio::awaitable<void> Services::mapping_released() {
    for (const auto& service : services_)
        co_await service->mapping_released();
}

}  // namespace tavo::main
