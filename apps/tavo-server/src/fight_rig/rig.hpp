#pragma once

// The fight rig: melee fights between this client and one consenting game on the same machine, one pass a call
// on a clock handed in, so that a test can move time on by hand. Its lines go to two callbacks: the fight's
// events (standard output in the program) and why it stopped (standard error).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "client/handle.hpp"
#include "proto/datagram.hpp"

namespace tavo::fight_rig {

using Instant = norv_net::Clock::time_point;

enum class Mode { Spar, Echo };

// What the start-up checks settled.
struct Fight {
    Mode mode = Mode::Spar;
    std::uint16_t lag = 0;  // milliseconds
    std::uint8_t loss = 0;  // percent
    std::string peer_key;   // 64 hex digits, either case
};

// One pending action of the rig.
struct Action {
    struct OwnState {
        norv_net::proto::StateFields state;
    };
    struct Pose {
        std::shared_ptr<const norv_net::Bytes> bytes;
        std::uint32_t seq = 0;
    };
    struct Swing {
        bool targeted = false;
    };
    struct Hit {};

    std::variant<OwnState, Pose, Swing, Hit> what;
};

// Pending actions by due time in milliseconds of rig time; actions due at the same time keep their order.
using ActionQueue = std::multimap<std::int64_t, Action>;
void schedule(ActionQueue& queue, std::int64_t due, Action action);

// How much of `loss` percent of the actions falls: every action adds it, and each full hundred drops one.
class LossBudget {
public:
    explicit LossBudget(std::uint8_t loss) : loss_(loss) {}
    bool drops();

private:
    std::uint8_t loss_;
    std::uint16_t budget_ = 0;
};

// "FIGHT {ms} {event} - {actor} {a} {b}" with the wall time in milliseconds since 1970 (0 before it).
std::string log_event(norv_net::Clock::wall_time at, std::string_view event, std::string_view actor, std::int32_t a,
                      std::int32_t b);
// The health a hit of `damage` takes from `health`.
std::int16_t hp_loss(std::int16_t health, std::int32_t damage);
// The rig's own state from the peer's latest: beside it facing it when sparring, 2 m ahead of it when echoing.
norv_net::proto::StateFields own_state(const norv_net::proto::StateFields& peer, bool echo, std::int16_t health);

// How a pass left the rig.
enum class Outcome { Running, Finished, Stopped };

class Rig {
public:
    using Lines = std::function<void(const std::string&)>;

    // The client was just started on `clock`; the run starts now. The rig drives the client it is lent, and the
    // lender may read what it has heard meanwhile.
    Rig(Fight fight, norv_net::client::ClientHandle& handle, const norv_net::Clock& clock, Lines out, Lines err);

    // One pass; once it gives anything but Running the client is closed.
    Outcome pass();

private:
    struct Peer {
        std::uint32_t me = 0;
        std::uint32_t peer = 0;
    };
    struct Seen;

    std::int64_t rig_ms(Instant at) const;
    Outcome stop(const std::string& why);
    Outcome finish();
    void log(std::string_view event, std::string_view actor, std::int32_t a, std::int32_t b);
    Seen look() const;
    std::optional<Outcome> on_events(std::int64_t now);
    void perform(Action& action, std::int64_t now);
    void hit();

    Fight fight_;
    norv_net::client::ClientHandle& handle_;
    const norv_net::Clock& clock_;
    Lines out_;
    Lines err_;
    Instant start_;
    std::int64_t delay_;

    std::optional<Peer> pinned_;
    std::optional<std::int64_t> fight_start_;
    std::int16_t health_ = 200;
    std::optional<std::int64_t> respawn_at_;  // set while dead
    int swings_ = 0;
    bool hit_pending_ = false;
    std::uint32_t states_sent_ = 0;
    std::optional<std::array<float, 3>> last_sent_pos_;
    std::optional<Instant> mirrored_state_;
    std::optional<Instant> mirrored_pose_;
    norv_net::proto::StateFields peer_state_;
    LossBudget loss_;
    ActionQueue queue_;
};

}  // namespace tavo::fight_rig
