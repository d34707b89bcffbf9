/*
 * Keeps the weather as a segment that goes from one hash to another, and decides when a new
 * segment may replace it. The free functions judge a segment at its sample_ms, and the Weather
 * class applies them to the server's World under its locks. A change asked for on a running server
 * goes through request, which starts a segment, leaves things as they are, or parks the hash in
 * the pending slot. step_cycle has to be called again and again: it applies a parked hash first,
 * then draws the cycle's next weather once the current period is over.
 */
#include "weather/cycle.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "server/world.hpp"
#include "base/text.hpp"
#include "weather/hash.hpp"

namespace tavo::weather {

using norv_net::proto::WeatherSegment;
using norv_net::proto::World;
namespace server = norv_net::server;

namespace {

constexpr std::uint32_t kBlendMs = 30000;
// The largest doubles that single precision still rounds below 1 and below one half.
constexpr double kBlendEnd = 1 - 0x1p-25;
constexpr double kHalfway = 0.5 - 0x1p-26;

// One weather and what may follow it. Only the first `count` entries of `next` are filled; the
// others are empty views, which pick never reaches because it takes the remainder by `count`.
struct Row {
    std::string_view from;
    std::array<std::string_view, 4> next;
    std::size_t count;
};
// Entries repeat where a weather is more likely; hurricane is never drawn.
constexpr std::array<Row, 8> kSuccessors = {{
    {"sunny", {"sunny", "clear", "clear"}, 3},
    {"clear", {"clear", "sunny", "clouds"}, 3},
    {"clouds", {"clouds", "clear", "overcast", "sunny"}, 4},
    {"overcast", {"overcast", "clouds", "drizzle", "fog"}, 4},
    {"fog", {"fog", "overcast", "clouds"}, 3},
    {"drizzle", {"drizzle", "overcast", "rain", "clouds"}, 4},
    {"rain", {"rain", "drizzle", "thunder", "overcast"}, 4},
    {"thunder", {"thunder", "rain", "rain"}, 3},
}};
// Used for the first draw of a cycle, and by row_of for a name without a row. "clear" holds two of
// the four places.
constexpr Row kStart = {"", {"sunny", "clear", "clear", "clouds"}, 4};

// Each step can be undone, so different seeds give different results and only 0 gives 0.
// clock_seed sets the lowest bit and so never hands in 0.
std::uint64_t xorshift(std::uint64_t s) {
    std::uint64_t h = s ^ (s << 13);
    h ^= h >> 7;
    h ^= h << 17;
    return h;
}

// Whole minutes from 480 s to 480 + 60 * 12 = 1200 s. For h = 0x500 the shifted value is 5, which
// gives 780 s.
std::chrono::seconds period(std::uint64_t h) { return std::chrono::seconds(480 + 60 * ((h >> 8) % 13)); }

std::string_view pick(const Row& row, std::uint64_t h) { return row.next[h % row.count]; }

const Row& row_of(std::string_view name) {
    for (const Row& row : kSuccessors)
        if (row.from == name) return row;
    return kStart;
}

void new_segment(World& w, std::uint32_t a, bool instant, std::uint64_t epoch) {
    // Taken before the segment is replaced: a blend that is cut short goes on from the weather
    // shown at that moment.
    std::uint32_t c = shown_weather(w);
    WeatherSegment next;
    next.epoch = epoch;
    if (w.weather_segment) {
        const WeatherSegment& old = *w.weather_segment;
        // At the largest value the revision stays put, as wrapping to 0 would make a newer segment
        // look older.
        next.revision = old.revision == std::numeric_limits<std::uint64_t>::max() ? old.revision : old.revision + 1;
        next.start_ms = next.sample_ms = old.sample_ms;
    } else {
        next.revision = 1;
    }
    // Hash 0 is "none", which has nothing to blend with, so a change to or from it happens at
    // once, as an instant one does.
    if (a != 0 && c != 0 && !instant) {
        next.from = c;
        next.to = a;
        next.duration_ms = c != a ? kBlendMs : 0;
    } else {
        next.from = next.to = a;
    }
    // Assigned last, because `old` refers into the segment that this overwrites.
    w.weather_segment = next;
    w.weather = a;
}

}  // namespace

std::uint64_t clock_seed(const norv_net::Clock& clock) {
    auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 1;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) | 1;
}

// A zero duration counts as finished, which also avoids dividing by it, and a sample before the
// start counts as no progress.
double blend_progress(const WeatherSegment& s) {
    if (s.duration_ms == 0) return 1;
    double elapsed = s.sample_ms > s.start_ms ? static_cast<double>(s.sample_ms - s.start_ms) : 0.0;
    return std::min(elapsed / s.duration_ms, 1.0);
}

bool still_blending(const WeatherSegment& s) { return s.duration_ms != 0 && blend_progress(s) < kBlendEnd; }

std::uint32_t shown_weather(const World& w) {
    if (!w.weather_segment) return w.weather;
    const WeatherSegment& s = *w.weather_segment;
    // In a 30000 ms blend, 14999 ms is about 0.49997 and still shows `from`; 15000 ms is 0.5 and
    // shows `to`.
    return s.duration_ms != 0 && blend_progress(s) < kHalfway ? s.from : s.to;
}

bool request(World& w, Pending& pending, std::uint32_t a, bool instant, std::uint64_t epoch) {
    const auto& seg = w.weather_segment;
    // During a blend w.weather already holds its target. While clear blends to rain, a request for
    // clouds waits; a request for rain after that drops the wait, since rain is coming anyway.
    // Hash 0 and instant requests skip this branch and cut the blend short.
    if (a != 0 && !instant && seg && still_blending(*seg)) {
        pending.waiting = a != w.weather;
        pending.hash = a;
        return pending.waiting;
    }
    pending.waiting = false;
    // Asking for the weather already in force starts no segment, unless there is none yet or a
    // blend has to be cut short.
    if (a != w.weather || !seg || still_blending(*seg)) new_segment(w, a, instant, epoch);
    return false;
}

Weather::Weather() : Weather([] { return clock_seed(norv_net::steady_clock()); }) {}

Weather::Weather(SeedSource seed) : seed_(std::move(seed)) {}

std::uint64_t Weather::draw() const { return xorshift(seed_()); }

std::uint64_t Weather::segment_epoch() {
    // Drawn once, so that all segments of this Weather carry the same epoch; threads that arrive
    // together wait for the one draw.
    std::call_once(epoch_drawn_, [this] { epoch_ = draw(); });
    return epoch_;
}

void Weather::start_weather(World& world, std::uint32_t hash, bool instant) {
    new_segment(world, hash, instant, segment_epoch());
}

Change Weather::publish(const server::ServerHandle& handle, std::uint32_t hash, bool instant) {
    bool queued = false;
    std::uint64_t epoch = segment_epoch();
    auto world = server::world::change(handle, [&](World& w) {
        std::lock_guard pending(pending_lock_);
        queued = request(w, pending_, hash, instant, epoch);
        return norv_net::Result<void>{};
    });
    // When the change fails, the caller gets a default World.
    return {world ? *world : World{}, queued};
}

Change Weather::set(const server::ServerHandle& handle, std::uint32_t hash, bool instant) {
    std::lock_guard serial(weather_lock_);
    // Cleared under weather_lock_, which step_cycle holds too, so a step can't publish a drawn
    // weather over the fixed one.
    cycle_on_ = false;
    return publish(handle, hash, instant);
}

// The caller holds weather_lock_. One draw gives both the name and the period, and cycle_lock_ is
// released on return, before a caller goes on to publish.
std::string_view Weather::begin_cycle(const norv_net::Clock& clock) {
    cycle_on_ = true;
    std::uint64_t h = draw();
    std::lock_guard cycle(cycle_lock_);
    cycle_name_ = pick(kStart, h);
    cycle_until_ = clock.now() + period(h);
    return cycle_name_;
}

std::string_view Weather::start_cycle(const norv_net::Clock& clock) {
    std::lock_guard serial(weather_lock_);
    return begin_cycle(clock);
}

Change Weather::restart_cycle(const server::ServerHandle& handle) {
    std::lock_guard serial(weather_lock_);
    std::string_view first = begin_cycle(handle.clock());
    return publish(handle, hash_of(first), false);
}

norv_net::Result<bool> Weather::parse_argument(const server::ServerHandle& handle, std::string_view text,
                                               bool instant) {
    const std::string word = norv_net::text::lower_ascii(norv_net::text::trim_white_space(text));
    // set takes weather_lock_ itself and the mutex is not recursive, so only the "cycle" branch
    // below locks it here.
    if (word == "none") return set(handle, 0, instant).queued;
    if (word == "cycle") {
        std::lock_guard serial(weather_lock_);
        if (cycle_on_) return false;
        std::string_view first = begin_cycle(handle.clock());
        return publish(handle, hash_of(first), instant).queued;
    }
    if (std::find(kNames.begin(), kNames.end(), word) != kNames.end())
        return set(handle, hash_of(word), instant).queued;
    std::string known;
    for (std::string_view name : kNames)
        known += std::string(name) + " ";
    return norv_net::Err{"no weather `" + word + "`: " + known + "none cycle"};
}

std::string Weather::describe_cycle(const norv_net::Clock& clock) const {
    std::lock_guard cycle(cycle_lock_);
    if (!cycle_on_ || !cycle_until_) return "weather cycle off";
    auto left = *cycle_until_ - clock.now();
    // Cut down to whole minutes: 7 min 59 s reads as 7, and a time already past reads as 0.
    auto minutes = left.count() > 0 ? std::chrono::duration_cast<std::chrono::minutes>(left).count() : 0;
    return "weather cycle: " + std::string(cycle_name_) + " for " + std::to_string(minutes) + " more min";
}

void Weather::apply_pending(const server::ServerHandle& handle) {
    std::uint64_t epoch = segment_epoch();
    (void)server::world::change(handle, [&](World& w) {
        if (w.weather_segment && still_blending(*w.weather_segment)) return norv_net::Result<void>{};
        std::lock_guard pending(pending_lock_);
        if (!pending_.waiting) return norv_net::Result<void>{};
        // Cleared under the lock together with the new segment, so a request is applied once.
        pending_.waiting = false;
        new_segment(w, pending_.hash, false, epoch);
        return norv_net::Result<void>{};
    });
}

std::optional<Stepped> Weather::step_cycle(const server::ServerHandle& handle) {
    std::lock_guard serial(weather_lock_);
    // Done before the cycle is looked at, because a fixed weather can be waiting while the cycle
    // is off.
    apply_pending(handle);
    if (!cycle_on_) return std::nullopt;
    std::string_view next;
    {
        std::lock_guard cycle(cycle_lock_);
        auto now = handle.clock().now();
        if (!cycle_until_ || *cycle_until_ > now) return std::nullopt;
        std::uint64_t h = draw();
        std::string_view previous = cycle_name_;
        next = pick(row_of(previous), h);
        cycle_name_ = next;
        cycle_until_ = now + period(h);
        // The same weather drawn again gets a fresh period but no new segment, so nothing is
        // reported.
        if (next == previous) return std::nullopt;
    }
    // Outside the block above, so cycle_lock_ is free before publish takes the state lock.
    Change change = publish(handle, hash_of(next), false);
    return Stepped{std::string(next), change.world};
}

}  // namespace tavo::weather
