// The passes look only at the players a datagram can reach (grid cells, the
// unplaced, the seated, the tables due for a rebuild). Here a random scene is
// played twice: once through them, once through a plain walk over every
// player as the passes did before, and both must agree on every recipient and
// every relay table after every step.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "server/distance.hpp"
#include "server/fake_connection.hpp"
#include "server/relay/recipients.hpp"
#include "server/relay/schedule.hpp"

namespace norv_net::server::relay {
namespace {

using namespace std::chrono_literals;

struct NullSink : outbox::Sink {
    void push(const outbox::OutKey&, outbox::Payload) override {}
};

// The walk over every player in number order.
namespace plain {

// A player without a position is not cut by distance. The test is a negated <= rather than >, so a
// distance that came out as NaN counts as beyond.
bool beyond(const RosterFields& r, const proto::Vec3& from, float range) {
    return r.pos && !(distance(*r.pos, from) <= range);
}
// An empty time is not young, so something not yet sent is due. Exactly span old is no longer
// young either: sent at 0 with a span of 115 ms, it is due again at 115.
bool younger_than(const std::optional<Instant>& at, Instant now, Clock::duration span) {
    return at && elapsed(*at, now) < span;
}
void add(std::vector<Receiver>& out, const Player& r, std::uint32_t bit) {
    if (r.outbox) out.push_back({r.outbox.get(), (r.mod_v1 & bit) != 0});
}

void pose_targets(ServerState& s, Source kind, std::uint32_t id, const proto::Vec3& from, std::uint32_t sender,
                  Instant now, std::vector<Receiver>& out) {
    std::uint32_t zone = s.zone_of(sender);
    refresh_schedules(s, now);
    for (auto& [n, r] : s.players) {
        // These cuts come before try_emplace, so a player that is too far or in another zone gets
        // no new entry. compare_tables would notice an entry that one side made and the other did
        // not.
        if (n == sender || r.zone != zone || beyond(r, from, 150)) continue;
        RelayEntry& e = r.relay.try_emplace(RelayKey{std::uint32_t(kind), id}, default_entry()).first->second;
        // An empty pose_every means no poses from this source. pose_sent_at moves just when a pose
        // is due, so skipped poses do not push the next one back.
        if (!e.pose_every || younger_than(e.pose_sent_at, now, *e.pose_every)) continue;
        e.pose_sent_at = now;
        add(out, r, 8);
    }
}

void state_targets(ServerState& s, Source kind, std::uint32_t id, const proto::Vec3& from, std::uint32_t sender,
                   bool changed, bool keyframe, Instant now, std::vector<Receiver>& out) {
    std::uint32_t zone = s.zone_of(sender);
    bool street = false, vehicle = false;
    if (auto o = s.objects.find(id); kind == Source::Object && o != s.objects.end()) {
        street = o->second.street.has_value();
        vehicle = o->second.kind == proto::PedOrVehicle::Vehicle;
    }
    refresh_schedules(s, now);
    for (auto& [n, r] : s.players) {
        if (n == sender || r.zone != zone || (street && !r.street)) continue;
        // Keyframes and recently seated passengers pass before the distance cut and leave the
        // relay entry alone, so they neither use up nor restart the thinning below.
        if ((vehicle && r.car == id && under_2s_old(r.seated_at, now)) || keyframe) {
            add(out, r, 16);
            continue;
        }
        if (beyond(r, from, 400)) continue;
        // Unlike a pose, a state makes no entry: with none there it goes out unthinned.
        auto entry = r.relay.find(RelayKey{std::uint32_t(kind), id});
        if (entry == r.relay.end()) {
            add(out, r, 16);
            continue;
        }
        RelayEntry& e = entry->second;
        // How many unchanged states may be dropped in a row. Either limit ends the dropping, the
        // count or the age: at 85 ms with states 30 ms apart, one goes at 0, the one at 30 is
        // dropped, and the one at 60 goes because the allowance of 1 is spent, though 85 ms have
        // not passed.
        int allowance = e.state_every >= 135ms ? 2 : e.state_every >= 85ms ? 1 : 0;
        if (!changed && e.skipped < allowance && younger_than(e.state_sent_at, now, e.state_every)) {
            ++e.skipped;
            continue;
        }
        e.state_sent_at = now;
        e.skipped = 0;
        add(out, r, 16);
    }
}

// Only the recipients of a mark about a vehicle the sender owns.
std::vector<ConnectionHandle> vehicle_mark(ServerState& s, std::uint32_t sender, const proto::NetObject& o,
                                           Instant now) {
    std::vector<ConnectionHandle> out;
    for (auto& [n, r] : s.players) {
        if (n == sender || r.zone != s.zone_of(sender) || (o.street && !r.street)) continue;
        if ((r.car == o.id && under_2s_old(r.seated_at, now)) || !beyond(r, o.pos, 400)) out.push_back(r.connection);
    }
    return out;
}

}  // namespace plain

// Where the scene puts things: mostly a few km² around the cell edges at
// multiples of 400 m, some on the edges exactly, some far out or huge.
proto::Vec3 somewhere(std::mt19937& random) {
    std::uniform_real_distribution<float> spread(-1700, 1700);
    std::uniform_int_distribution<int> pick(0, 19);
    auto axis = [&]() -> float {
        switch (pick(random)) {
            case 0: return 400.0f * float(pick(random) - 10);
            // The nearest float on the zero side of an edge, just under 400 or just above -400, so
            // that both sides of the cell boundary are tried.
            case 1: return std::nextafter(400.0f * float(pick(random) - 10), 0.0f);
            case 2: return pick(random) % 2 ? 3e38f : -3e38f;
            // 419430400 is 400 * 2^20. Floats of this size lie 32 apart, so the offsets are
            // rounded: 150 becomes 160.
            case 3: return 419430400.0f + float(pick(random) - 10) * 150;  // around the folding edge
            case 4: return 1e30f;
            default: return spread(random);
        }
    };
    float x = axis(), y = axis();
    return {x, y, std::uniform_real_distribution<float>(-300, 300)(random)};
}

// Draws each random value once and applies it to both states, so a difference afterwards comes
// from the passes. The test fills the scene with join and place_object, then repeats stir, send
// and compare_tables, with probe now and then; send leaves refreshed for compare_tables to read.
struct Twins {
    asio::io_context io;
    ServerState grid, walk;  // the same scene: through the passes, through the plain walk
    std::mt19937 random;
    Instant now = Instant(std::chrono::hours(1000));
    // Both states share the same outbox and connection objects, so one map serves the two sides.
    // Entries outlive their players; if a new object gets a freed address, its owner is written
    // over the old one.
    std::map<const void*, std::uint32_t> owner_of;  // outbox or connection to player number
    std::uint32_t next_number = 1;
    bool refreshed = false;  // the last datagram was a pose or a state: no table is due

    explicit Twins(unsigned seed) : random(seed) {}

    // From 0 to n - 1. n must be at least 1, since 0 - 1 wraps round to the full 32-bit range.
    std::uint32_t any(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); }
    bool chance(int percent) { return any(100) < std::uint32_t(percent); }

    // A change made alike in both.
    template <class F>
    void change(std::uint32_t number, F&& f) {
        // f runs twice, once per state, so it must not draw random numbers or make an outbox
        // itself. refresh follows because f writes straight into the player and the lookup by
        // place has to learn of it.
        for (ServerState* s : {&grid, &walk}) {
            f(s->players.at(number));
            s->players.refresh(number);
        }
    }
    std::optional<std::uint32_t> some_player() {
        if (grid.players.empty()) return std::nullopt;
        auto it = grid.players.begin();
        std::advance(it, any(std::uint32_t(grid.players.size())));
        return it->first;
    }

    void join() {
        Player p;
        p.set_info({next_number, "", "", std::nullopt});
        p.zone = any(3);
        if (!chance(10)) p.pos = somewhere(random);
        p.street = chance(30);
        p.mod_v1 = any(4) * 8;
        p.outbox = std::make_shared<NullSink>();
        p.connection = std::make_shared<test_support::FakeConnection>(io.get_executor());
        owner_of[p.outbox.get()] = next_number;
        owner_of[p.connection.get()] = next_number;
        grid.players.emplace(next_number, p);
        walk.players.emplace(next_number, p);
        ++next_number;
    }

    void place_object(std::uint32_t id) {
        proto::NetObject o;
        o.id = id;
        // 0 stands for no owner, as player numbers start at 1. The owner may leave later while the
        // object stays, which send allows for.
        o.owner = some_player().value_or(0);
        o.kind = chance(60) ? proto::PedOrVehicle::Vehicle : proto::PedOrVehicle::Ped;
        o.pos = chance(50) && o.owner && grid.players.at(o.owner).pos ? *grid.players.at(o.owner).pos
                                                                      : somewhere(random);
        o.tag = chance(30) ? 0x80000000u : 0;
        if (chance(25)) o.street = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>{1, 1, 1};
        grid.objects[id] = o;
        walk.objects[id] = o;
    }

    // One change of the scene.
    void stir() {
        std::optional<std::uint32_t> who = some_player();
        std::uint32_t what = any(100);
        // Of 100 draws 6 join and 3 leave, so over the roughly 1200 stirs of a run the 60 players
        // grow by about 36. An empty scene joins whatever was drawn, as there is nobody to change.
        if (!who || what < 6) return join();
        std::uint32_t n = *who;
        if (what < 9) {
            grid.players.erase(n);
            walk.players.erase(n);
        } else if (what < 50) {
            float step = std::uniform_real_distribution<float>(-60, 60)(random);
            std::uint32_t axis = any(2);
            change(n, [&](Player& p) {
                if (p.pos) (*p.pos)[axis] += step;  // walks, and now and then over a cell edge
            });
        } else if (what < 60) {
            proto::Vec3 to = somewhere(random);
            change(n, [&](Player& p) { p.pos = to; });
        } else if (what < 64) {
            change(n, [](Player& p) { p.pos.reset(); });
        } else if (what < 69) {
            std::uint32_t zone = any(3);
            change(n, [&](Player& p) { p.zone = zone; });
        } else if (what < 79) {
            // Cars 1 to 12 are half of the object ids. Times up to 2999 ms back put about two
            // thirds of the seatings inside the 2 s that count as seated.
            std::uint32_t car = 1 + any(12);
            Instant at = now - any(3000) * 1ms;
            bool seated = chance(70);
            change(n, [&](Player& p) {
                p.car = car;
                p.seated_at = seated ? std::optional(at) : std::nullopt;
            });
        } else if (what < 83) {
            change(n, [](Player& p) { p.street = !p.street; });
        } else if (what < 84) {
            // A game that joins again keeps its number with another outbox and other bits.
            auto box = std::make_shared<NullSink>();
            owner_of[box.get()] = n;
            std::uint32_t bits = any(4) * 8;
            change(n, [&](Player& p) {
                p.outbox = box;
                p.mod_v1 = bits;
            });
        } else if (what < 86) {
            // Cleared (due at once) or put ahead (due only 250 ms after that).
            std::optional<Instant> at = chance(50) ? std::nullopt : std::optional(now + 1s);
            change(n, [&](Player& p) { p.relay_at = at; });
        } else {
            place_object(1 + any(24));
        }
    }

    std::vector<std::uint32_t> numbers(const std::vector<Receiver>& list) {
        // The compact flag becomes the lowest bit: player 7 gives 14 plain and 15 compact.
        // Comparing these lists therefore checks order, duplicates and the form as well as who is
        // in them. An outbox missing from owner_of throws.
        std::vector<std::uint32_t> out;
        for (const Receiver& r : list)
            out.push_back(owner_of.at(r.outbox) * 2 + r.compact);
        return out;
    }
    std::vector<std::uint32_t> numbers(const std::vector<ConnectionHandle>& list) {
        std::vector<std::uint32_t> out;
        for (const ConnectionHandle& c : list)
            out.push_back(owner_of.at(c.get()));
        return out;
    }

    // One datagram from a random sender, through both; how many it reached.
    std::size_t send() {
        // Stays false through the early returns and the marks; set to true at the end, after a
        // pose or a state has been through both sides.
        refreshed = false;
        std::optional<std::uint32_t> sender = some_player();
        if (!sender) return 0;
        std::uint32_t n = *sender;
        const Player& p = grid.players.at(n);
        std::uint32_t id = n;
        Source kind = Source::Player;
        proto::Vec3 from = p.pos.value_or(somewhere(random));
        if (chance(40)) {
            kind = Source::Object;
            id = 1 + any(24);
            if (auto o = grid.objects.find(id); o != grid.objects.end()) from = o->second.pos;
        }
        std::uint32_t what = any(100);
        std::vector<Receiver> a, b;
        if (what < 35) {
            pose_targets(grid, kind, id, from, {n, p.zone}, now, a);
            plain::pose_targets(walk, kind, id, from, n, now, b);
        } else if (what < 90) {
            bool changed = chance(30), keyframe = chance(10);
            WholeZone whole;
            state_targets(grid, kind, id, from, {n, p.zone}, changed, keyframe, now, a, chance(50) ? &whole : nullptr);
            // When the pass sets whole.zone it leaves a empty and names a ready list plus the one
            // index to leave out. Spelling it out into a lets the comparison below serve both
            // answers.
            if (whole.zone) {
                EXPECT_TRUE(a.empty());
                for (std::size_t i = 0; i < whole.zone->receivers.size(); ++i)
                    if (i != whole.except) a.push_back(whole.zone->receivers[i]);
            }
            plain::state_targets(walk, kind, id, from, n, changed, keyframe, now, b);
        } else {
            auto o = grid.objects.find(id);
            if (o == grid.objects.end()) return 0;
            std::uint32_t owner = o->second.owner;
            auto found = grid.players.find(owner);
            if (found == grid.players.end()) return 0;
            found->second.mark_window_at.reset();  // the rate of marks is not what is compared here
            auto got = mark_targets(grid, owner, found->second.connection, 1, id, now);
            EXPECT_EQ(got.has_value(), o->second.kind == proto::PedOrVehicle::Vehicle);
            if (!got) return 0;
            std::vector<ConnectionHandle> want = plain::vehicle_mark(walk, owner, o->second, now);
            EXPECT_EQ(numbers(got->to), numbers(want));
            return want.size();
        }
        refreshed = true;
        EXPECT_EQ(numbers(a), numbers(b));
        return b.size();
    }

    // Every relay table alike, and nobody left with a table due.
    void compare_tables() {
        for (auto& [n, p] : walk.players) {
            const Player& q = grid.players.at(n);
            ASSERT_EQ(q.relay_at, p.relay_at) << "player " << n;
            ASSERT_TRUE(q.relay == p.relay) << "player " << n;
            if (refreshed && p.pos) {
                EXPECT_TRUE(p.relay_at && elapsed(*p.relay_at, now) < kRebuildEvery) << n;
            }
        }
    }

    // The grid's candidates hold everybody a full scan finds within the range.
    void probe() {
        proto::Vec3 at = somewhere(random);
        std::uint32_t zone = any(3);
        for (float range : {150.0f, 400.0f}) {
            std::vector<std::uint32_t> near;
            // near fills in roster indices, not player numbers, and may name players out of range,
            // so the distance is checked again. Zones are not filtered here: a candidate from
            // another zone within range makes the sets differ.
            grid.players.near(zone, at, range, near);
            std::set<std::uint32_t> got;
            auto roster = grid.players.roster();
            for (std::uint32_t i : near)
                if (distance(*roster[i].fields.pos, at) <= range) got.insert(roster[i].number);
            std::set<std::uint32_t> want;
            for (auto& [n, p] : walk.players)
                if (p.zone == zone && p.pos && distance(*p.pos, at) <= range) want.insert(n);
            EXPECT_EQ(got, want);
        }
    }
};

TEST(Reach, TheIndexedPassesAgreeWithAWalkOverEveryone) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Twins t(seed);
        for (int i = 0; i < 60; ++i)
            t.join();
        for (std::uint32_t id = 1; id <= 24; ++id)
            t.place_object(id);
        std::size_t reached = 0;
        // An ASSERT in compare_tables leaves just that method, so the loop has to look for the
        // failure itself. It stays set for the whole test: later seeds then take no steps, and
        // their reached check fails too.
        for (int step = 0; step < 3000 && !testing::Test::HasFatalFailure(); ++step) {
            t.now += t.any(40) * 1ms + (t.chance(2) ? 300ms : 0ms);
            if (t.chance(40)) t.stir();
            reached += t.send();
            t.compare_tables();
            if (step % 10 == 0) t.probe();
        }
        EXPECT_GT(reached, 3000u);  // the scene was not empty of traffic
    }
}

}  // namespace
}  // namespace norv_net::server::relay
