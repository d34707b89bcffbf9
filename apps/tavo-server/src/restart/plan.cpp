/*
 * Turns a console line into a delay and counts it down while an update check runs on a thread of
 * its own. Countdown::command makes, hastens or drops the plan, and tick, called about once a
 * second, announces the time left and hands over the check's outcome once the deadline has passed.
 * UpdateJob joins the two threads through a State behind a mutex, so either side can go first.
 */
#include "restart/plan.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/admin/admin.hpp"
#include "base/text.hpp"

namespace tavo::restart {

namespace {

constexpr std::uint64_t kMaxDelay = 3600;
// Seconds left at which the players are warned again; the first tick of a plan warns whatever the
// time is.
constexpr std::uint64_t kMarks[] = {600, 300, 120, 60, 30, 10, 5, 3, 1};

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<RestartDelay> parse_delay(std::string_view text) {
    text = norv_net::text::trim_white_space(text);
    if (text.empty()) return RestartDelay{false, 30};
    if (text == "cancel") return RestartDelay{true, 0};
    if (text == "now") return RestartDelay{false, 0};
    const bool minutes = text.ends_with('m');
    std::string_view digits = minutes ? text.substr(0, text.size() - 1) : text;
    // This also refuses a lone "m", whose digits are empty, and signs or spaces inside the number.
    if (!all_digits(digits)) return std::nullopt;
    std::uint64_t n = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return std::nullopt;
    // Minutes are capped before they are multiplied, so the product can't overflow: "61m" gives
    // 3660, then 3600 by the cap below, and "5000m" gives 3600 at once. A number too large for 64
    // bits was already refused above.
    std::uint64_t seconds = minutes ? (n > kMaxDelay ? kMaxDelay : n * 60) : n;
    return RestartDelay{false, static_cast<std::uint32_t>(std::min(seconds, kMaxDelay))};
}

std::string delay_text(std::uint64_t seconds) {
    if (seconds == 0) return "now";
    if (seconds == 1) return "in 1 second";
    if (seconds < 120) return "in " + std::to_string(seconds) + " seconds";
    std::string text = "in " + std::to_string(seconds / 60) + " minutes";
    if (seconds % 60 != 0) text += " " + std::to_string(seconds % 60) + " seconds";
    return text;
}

// Owned jointly by the job and its thread, so it outlives whichever ends first. The mutex guards
// both other fields.
struct UpdateJob::State {
    std::mutex mutex;
    std::optional<UpdateOutcome> outcome;
    bool abandoned = false;
};

std::shared_ptr<UpdateJob> UpdateJob::start(std::function<UpdateOutcome()> check) {
    auto state = std::make_shared<State>();
    try {
        std::thread([state, check = std::move(check)] {
            UpdateOutcome outcome;
            // An exception that left the thread's function would end the whole process, so it
            // becomes the outcome's reason instead.
            try {
                outcome = check();
            } catch (const std::exception& e) {
                outcome.reason = std::string("the update check failed: ") + e.what();
            } catch (...) {
                outcome.reason = "the update check failed: an unknown exception";
            }
            std::lock_guard lock(state->mutex);
            // The flag is tested and the outcome stored under one lock. If abandon came first, the
            // build is discarded here; if it comes later, it finds the outcome and discards it
            // itself.
            if (state->abandoned) {
                if (outcome.build) outcome.build->discard();
                return;
            }
            state->outcome = std::move(outcome);
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::shared_ptr<UpdateJob>(new UpdateJob(std::move(state)));
}

bool UpdateJob::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
}

UpdateOutcome UpdateJob::take() {
    std::lock_guard lock(state_->mutex);
    // Needs finished() to have been true, since an empty outcome is dereferenced otherwise. The
    // staged file now belongs to the caller: with the outcome reset, a later abandon can't delete
    // it.
    UpdateOutcome outcome = std::move(*state_->outcome);
    state_->outcome.reset();
    state_->abandoned = true;
    return outcome;
}

void UpdateJob::abandon() {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    if (state_->outcome && state_->outcome->build) state_->outcome->build->discard();
    state_->outcome.reset();
}

std::uint64_t Countdown::remaining() const {
    auto left = plan_->deadline - clock_.now();
    if (left <= norv_net::Clock::duration::zero()) return 0;
    // Rounded up, so 200 milliseconds left still count as 1 second and 0 means that the deadline
    // has been reached.
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

Countdown::Reply Countdown::command(RestartDelay delay) {
    const std::string own = std::to_string(norv_net::server::kOwnBuild);
    if (delay.cancel) {
        if (!plan_) return {"no restart is coming (restart: in 30 seconds; restart now; restart 5m)", std::nullopt};
        drop();
        return {{}, "The restart is called off.", false, true};
    }
    if (!plan_) {
        // The check starts together with the countdown. It may be null when no thread could be
        // started; the restart then still comes, without an update.
        plan_ = Plan{clock_.now() + std::chrono::seconds(delay.seconds), std::nullopt, start_check_(), false};
        return {"restarting " + delay_text(delay.seconds) + ", on the latest release if it is newer than build " + own +
                    " (restart cancel: not at all)",
                std::nullopt, true, true};
    }
    if (delay.seconds > 0) {
        return {"a restart is coming " + delay_text(remaining()) + " (restart now: at once; restart cancel: not at all)",
                std::nullopt};
    }
    // "restart now" during a countdown keeps the plan and its running check. Clearing
    // last_announced makes the next tick announce the new time, as 0 is not among the marks.
    plan_->deadline = clock_.now();
    plan_->last_announced.reset();
    return {};
}

Countdown::Tick Countdown::tick() {
    Tick tick;
    if (!plan_) return tick;
    const std::uint64_t left = remaining();
    const bool mark = std::find(std::begin(kMarks), std::end(kMarks), left) != std::end(kMarks);
    // A plan of 90 seconds announces 90 on its first tick, then 60, 30, 10, 5, 3 and 1. The
    // comparison with the last value keeps two ticks within the same second from announcing it
    // twice.
    if (!plan_->last_announced || (left < *plan_->last_announced && mark)) {
        tick.announce = "The server restarts " + delay_text(left) + ". Your game reconnects by itself.";
        plan_->last_announced = left;
    }
    if (left > 0) return tick;
    if (!plan_->check) {
        tick.outcome = UpdateOutcome{std::nullopt, "no update check"};
    } else if (plan_->check->finished()) {
        tick.outcome = plan_->check->take();
    } else {
        // The plan stays past its deadline until the check is done; later ticks come back here,
        // and only the first one logs.
        if (!std::exchange(plan_->waiting_noted, true)) tick.log = "waiting for the update check to finish";
        return tick;
    }
    plan_.reset();
    return tick;
}

void Countdown::drop() {
    // Without this, a check that finishes later would store its outcome where nobody takes it, and
    // the staged file would stay on disk.
    if (plan_ && plan_->check) plan_->check->abandon();
    plan_.reset();
}

}  // namespace tavo::restart
