/*
 * Checks how Services spreads a fired arm and the steps of a stop over the services added to it.
 * Both tests add Fake objects that write to one shared list, which shows who was asked and in what
 * order. The reference that add returns lets a test set a fake's answers after handing over its
 * ownership.
 */
#include "run/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::main {
namespace {

using namespace std::chrono_literals;

// Takes one arm, answers the stop's steps as set and records what it was asked.
class Fake final : public Service {
public:
    Fake(std::string name, std::vector<std::string>& heard) : name_(std::move(name)), heard_(heard) {}

    // Left empty it compares unequal to every Arm, so a fake takes nothing until a test sets this.
    std::optional<Arm> arm;
    bool stops = false;
    std::size_t in = 0;
    bool ended = true;
    bool flushes = true;

    bool takes(Arm a) const override { return arm == a; }
    bool fired(Arm) override {
        heard_.push_back(name_ + " fired");
        return stops;
    }
    std::size_t players() override { return in; }
    bool accept_loop_ended() override { return ended; }
    bool flush_store(norv_net::Clock::duration) override {
        heard_.push_back(name_ + " flushed");
        return flushes;
    }

private:
    std::string name_;
    // The list belongs to the test and has to outlive the fakes, so the tests declare it before
    // the Services.
    std::vector<std::string>& heard_;
};

TEST(Services, AnArmGoesToTheServicesThatTakeItAndNoneTakenIsOff) {
    std::vector<std::string> heard;
    Services services;
    Fake& weather = services.add(std::make_unique<Fake>("weather", heard));
    weather.arm = Arm::tick_15s;
    Fake& restart = services.add(std::make_unique<Fake>("restart", heard));
    restart.arm = Arm::tick_1s;
    restart.stops = true;

    // A true entry marks an arm that is off.
    ArmSet off = services.untaken();
    for (Arm arm : {Arm::tick_3s, Arm::port_mapping, Arm::tick_30s})
        EXPECT_TRUE(off[static_cast<std::size_t>(arm)]) << static_cast<int>(arm);
    // The stop signals and the console are the run loop's own, and the services' arms they take are on.
    for (Arm arm : {Arm::ctrl_c, Arm::console_close, Arm::console_line, Arm::tick_1s, Arm::tick_15s})
        EXPECT_FALSE(off[static_cast<std::size_t>(arm)]) << static_cast<int>(arm);

    EXPECT_FALSE(services.fired(Arm::tick_15s));
    EXPECT_TRUE(services.fired(Arm::tick_1s));
    // No fake takes tick_30s, so the answer is false and the list below gains no entry.
    EXPECT_FALSE(services.fired(Arm::tick_30s));
    EXPECT_EQ(heard, (std::vector<std::string>{"weather fired", "restart fired"}));
}

TEST(Services, EachStepOfTheStopAsksEveryService) {
    // With nothing added the sum is 0 and both yes-or-no steps answer true, so an empty collection
    // holds up no stop.
    Services none;
    EXPECT_EQ(none.players(), 0u);
    EXPECT_TRUE(none.accept_loop_ended());
    EXPECT_TRUE(none.flush_store(2s));
    EXPECT_FALSE(none.restart_pending());

    std::vector<std::string> heard;
    Services services;
    Fake& first = services.add(std::make_unique<Fake>("first", heard));
    Fake& second = services.add(std::make_unique<Fake>("second", heard));
    first.in = 2;
    second.in = 3;
    first.ended = false;
    first.flushes = false;
    EXPECT_EQ(services.players(), 5u);
    // One false is enough, although the second fake still answers true.
    EXPECT_FALSE(services.accept_loop_ended());
    // A failed flush does not spare the next service its own.
    EXPECT_FALSE(services.flush_store(2s));
    EXPECT_EQ(heard, (std::vector<std::string>{"first flushed", "second flushed"}));
}

}  // namespace
}  // namespace tavo::main
