/*
 * Turns client events into one-line texts and queues the events between the network side and the
 * caller. ClientEvent::text() visits the variant with Text, which has an overload for each kind of
 * event and passes the server's words through shown(). EventQueue is a bounded deque under a
 * mutex: push() and drain() may be called from different threads, and a full queue loses its
 * oldest event, not the new one.
 */
#include "client/events.hpp"

#include <cstdio>
#include <limits>

#include "base/hex.hpp"
#include "base/text.hpp"

namespace norv_net::client {

namespace {

// Server text as it may stand in a printed line.
std::string shown(std::string_view text) { return text::clean_text(text, std::numeric_limits<std::size_t>::max()); }

std::string number(std::uint32_t id) { return "#" + std::to_string(id); }

// Pads but doesn't cut: 7 gives "07" and 123 gives "123". The value comes from the server and
// isn't checked here, so snprintf's bound is what keeps an overlong one inside the buffer.
std::string two_digits(unsigned value) {
    char out[8];
    std::snprintf(out, sizeof out, "%02u", value);
    return out;
}

// Other leaves the switch and shares the last return with values outside the enum. With no default
// case, compilers can warn when a new kind is added and not handled.
std::string_view impact_kind(proto::ImpactKind kind) {
    switch (kind) {
    case proto::ImpactKind::Melee:
        return "Melee";
    case proto::ImpactKind::Bullet:
        return "Bullet";
    case proto::ImpactKind::Vehicle:
        return "Vehicle";
    case proto::ImpactKind::Push:
        return "Push";
    case proto::ImpactKind::Explosion:
        return "Explosion";
    case proto::ImpactKind::Other:
        break;
    }
    return "Other";
}

// Expects one of the two alternatives; std::get would throw for a third, so a new kind of target
// needs a branch here.
std::string target_text(const proto::ImpactTarget& target) {
    if (const auto* player = std::get_if<proto::ImpactTarget::Player>(&target.value))
        return "Player(" + std::to_string(player->id) + ")";
    return "Object(" + std::to_string(std::get<proto::ImpactTarget::Object>(target.value).id) + ")";
}

// std::visit needs an overload for each alternative, so a new event without one here fails to
// compile. Text that came from the server has to go through shown(), or its control characters
// reach the caller's terminal.
struct Text {
    using E = ClientEvent;

    std::string operator()(const E::Connected& e) const {
        return "connected as " + number(e.me) + "; " + std::to_string(e.others) + " others here";
    }
    std::string operator()(const E::Refused& e) const { return "refused: " + shown(e.reason); }
    std::string operator()(const E::Disconnected& e) const { return "disconnected: " + shown(e.reason); }
    std::string operator()(const E::OnLan&) const { return "this server is on your own network: joining it directly"; }
    std::string operator()(const E::Introduced&) const { return "led to the server: connected to it directly"; }
    std::string operator()(const E::Joined& e) const {
        return number(e.player.id) + " " + shown(e.player.name) + " (" + shown(proto::short_key(e.player.key)) +
               ") joined";
    }
    std::string operator()(const E::Left& e) const { return number(e.id) + " left"; }
    std::string operator()(const E::Pinged& e) const { return number(e.id) + " pinged us"; }
    // Converts nanoseconds to fractional milliseconds before rounding to one decimal: 1,234,567 ns
    // is 1.234567 ms and prints as "1.2".
    std::string operator()(const E::Pong& e) const {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f", std::chrono::duration<double, std::milli>(e.rtt).count());
        return "pong from " + number(e.id) + " in " + ms + " ms";
    }
    // The separator goes before each name but the first; an empty list gives just "resources: ".
    std::string operator()(const E::Resources& e) const {
        std::string out = "resources: ";
        for (std::size_t i = 0; i < e.resources.size(); ++i)
            out += (i ? ", " : "") + shown(e.resources[i].name);
        return out;
    }
    std::string operator()(const E::Started& e) const {
        return "resource " + shown(e.resource.name) + " started (" + shown(text::first_chars(e.resource.hash, 8)) + ")";
    }
    std::string operator()(const E::Stopped& e) const { return "resource " + shown(e.name) + " stopped"; }
    std::string operator()(const E::BundleCame& e) const {
        return "resource " + shown(e.bundle.name) + " came (" + std::to_string(e.bundle.files.size()) + " files, " +
               std::to_string(e.bundle.total_bytes()) + " bytes)";
    }
    std::string operator()(const E::Event& e) const {
        return "event " + shown(e.name) + " (" + std::to_string(e.args.size()) + " args)";
    }
    std::string operator()(const E::Notice& e) const { return "server: " + shown(e.text); }
    // Hour 7 and minute 5 begin the line as "world 07:05".
    std::string operator()(const E::World& e) const {
        return "world " + two_digits(e.world.hour) + ":" + two_digits(e.world.minute) + ", weather " +
               hex_number(e.world.weather, 8) + ", ambient " + (e.world.ambient ? "on" : "off");
    }
    // A bullet from player 3 that hits player 5 begins "#3: Bullet on Player(5) for", followed by
    // the damage.
    std::string operator()(const E::Impact& e) const {
        return number(e.from) + ": " + std::string(impact_kind(e.impact.kind)) + " on " + target_text(e.impact.target) +
               " for " + std::to_string(e.impact.damage);
    }
    std::string operator()(const E::Melee& e) const {
        return number(e.from) + " swings" + (e.target ? " at " + number(*e.target) : "");
    }
    // The weapon is part of the event but not of this line; a caller that wants it reads the
    // field.
    std::string operator()(const E::Died& e) const {
        return number(e.id) + (e.killer ? " was killed by " + number(*e.killer) : " died");
    }
    std::string operator()(const E::Respawned& e) const { return number(e.id) + " respawned"; }
    std::string operator()(const E::Object& e) const {
        return "object " + std::to_string(e.object.id) + " (" +
               (e.object.kind == proto::PedOrVehicle::Ped ? "Ped" : "Vehicle") + " " + hex_number(e.object.model, 1) +
               ") owned by " + number(e.object.owner);
    }
    std::string operator()(const E::Removed& e) const { return "object " + std::to_string(e.id) + " removed"; }
};

}  // namespace

std::string ClientEvent::text() const { return std::visit(Text{}, value); }

}  // namespace norv_net::client

namespace norv_net::client {

// At 65,536 waiting events the front one is dropped before the new one goes in, so the size never
// passes the bound and the newest event, such as the final Disconnected, is still there.
void EventQueue::push(ClientEvent event) {
    std::lock_guard guard(lock_);
    if (events_.size() >= kBound) events_.pop_front();
    events_.push_back(std::move(event));
}

// Moves the events out and then clears the deque, which would otherwise still hold the moved-from
// shells. Taking and clearing under one lock means no event is lost or given twice.
std::vector<ClientEvent> EventQueue::drain() {
    std::lock_guard guard(lock_);
    std::vector<ClientEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

}  // namespace norv_net::client
