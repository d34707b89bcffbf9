/*
 * Small yes-or-no limits that change their own state as they answer; those that depend on time get
 * it from the caller.
 */
#include "server/session/rate_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace norv_net::server::session {

namespace {

// Whole seconds plus nanoseconds, each as a 32-bit float.
float seconds_f32(std::chrono::nanoseconds d) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return float(whole.count()) + float((d - whole).count()) / 1e9f;
}

}  // namespace

bool NoticeThrottle::due(Instant now) {
    // A refused call leaves last_ alone, so constant calls still get one through after each quiet
    // span.
    if (last_ && now - *last_ <= kQuiet) return false;
    last_ = now;
    return true;
}

RateBucket::RateBucket(BucketSpec spec, Instant now)
    : last_(now), period_(spec.period), burst_(spec.burst), tokens_(spec.period ? spec.burst : 0) {}

bool RateBucket::take(Instant now) {
    if (!period_) return true;
    float elapsed = seconds_f32(std::max(now - last_, Clock::duration::zero()));
    // The floor of a millisecond keeps a zero period from dividing by zero.
    float period = std::max(seconds_f32(*period_), 0.001f);
    // With a period of 0.5 s, a burst of 4 and 1 token left, one second later gives 1 + 2 = 3, and
    // this take leaves 2.
    tokens_ = std::min(tokens_ + elapsed / period, burst_);
    if (std::isnan(tokens_)) tokens_ = burst_;
    // Moves on a refusal too; the part of a token earned so far stays in tokens_.
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

// True once per death: repeats are refused until respawned() clears the flag.
bool DeathGate::died() {
    if (dead_) return false;
    dead_ = true;
    return true;
}

bool DeathGate::respawned() {
    if (!dead_) return false;
    dead_ = false;
    return true;
}

}  // namespace norv_net::server::session
