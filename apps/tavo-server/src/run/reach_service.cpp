/*
 * Keeps the reach state on the run loop's side while a detached thread talks to the router. The
 * three-second tick feeds the state, says its news and may start a mapping attempt. The attempt
 * leaves its result in an inbox behind a mutex and notifies the wake. The port_mapping arm then
 * moves that result into the state and fires the ticks that spread it.
 */
#include "run/reach_service.hpp"

#include <exception>
#include <system_error>
#include <thread>

namespace tavo::main {

namespace {

using namespace std::chrono_literals;

// One request's limit: a router that stops answering doesn't hold the stop longer.
constexpr auto kReleaseWait = 4000ms;

}  // namespace

ReachService::ReachService(reach::ReachState state, std::shared_ptr<norv_net::server::NearbyNames> names, Wait& wait,
                           std::shared_ptr<norv_net::sync::Wake> wake,
                           std::function<std::optional<std::string>()> listed, norv_net::LogSink log, MapPort map)
    : state_(std::move(state)),
      names_(std::move(names)),
      wait_(wait),
      wake_(std::move(wake)),
      listed_(std::move(listed)),
      log_(std::move(log)),
      map_(std::move(map)) {
    if (state_.who) {
        state_.last = reach::report(state_);
        log_(state_.last);
    }
}

bool ReachService::fired(Arm arm) {
    if (arm == Arm::port_mapping)
        take_result();
    else
        tick();
    return false;
}

void ReachService::say(std::optional<std::string> text) const {
    if (text) log_(std::move(*text));
}

void ReachService::tick() {
    // An empty answer keeps the address learned earlier.
    if (listed_)
        if (auto listed = listed_()) state_.listed = std::move(listed);
    if (names_)
        for (auto& address : reach::address_line(state_))
            names_->add(std::move(address));
    say(reach::poll(state_));
    if (reach::mapping_due(state_)) start_attempt();
}

void ReachService::start_attempt() {
    state_.in_flight = true;
    // The closure shares the inbox and holds the wake weakly, without touching this, so an attempt
    // that outlives the service still writes to live memory. The lock ends before the notify, so
    // the woken loop doesn't meet a held mutex.
    auto deliver = [inbox = inbox_, wake = std::weak_ptr(wake_)](reach::MapResult result) {
        {
            std::lock_guard lock(inbox->mutex);
            inbox->result = std::move(result);
        }
        if (auto awake = wake.lock()) awake->notify();
    };
    try {
        std::thread([map = map_, port = state_.port, deliver] {
            try {
                deliver(map(port));
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the program, so it becomes a
                // failed result.
                deliver(reach::MapFailure{std::string("the mapping job: ") + e.what()});
            }
        }).detach();
    } catch (const std::system_error& e) {
        // Without a thread the failure goes through the same inbox, and take_result handles it
        // like a router's refusal.
        deliver(reach::MapFailure{std::string("the mapping job: ") + e.what()});
    }
}

bool ReachService::result_waiting() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->result.has_value();
}

void ReachService::take_result() {
    std::optional<reach::MapResult> result;
    {
        std::lock_guard lock(inbox_->mutex);
        // The exchange empties the inbox; after a plain move the optional would still hold a value
        // and result_waiting would stay true.
        result = std::exchange(inbox_->result, std::nullopt);
    }
    if (!result) return;
    // A failure counts as an answer too, so heartbeats aren't held back by a router that refuses.
    answered_ = true;
    const auto* mapping = std::get_if<reach::PortMapping>(&*result);
    // The pointer looks into result, so this test has to come before result is moved into
    // on_mapping.
    if (mapping && mapping->lease == 0 && reach::mapping_wanted(state_))
        log_("the router keeps this mapping until it is removed; the server removes it when it stops");
    say(reach::on_mapping(state_, std::move(*result)));
    // Without these the new port would wait for the next regular tick, up to 30 seconds away.
    const auto now = state_.clock->now();
    wait_.tick_3s.fire_now(now);
    wait_.tick_30s.fire_now(now);
}

void ReachService::add_commands(console::CommandTable& table) {
    table.add("invite", [this](const console::Line& line) {
        return console::Reply{reach::invite(state_, console::split(line.rest).word == "address")};
    });
}

std::string ReachService::who_chosen(Who who) { return reach::set_who(state_, who); }

check::RouterView ReachService::router_view() const {
    check::RouterView view;
    view.who = state_.who;
    view.open_port = state_.open_port;
    view.public_override = state_.public_address.has_value();
    if (const auto* mapping = reach::granted(state_))
        view.mapping = check::Mapped{mapping->external_port};
    else if (std::holds_alternative<reach::MapFailure>(state_.mapping))
        view.mapping = check::MappingFailed{};
    view.report = reach::report(state_);
    return view;
}

bool ReachService::heartbeats_may_start() const {
    return answered_ || !state_.open_port || state_.public_address.has_value();
}

std::optional<std::uint16_t> ReachService::mapped_port() const {
    const auto* mapping = reach::granted(state_);
    // A public address given by hand wins over the router's port.
    if (!mapping || state_.public_address) return std::nullopt;
    return mapping->external_port;
}

void ReachService::start_mapping_release() { release_ = reach::release_mapping(state_); }

asio::awaitable<void> ReachService::mapping_released() {
    if (release_) release_->finish(kReleaseWait);
    // After the reset a second call finds nothing to finish.
    release_.reset();
    co_return;
}

}  // namespace tavo::main
