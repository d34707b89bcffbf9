/*
 * Reads and changes the shared World. The setters wrap their one assignment in a function and pass
 * it through always to change, which runs it on a copy under the lock and commits the result.
 * world_now only reads.
 */
#include "server/world.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "server/access.hpp"

namespace norv_net::server::world {

Result<proto::World> change(const ServerHandle& handle, const std::function<Result<void>(proto::World&)>& change) {
    struct Outcome {
        proto::World world;
        std::optional<std::string> failed;
    };
    auto outcome = with_lock(handle, [&](ServerState& s) {
        Instant now = handle.clock().now();
        auto old = s.world_at(now);
        proto::World next = old.world;
        // The copy is thrown away on failure, so a half-made change never reaches commit_world.
        if (auto changed = change(next); !changed) return Outcome{old.world, changed.error()};
        return Outcome{s.commit_world(now, old.world, old.carry, next), std::nullopt};
    });
    if (outcome.failed) return Err{std::move(*outcome.failed)};
    return std::move(outcome.world);
}

namespace {

proto::World always(const ServerHandle& handle, const std::function<void(proto::World&)>& f) {
    auto world = change(handle, [&](proto::World& w) {
        f(w);
        return Result<void>{};
    });
    // The wrapped function always reports success, so the empty World is only there to complete
    // the expression.
    return world ? *world : proto::World{};
}

}  // namespace

proto::World world_now(const ServerHandle& handle) {
    auto now = handle.clock().now();
    return with_lock(handle, [&](ServerState& s) { return s.world_now(now); });
}

proto::World set_traffic_console(const ServerHandle& handle, std::string_view word, double value) {
    return always(handle, [&](proto::World& w) { (word == "traffic" ? w.traffic : w.people) = value; });
}

proto::World set_ambient(const ServerHandle& handle, std::string_view word) {
    return always(handle, [&](proto::World& w) { w.ambient = word == "on"; });
}

proto::World set_minute_ms(const ServerHandle& handle, double value) {
    std::uint32_t ms = 0;
    // The bounds come first because casting a double outside the range of the integer is
    // undefined. 1000.9 gives 1000, 0.5 gives 0 and 5e9 gives 4294967295.
    if (value >= 4294967295.0)
        ms = std::numeric_limits<std::uint32_t>::max();
    else if (value > 0)  // NaN and negatives stay 0
        ms = static_cast<std::uint32_t>(value);
    return always(handle, [&](proto::World& w) { w.ms_per_minute = ms; });
}

proto::World set_density(const ServerHandle& handle, const std::function<void(proto::World&, double)>& change,
                         double value) {
    return always(handle, [&](proto::World& w) { change(w, value); });
}

}  // namespace norv_net::server::world
