#pragma once

// The token buckets that hold each kind of a joined game's messages to a rate,
// the throttle of the "sending too much" notice, and the gate that lets the
// resources hear one death per respawn.

#include <chrono>
#include <optional>

#include "base/clock.hpp"

namespace norv_net::server::session {

using Instant = Clock::time_point;

// A bucket's shape: a token earned every period (none: no limit), at most burst held.
struct BucketSpec {
    std::optional<std::chrono::nanoseconds> period;
    float burst = 0;
};

// The buckets every session builds when its loop starts. Events and commands
// take theirs from the server state.
namespace buckets {
using std::chrono::milliseconds;
inline constexpr BucketSpec impacts{milliseconds(33), 30};
inline constexpr BucketSpec pings{milliseconds(5), 600};  // ping and pong together
inline constexpr BucketSpec street{milliseconds(350), 4};
inline constexpr BucketSpec paint{milliseconds(250), 8};
inline constexpr BucketSpec vehicle_looks{milliseconds(150), 24};
inline constexpr BucketSpec things{milliseconds(500), 3};
inline constexpr BucketSpec thing_motion{milliseconds(200), 2};
inline constexpr BucketSpec looks{milliseconds(250), 8};
inline constexpr BucketSpec deaths{milliseconds(500), 4};
inline constexpr BucketSpec respawns{milliseconds(500), 4};
inline constexpr BucketSpec objects{milliseconds(50), 60};  // spawn, share, take and remove together
// A game fetches each resource once at its join; a missing one is answered with a notice.
inline constexpr BucketSpec missing_fetches{milliseconds(500), 8};
// Every enroll_street, repeats included, before its scan of the objects; new enrolments also take a street token.
inline constexpr BucketSpec street_asks{milliseconds(50), 20};
}  // namespace buckets

// At most one notice per 5 seconds.
class NoticeThrottle {
public:
    static constexpr std::chrono::seconds kQuiet{5};
    // True, and remembered, when no notice went out in the last 5 s (5 s itself included).
    bool due(Instant now);

private:
    std::optional<Instant> last_;
};

// Arithmetic in 32-bit floats, so that a fresh bucket of 600 tokens lets
// exactly 600 through.
class RateBucket {
public:
    RateBucket(BucketSpec spec, Instant now);

    // Spends a token when one is there.
    bool take(Instant now);
    bool notice_due(Instant now) { return notice_.due(now); }

private:
    Instant last_;
    std::optional<std::chrono::nanoseconds> period_;
    float burst_;
    float tokens_;
    NoticeThrottle notice_;
};

// Deaths and respawns: each message spends a token of its own bucket before it
// goes anywhere, so that a burst of deaths never costs the respawn after it;
// the resources hear one death per respawn.
class DeathGate {
public:
    explicit DeathGate(Instant now) : deaths_(buckets::deaths, now), respawns_(buckets::respawns, now) {}
    // Whether a died or respawned message goes on at all.
    bool admit_death(Instant now) { return deaths_.take(now); }
    bool admit_respawn(Instant now) { return respawns_.take(now); }
    // Whether the resources hear of this death or respawn.
    bool died();
    bool respawned();

private:
    RateBucket deaths_;
    RateBucket respawns_;
    bool dead_ = false;
};

}  // namespace norv_net::server::session
