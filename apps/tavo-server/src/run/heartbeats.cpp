/*
 * Each pass is prepared on the run loop, which copies every listing's fields, and sent by a thread
 * that goes through them in order and prints an outcome only when its text has changed. `running_`
 * keeps passes from overlapping, and `mutex_` guards the last lines and the listed address, which
 * both threads use. wait() joins the thread wherever no heartbeat may still be under way.
 */
#include "run/heartbeats.hpp"

#include <exception>
#include <system_error>

#include "proto/json_read.hpp"

namespace tavo::main {

namespace proto = norv_net::proto;

namespace {

constexpr std::size_t kMaxJoin = 255;

// Splits at the last colon, so an IPv6 host needs its brackets: "[::1]:5000" gives host "::1" and
// port 5000, while "::1:5000" is refused for the colons left in its host.
bool host_and_port(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.starts_with('[') != host.ends_with(']')) return false;
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return false;
    // Five digits at most keep the number below 100000, so the sum can't overflow before the range
    // is tested.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number >= 1 && number <= 65535;
}

std::optional<std::string> not_listed_at(const site::Site& site) {
    auto why = site::unusable(site);
    if (!why) return std::nullopt;
    return "not listed: " + why->text;
}

}  // namespace

std::optional<std::string> listed_join(std::string_view answer) {
    auto read = proto::read_json(answer);
    if (!read) return std::nullopt;
    auto* object = std::get_if<proto::JsonValue::Object>(&read->value);
    if (!object) return std::nullopt;
    for (auto& [key, value] : *object) {
        if (key != "join") continue;
        auto* join = std::get_if<std::string>(&value.value);
        if (!join || join->size() > kMaxJoin) return std::nullopt;
        // Refuses spaces, control characters and bytes outside ASCII, whether char is signed or
        // not: as negative values those fail the first test, as large ones the second.
        for (char c : *join)
            if (c <= ' ' || c > '~') return std::nullopt;
        if (!host_and_port(*join)) return std::nullopt;
        return std::move(*join);
    }
    return std::nullopt;
}

// `site` is moved away first, so the reason is worked out from `site_`, which must stay declared
// before `unusable_`.
Heartbeats::Heartbeats(site::Site site, const std::vector<Listing>& listings,
                       const norv_net::server::ServerHandle& handle, std::optional<Who> who,
                       std::function<bool()> restart_planned, norv_net::LogSink log)
    : site_(std::move(site)),
      unusable_(not_listed_at(site_)),
      listings_(listings),
      handle_(handle),
      who_(who),
      restart_planned_(std::move(restart_planned)),
      log_(std::move(log)),
      last_lines_(listings.size()) {
    note_unusable();
}

void Heartbeats::note_unusable() {
    if (who_ == Who::everyone && unusable_) log_(*unusable_);
}

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// program.
Heartbeats::~Heartbeats() { wait(); }

bool Heartbeats::fired(Arm) {
    // A tick that comes during a slow pass is skipped, not queued.
    if (running_) return false;
    wait();  // the last pass's thread has finished its work
    std::vector<Sending> sends;
    const bool restarting = restart_planned_();
    for (const Listing& listing : listings_) {
        proto::ListingInfo fields = with_players(listing, handle_);
        if (restarting) fields.tags.insert(fields.tags.begin(), "restarting");
        if (mapping_.port)
            if (auto mapped = mapping_.port()) fields.port = *mapped;
        sends.push_back({listing.data, std::move(fields)});
    }
    // Set before the thread starts: set afterwards, it could overwrite the false of a quick pass
    // and block every later one.
    running_ = true;
    try {
        thread_ = std::thread([this, sends = std::move(sends)] {
            pass(sends);
            running_ = false;
        });
    } catch (const std::system_error& e) {
        running_ = false;
        for (std::size_t i = 0; i < listings_.size(); ++i)
            note(i, std::string("not listed: the heartbeat's thread: ") + e.what());
    }
    return false;
}

void Heartbeats::pass(const std::vector<Sending>& sends) {
    for (std::size_t i = 0; i < sends.size(); ++i) {
        const Sending& send = sends[i];
        std::string line;
        // An exception leaving the thread's function would end the program. Caught here, it costs
        // one listing its heartbeat and the rest still go.
        try {
            auto answer = site::send_heartbeat(site_, send.data->key, send.fields);
            if (answer) {
                // An answer without a usable address leaves the earlier one in place.
                if (auto join = listed_join(*answer)) {
                    std::lock_guard lock(mutex_);
                    listed_ = std::move(join);
                }
                line = "listed: \"" + send.data->fields.name + "\" is on " + site_.base;
            } else {
                line = "not listed: " + answer.error().text;
            }
        } catch (const std::exception& e) {
            line = std::string("not listed: the heartbeat failed: ") + e.what();
        }
        note(i, std::move(line));
    }
}

// `index` is the listing's place in `listings_`, whose size must stay as it was at construction.
// The line is printed after the lock is released, so a slow log holds nobody up.
void Heartbeats::note(std::size_t index, std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (last_lines_[index] == line) return;
        last_lines_[index] = line;
    }
    log_(std::move(line));
}

void Heartbeats::wait() {
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Heartbeats::listed_address() const {
    std::lock_guard lock(mutex_);
    return listed_;
}

void Heartbeats::tell_gone() {
    if (unusable_) return;  // nothing was sent
    // A heartbeat still on its way would list the server again after its gone notice.
    wait();
    for (const Listing& listing : listings_) {
        try {
            if (auto told = site::send_gone(site_, listing.data->key); !told)
                log_("the list was not told: " + told.error().text);
        } catch (const std::exception&) {
        }
    }
}

// Never suspends: the notices go out on the calling thread before it completes.
asio::awaitable<void> Heartbeats::send_gone_all() {
    tell_gone();
    co_return;
}

void Heartbeats::who_chosen(Who who) {
    if (who_ == Who::everyone && who != Who::everyone) tell_gone();
    who_ = who;
    {
        // When everyone stays chosen nothing has waited for the pass, so its thread may be in
        // note() now.
        std::lock_guard lock(mutex_);
        for (auto& line : last_lines_)
            line.reset();
    }
    note_unusable();
}

}  // namespace tavo::main
