/*
 * Every three-second tick brings the host check in line with the latest who choice, starting or
 * dropping it.
 */
#include "run/introducer_host.hpp"

namespace tavo::main {

IntroducerHost::IntroducerHost(norv_net::meet::HostParts parts, std::optional<Who> who, bool public_address)
    : parts_(std::move(parts)), who_(who), public_address_(public_address) {}

bool IntroducerHost::fired(Arm arm) {
    if (arm != Arm::tick_3s) return false;
    bool wanted = !public_address_ && (who_ == Who::friends || who_ == Who::everyone);
    // A running check is kept, so ticks don't start it anew; a changed choice takes effect at the
    // next tick.
    if (!wanted)
        check_.reset();
    else if (!check_)
        check_.emplace(norv_net::meet::start_host_check(parts_, norv_net::meet::config(), std::nullopt));
    return false;
}

void IntroducerHost::who_chosen(Who who) { who_ = who; }

std::optional<norv_net::meet::HostStatus> IntroducerHost::status() const {
    if (!check_) return std::nullopt;
    return check_->status();
}

}  // namespace tavo::main
