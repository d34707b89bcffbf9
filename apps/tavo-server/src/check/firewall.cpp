/*
 * Runs the given probe program, if there is one, and turns its exit code into one line about the
 * firewall. Without a usable code the line asks for a check by hand.
 */
#include "check/firewall.hpp"

#include <chrono>
#include <thread>

#include "process.hpp"

namespace tavo::check {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(50);
constexpr long kLimitSeconds = 5;

// Nothing comes back when this program's own path is unknown, the probe can't be started or waited
// for, or it runs too long; the caller treats these alike.
std::optional<int> probe_exit_code(const std::filesystem::path& probe) {
    auto own = process::own_path();
    if (!own) return std::nullopt;
    auto child = process::Child::start({probe.string(), {}, {{"TAVO_CHECK_EXE", own->string()}}, {}});
    if (!child) return std::nullopt;
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto ended = child->try_wait();
        if (!ended) return std::nullopt;  // the child is killed as it is dropped
        if (*ended) return (*ended)->code;
        auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        // The cast drops fractions, so 5.9 seconds still count as 5 and the probe is given up at
        // about 6.
        if (ran.count() > kLimitSeconds) return std::nullopt;
        std::this_thread::sleep_for(kPollEvery);
    }
}

}  // namespace

std::string firewall_line(const std::optional<std::filesystem::path>& probe) {
    std::optional<int> code = probe ? probe_exit_code(*probe) : std::nullopt;
    // The codes come in pairs: 40 and 41 off, 42 and 43 enabled, 44 and 45 mixed. Within a pair
    // the odd one means a rule names the program, so 43 reads "enabled on active profiles; a rule
    // names this program".
    if (code && *code >= 40 && *code <= 45) {
        const char* state = *code <= 41   ? "off on active profiles"
                            : *code <= 43 ? "enabled on active profiles"
                                          : "mixed across active profiles";
        const char* rule = *code % 2 == 0 ? "no exact rule found for" : "a rule names";
        return std::string("look at this: Windows Firewall ") + state + "; " + rule +
               " this program; verify inbound UDP on the active network";
    }
    return "look at this: cannot read Windows Firewall here; check inbound UDP for this program on the active network";
}

}  // namespace tavo::check
