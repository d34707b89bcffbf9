/*
 * Keeps track of whether players outside the home can reach the server and words that for the
 * host. Two sources feed one ReachState: on_mapping takes the router's answers, and poll runs a
 * reachability check and takes its status. Both end in print_if_changed, which gives a text only
 * when the report differs from the last one. set_who changes who may join and drops whatever the
 * new choice no longer needs. Time comes from the state's clock and checks and deletions from its
 * callbacks, so nothing here waits except Deletion::finish.
 */
#include "reach/state.hpp"

#include <system_error>

#include "base/text.hpp"
#include "reach/join_code.hpp"

namespace tavo::reach {

namespace {

using namespace std::chrono_literals;
namespace portmap = norv_net::portmap;

// A failed attempt is repeated after a minute; a granted mapping is asked for again after 20
// minutes.
constexpr auto kAfterFailure = 60s;
constexpr auto kAfterMapping = 1200s;
// A fall to "not reachable" from a known status is said once it has lasted longer than this.
constexpr auto kFallWait = 59s;
constexpr std::string_view kHome = "people in your home just find it under F8";
// Ends in "connect " because invite appends the address or the code directly.
constexpr std::string_view kSend = "send friends this; they type it into the F9 console in the game:\n    connect ";

// An unset choice is treated like home, so nothing is opened to the outside before the host has
// chosen.
bool home_or_unset(const ReachState& state) { return !state.who || *state.who == Who::home; }

// Accepts any class but not_public, so an address that can't be classed still counts as a way in.
// address_line is stricter and shows only one that is_public.
bool public_mapping(const ReachState& state) {
    const PortMapping* mapping = granted(state);
    return mapping && portmap::is_public_v4(*mapping) != portmap::AddressClass::not_public;
}

// Status 0 means that nothing is known yet, so a later check starts afresh and its first answer is
// taken at once.
void stop_check(ReachState& state) {
    state.check.reset();
    state.status = 0;
    state.pending_since.reset();
}

// Lets the deletion run on unwatched. Destroying a std::thread that is still joinable ends the
// program, hence the detach.
void leave(std::optional<Deletion> deletion) {
    if (deletion && deletion->thread.joinable()) deletion->thread.detach();
}

// Has no wording for home; report deals with home before calling this or then_text.
std::string who_text(Who who) {
    return who == Who::friends ? "friends (private: not on the public server list)" : "everyone";
}

std::string then_text(Who who) {
    return who == Who::friends ? "Type `invite` for the code to send your friends."
                               : "It is on the server list: players find it under F8.";
}

std::string advice(const ReachState& state) {
    const std::string port = std::to_string(state.port);
    if (const auto* failed = std::get_if<MapFailure>(&state.mapping)) {
        if (!failed->text)
            return "your router doesn't open ports by itself. Turn on UPnP in its settings, or forward UDP port " +
                   port + " to this PC there. Already forwarded it? Then all is well.";
        return "your router would not open the port (" + std::string(norv_net::text::trim_white_space(*failed->text)) +
               "). Forward UDP port " + port + " to this PC in its settings.";
    }
    if (granted(state))
        return "your router did its part, but your internet provider has you behind a router of its own (a shared "
               "address), which lets no one in. Ask them for a public IPv4 address, or use a tunnel "
               "(HOSTING.md, part 3).";
    return "forward UDP port " + port + " to this PC on your router (open_port is off).";
}

}  // namespace

// Waits at most the limit. The thread fulfils the promise as its last step, so the join after a
// ready result is short; a slower one is detached. A deletion whose thread never started has
// nothing to join and passes straight through.
void Deletion::finish(std::chrono::milliseconds limit) {
    if (done.valid() && done.wait_for(limit) == std::future_status::ready) {
        if (thread.joinable()) thread.join();
    } else if (thread.joinable()) {
        thread.detach();
    }
}

Deletion delete_on_thread(const PortMapping& mapping) {
    std::promise<void> finished;
    Deletion deletion;
    deletion.done = finished.get_future();
    try {
        // The mapping is captured by copy, so the thread doesn't depend on the caller's object,
        // which may be gone by the time it runs.
        deletion.thread = std::thread([mapping, finished = std::move(finished)]() mutable {
            portmap::delete_mapping(mapping);
            finished.set_value();
        });
    } catch (const std::system_error&) {
        // No thread: the mapping is left to its lease.
    }
    return deletion;
}

// The code is computed from the fingerprint, so the same fingerprint gives the same code after a
// restart. The first attempt is due at once. Only a pointer to the clock is kept, so the clock
// must outlive the state.
ReachState make_state(std::optional<Who> who, std::optional<std::string> public_address, bool open_port,
                      std::uint16_t port, std::string_view fingerprint, const norv_net::Clock& clock,
                      StartCheck start_check, StartDeletion start_deletion) {
    ReachState state;
    state.code = norv_net::meet::join_code(fingerprint);
    state.public_address = std::move(public_address);
    state.next_attempt = clock.now();
    state.port = port;
    state.open_port = open_port;
    state.who = who;
    state.clock = &clock;
    state.start_check = std::move(start_check);
    state.start_deletion = std::move(start_deletion);
    return state;
}

bool mapping_wanted(const ReachState& state) {
    return state.open_port && !state.public_address && state.who && *state.who != Who::home;
}

// in_flight holds back a second attempt until on_mapping has taken the first one's result.
bool mapping_due(const ReachState& state) {
    return mapping_wanted(state) && !state.in_flight && state.clock->now() >= state.next_attempt;
}

const PortMapping* granted(const ReachState& state) { return std::get_if<PortMapping>(&state.mapping); }

// The order of the cases is their priority: a public address beats a mapping, and a mapping that
// lets players in beats the check's status, so a 2 or 3 is not shown while the router does its
// part.
std::string report(const ReachState& state) {
    if (!state.who) return "who can join: not set (`who home`, `who friends` or `who everyone`)";
    const Who who = *state.who;
    if (who == Who::home)
        return "who can join: people on this PC and in your home. The server shows up by itself under F8 in their "
               "game. For others, type `who friends` or `who everyone`.";
    if (state.public_address) return "who can join: " + who_text(who) + ", at your `public` address. " + then_text(who);
    if (public_mapping(state))
        return "who can join: " + who_text(who) + ". Your router lets them in (UDP port " +
               std::to_string(granted(state)->external_port) + "). " + then_text(who);
    if (state.status == 2 || state.status == 3) {
        const std::string why = state.status == 2
                                    ? "your network is a strict one, so only some players can be led to you"
                                    : "players can't be led to you right now (the introducer or your internet "
                                      "doesn't answer; it is tried again)";
        return "PEOPLE OUTSIDE YOUR HOME MAY NOT BE ABLE TO JOIN: " + why + ", and " + advice(state) +
               " You and people in your home can join either way, under F8.";
    }
    if (state.status == 1)
        return "who can join: " + who_text(who) + ". Players are led to you directly; no tunnel is needed. " +
               then_text(who) + " (A few people on strict networks may still not get in: UPnP on your router, or "
               "UDP port " + std::to_string(state.port) + " forwarded to this PC, lets them in too.)";
    return "who can join: " + who_text(who) + "; opening the way for them...";
}

// Stays silent while there is neither a usable mapping nor a status, so a router's refusal alone
// isn't announced; the check's answer decides what is said.
std::optional<std::string> print_if_changed(ReachState& state) {
    std::string text = report(state);
    if (!public_mapping(state) && state.status == 0) return std::nullopt;
    if (text == state.last) return std::nullopt;
    state.last = text;
    return text;
}

// Meant to be called repeatedly: each call starts or replaces the check if needed, reads its
// status once and returns a text only when there is news.
std::optional<std::string> poll(ReachState& state) {
    if (state.public_address || home_or_unset(state)) {
        stop_check(state);
        return std::nullopt;
    }
    // Waits for the router's first answer, success or failure, since the check is started with the
    // mapped port if there is one.
    if (state.open_port && std::holds_alternative<std::monostate>(state.mapping)) return std::nullopt;
    const PortMapping* mapping = granted(state);
    // A check is tied to the port it was started with. It is replaced when a mapping appears, goes
    // away or moves, for example from external port 40001 to 40002; state.status keeps its old
    // value meanwhile.
    const bool restart = !state.check || (!state.check_mapped && mapping) ||
                         (state.check_mapped && (!mapping || mapping->external_port != state.check_port));
    if (restart) {
        state.check.reset();  // the old one stops before the new one starts
        state.check = state.start_check ? state.start_check(mapping ? std::optional(mapping->external_port)
                                                                    : std::nullopt)
                                        : nullptr;
        state.check_mapped = mapping != nullptr;
        state.check_port = mapping ? mapping->external_port : 0;
    }
    if (!state.check) return std::nullopt;
    const std::uint8_t seen = state.check->status();
    // No answer yet or no change; this also cancels a fall being timed, so a short outage is never
    // reported.
    if (seen == 0 || seen == state.status) {
        state.pending_since.reset();
        return std::nullopt;
    }
    const auto now = state.clock->now();
    if (!state.pending_since) state.pending_since = now;
    // Only a fall to 3 from a known status is delayed; other changes and a first answer of 3 pass
    // at once. Whole seconds are compared: 59.9 s counts as 59 and is still held, 60 s is
    // reported.
    if (seen == 3 && state.status != 0 &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *state.pending_since) <= kFallWait)
        return std::nullopt;
    state.pending_since.reset();
    state.status = seen;
    return print_if_changed(state);
}

// The choice may have changed while the attempt ran. A mapping that is no longer wanted is deleted
// instead of stored, and an unwanted failure is dropped.
std::optional<std::string> on_mapping(ReachState& state, MapResult result) {
    state.in_flight = false;
    const bool mapped = std::holds_alternative<PortMapping>(result);
    state.next_attempt = state.clock->now() + (mapped ? kAfterMapping : kAfterFailure);
    if (mapping_wanted(state)) {
        if (mapped) {
            state.mapping = std::get<PortMapping>(std::move(result));
        } else {
            // A failure also replaces a mapping held before, after which poll restarts the check
            // without a mapped port.
            state.mapping = std::get<MapFailure>(std::move(result));
        }
        return print_if_changed(state);
    }
    if (mapped) leave(state.start_deletion(std::get<PortMapping>(result)));
    return std::nullopt;
}

std::string set_who(ReachState& state, Who who) {
    state.who = who;
    // Makes an attempt due now, so the new choice doesn't wait out up to 20 minutes left from an
    // earlier one.
    state.next_attempt = state.clock->now();
    if (who == Who::home || !state.open_port || state.public_address) {
        leave(release_mapping(state));
        // With only open_port off the check goes on, as players may still be led here without a
        // mapping.
        if (state.public_address || who == Who::home) stop_check(state);
    }
    // Remembered as already said, so print_if_changed doesn't repeat the text returned here.
    state.last = report(state);
    return state.last;
}

// The state is emptied before the deletion starts, so a second call finds nothing and a mapping is
// deleted once. A stored failure is cleared as well. The caller has to finish or detach the
// returned Deletion.
std::optional<Deletion> release_mapping(ReachState& state) {
    Mapping held = std::exchange(state.mapping, std::monostate{});
    if (const auto* mapping = std::get_if<PortMapping>(&held)) return state.start_deletion(*mapping);
    return std::nullopt;
}

// The order matters, as invite shows only the first entry: the router's mapping, then the listed
// address, then the configured one.
std::vector<std::string> address_line(const ReachState& state) {
    std::vector<std::string> out;
    const PortMapping* mapping = granted(state);
    if (mapping && portmap::is_public_v4(*mapping) == portmap::AddressClass::is_public)
        out.push_back(mapping->external_address->to_string() + ":" + std::to_string(mapping->external_port));
    if (state.listed) out.push_back(*state.listed);
    if (state.public_address) out.push_back(*state.public_address);
    return out;
}

std::string invite(const ReachState& state, bool with_address) {
    if (home_or_unset(state)) return std::string(kHome) + ". For friends elsewhere, type `who friends` first";
    if (state.public_address) return std::string(kSend) + *state.public_address + "\n" + std::string(kHome);
    std::string text = std::string(kSend) + state.code +
                       "\nIt stays the same; it shows no internet address, but whoever uses it learns yours when "
                       "they join. " +
                       std::string(kHome);
    // The plain invite leaves the address out; it is added only on request, because the host's
    // screen may be seen by others.
    if (!with_address) return text;
    auto addresses = address_line(state);
    if (addresses.empty()) return text + "\nyour address outside is not known";
    return text + "\nby address (don't show it on a stream): connect " + addresses.front();
}

}  // namespace tavo::reach
