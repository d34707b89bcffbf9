/*
 * Runs a table of console lines through console::split and parse_restart_command, beside a
 * resources folder that holds `chat`, and compares each result with the expected delay, or with
 * nullopt for a line that is not this command.
 */
#include "run/restart_command.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace tavo::main {
namespace {

TEST(ParseRestartCommand, TheWordTheDelayAndAResourcesName) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "chat");
    const std::string resources = dir.path().string();
    // The flag marks a cancel and the number is seconds: a bare restart waits 30, 5m is 5 * 60 =
    // 300, and 7200 is cut to 3600. 18446744073709551616 is 2^64, one more than 64 bits hold, and
    // is refused rather than wrapped.
    struct Case {
        std::string line;
        std::optional<restart::RestartDelay> delay;
    } cases[] = {
        {"restart", restart::RestartDelay{false, 30}},
        {"  restart  ", restart::RestartDelay{false, 30}},
        {"restart 90", restart::RestartDelay{false, 90}},
        {"restart\t5m", restart::RestartDelay{false, 300}},
        {"restart\xe3\x80\x80" "5m", restart::RestartDelay{false, 300}},  // an ideographic space
        {"restart now", restart::RestartDelay{false, 0}},
        {"restart cancel", restart::RestartDelay{true, 0}},
        {"restart 7200", restart::RestartDelay{false, 3600}},
        {"restart chat", std::nullopt},   // restarts that resource
        {"restart nochat", std::nullopt}, // no delay and no folder: the resources' answer
        {"restart5", std::nullopt},
        {"restarting", std::nullopt},
        {"Restart", std::nullopt},
        {"restart +5", std::nullopt},
        {"restart 5 m", std::nullopt},
        {"restart 5M", std::nullopt},
        {"restart 18446744073709551616m", std::nullopt},
        {"please restart", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_restart_command(console::split(c.line), resources), c.delay);
    }
}

}  // namespace
}  // namespace tavo::main
