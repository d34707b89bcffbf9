#include "server/things/registry.hpp"

namespace norv_net::server {

namespace {

using namespace std::chrono_literals;

bool at_least(Clock::time_point now, Clock::time_point since, std::chrono::seconds age) { return now >= since && now - since >= age; }

}  // namespace

bool ThingRegistry::prune(bool release, std::optional<std::uint32_t> player, Clock::time_point now) {
    bool changed = false;
    for (auto it = records.begin(); it != records.end();) {
        ThingRecord& r = it->second;
        if (auto* loose = std::get_if<proto::ThingPlace::Loose>(&r.thing.place.value)) {
            if (loose->moving) {
                bool settle = (!release && !r.mover) || (release && r.mover && r.mover == player) ||
                              at_least(now, r.moved_at, 1s) || at_least(now, r.loose_since, 10s);
                if (settle) {
                    r.mover.reset();
                    ++r.thing.rev;
                    loose->moving = false;
                    loose->seq = 0;
                    changed = true;
                }
            }
            if (at_least(now, r.loose_since, 90s)) {
                it = records.erase(it);
                changed = true;
                continue;
            }
        } else if (release && std::get<proto::ThingPlace::Attached>(r.thing.place.value).holder == player) {
            it = records.erase(it);
            changed = true;
            continue;
        }
        ++it;
    }
    return changed;
}

}  // namespace norv_net::server
