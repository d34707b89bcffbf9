#pragma once

// The host check while others may join from outside: registered with the introducer and knocking toward the games
// it says are coming. It runs while who is friends or everyone and no public address is set.

#include <optional>

#include "config/record.hpp"
#include "meet/host_check.hpp"
#include "run/service.hpp"

namespace tavo::main {

class IntroducerHost final : public Service {
public:
    IntroducerHost(norv_net::meet::HostParts parts, std::optional<Who> who, bool public_address);

    bool takes(Arm arm) const override { return arm == Arm::tick_3s; }
    bool fired(Arm arm) override;
    void who_chosen(Who who);
    // Nothing while no check runs.
    std::optional<norv_net::meet::HostStatus> status() const;

private:
    norv_net::meet::HostParts parts_;
    std::optional<Who> who_;
    bool public_address_;
    std::optional<norv_net::meet::HostCheck> check_;
};

}  // namespace tavo::main
