/*
 * Drives the congestion controller on a hand-moved clock and records which losses and
 * acknowledgement flags it passes on to the controller inside it. Rig hands it a FakeMaker, whose
 * FakeInner writes into the Heard record and halves its window on each event, so the window also
 * tells how many events got through. Each table row runs on a fresh Rig. The replaced allocation
 * functions serve the whole program, but only the last test reads their count.
 */
#include "congestion/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "test_clock.hpp"

// Counts every allocation of this program, for the check that the per-packet calls make none. Every unaligned
// form is replaced, so that nothing this program frees with free() came from the runtime's own operator new.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++g_allocations;
    // malloc(0) may return null, which the throwing form would take for a lack of memory.
    return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size) {
    // Goes through the nothrow form, so that one request counts once and ends in malloc, matching
    // the free() in the deletes below.
    if (void* p = operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace norv_net::congestion {
namespace {

using namespace std::chrono_literals;
using test_support::TestClock;

// What the inner controller was told.
struct Heard {
    std::vector<std::uint64_t> losses;  // the bytes of each congestion event passed on
    std::vector<bool> app_limited;      // the flag of each acknowledgement
    int made = 0;
};

// Halves its window on every congestion event it hears.
class FakeInner final : public Inner {
public:
    FakeInner(Heard& heard, std::uint64_t window) : heard_(heard), window_(window) {}
    void on_ack(Instant, Instant, std::uint64_t, bool app_limited, const Rtt&) override {
        heard_.app_limited.push_back(app_limited);
    }
    void on_congestion_event(Instant, Instant, std::uint64_t bytes_lost) override {
        heard_.losses.push_back(bytes_lost);
        window_ /= 2;
    }
    void on_mtu(std::uint16_t size) override { window_ = std::max<std::uint64_t>(window_, 2u * size); }
    std::uint64_t window() const override { return window_; }

private:
    // A reference, so what was heard outlives this object when the controller replaces it.
    Heard& heard_;
    std::uint64_t window_;
};

class FakeMaker final : public InnerMaker {
public:
    explicit FakeMaker(Heard& heard) : heard_(heard) {}
    std::unique_ptr<Inner> make(Instant, std::uint16_t) const override {
        ++heard_.made;
        return std::make_unique<FakeInner>(heard_, 12'000);
    }

private:
    Heard& heard_;
};

// The order of the members matters: the controller is built from heard and clock, and is destroyed
// before the record its inner controller refers to.
struct Rig {
    Heard heard;
    TestClock clock;
    Controller controller{std::make_shared<FakeMaker>(heard), clock.now(), 1200};
    std::uint64_t packet = 0;

    void send(std::uint64_t bytes) { controller.on_sent(clock.now(), bytes, ++packet); }
    void lose(std::uint64_t bytes) { controller.on_congestion_event(clock.now(), clock.now(), false, bytes); }
    void persistent() { controller.on_congestion_event(clock.now(), clock.now(), true, 0); }
    void ack(std::chrono::milliseconds smoothed, std::chrono::milliseconds min, bool app_limited = false) {
        controller.on_ack(clock.now(), clock.now(), 1200, app_limited, Rtt{smoothed, min});
    }
    void end_acks(std::uint64_t in_flight) { controller.on_end_acks(clock.now(), in_flight, false, std::nullopt); }
};

TEST(CongestionController, DecidesWhichLossesTheInnerControllerHears) {
    struct Case {
        std::string name;
        std::function<void(Rig&)> steps;
        std::vector<std::uint64_t> losses_heard;
        std::vector<bool> app_limited_heard = {};
        std::uint64_t window = 12'000;
        int made = 1;
    };
    // The rows agree with a threshold of 4,800 bytes or a twentieth of the bytes sent, whichever
    // is larger: 200,000 sent give 10,000. A loss that only reaches it is withheld; one byte more
    // and that event is passed on with its own bytes, not the sum.
    const Case cases[] = {
        {"1.9 s after the start of the period the counters stay whole",
         [](Rig& r) {
             r.send(200'000);
             r.lose(4'000);
             r.clock.advance(1900ms);
             // Adds no bytes, but gives the controller the occasion to look at the clock, as the
             // counters decay on a send.
             r.send(0);
             r.lose(6'000);  // 10,000 of 200,000: at the threshold
             r.lose(1);
         },
         {1}, {}, 6'000},
        {"at 2.0 s both are halved before the new bytes count",
         [](Rig& r) {
             r.send(200'000);
             r.lose(4'000);
             // Halving both gives a threshold of 5,000. Left whole, 4,000 + 3,001 would be under
             // 10,000 and nothing would be heard.
             r.clock.advance(2000ms);
             r.send(0);      // 100,000 sent, 2,000 lost
             r.lose(3'000);  // 5,000: at the threshold
             r.lose(1);
         },
         {1}, {}, 6'000},
        {"4,800 bytes lost are ignored, the 4,801st passes",
         [](Rig& r) {
             r.lose(4'800);
             r.lose(1);
         },
         {1}, {}, 6'000},
        {"200,000 sent give a threshold of 10,000",
         [](Rig& r) {
             r.send(200'000);
             r.lose(10'000);
             r.lose(1);
         },
         {1}, {}, 6'000},
        {"an event of 0 bytes (an ECN mark) is ignored on a quiet path", [](Rig& r) { r.lose(0); }, {}},
        {"an event of 0 bytes passes once earlier losses are over the threshold",
         [](Rig& r) {
             r.lose(4'801);
             r.lose(0);
         },
         {4'801, 0}, {}, 3'000},
        {"with the delay rising every loss passes",
         [](Rig& r) {
             // A twentieth of this is 50,000, so only the rising delay can let a single byte
             // through.
             r.send(1'000'000);
             r.ack(200ms, 100ms);
             r.lose(1);
             r.lose(0);
         },
         {1, 0}, {false}, 3'000},
        {"persistent congestion starts over: window, counters and delay",
         [](Rig& r) {
             r.send(10'000);
             r.ack(200ms, 100ms);
             r.lose(100'000);
             // The second inner controller starts again at 12,000; the 6,000 left by the loss of
             // 100,000 goes with the first.
             r.persistent();
             r.lose(4'800);  // heard if either counter or the delay had survived
         },
         {100'000}, {false}, 12'000, 2},
        {"an application-limited ack counts as limited only with less than half the window in flight",
         [](Rig& r) {
             // Half of the 12,000 window is 6,000, so this is not less than half. The bytes in
             // flight told here apply to the acks that follow.
             r.end_acks(6'000);
             r.ack(10ms, 10ms, true);
             r.end_acks(5'999);
             r.ack(10ms, 10ms, true);
             r.ack(10ms, 10ms, false);
         },
         {}, {false, true, false}},
        {"150 ms over a 100 ms minimum is not rising, 151 ms is",
         [](Rig& r) {
             // A quarter of 100 ms is only 25, yet 150 still counts as flat: the margin here is 50
             // ms.
             r.ack(150ms, 100ms);
             r.lose(1);
             r.ack(151ms, 100ms);
             r.lose(1);
         },
         {1}, {false, false}, 6'000},
        {"over a 400 ms minimum the margin is a quarter, 100 ms",
         [](Rig& r) {
             r.ack(500ms, 400ms);
             r.lose(1);
             r.ack(501ms, 400ms);
             r.lose(1);
         },
         {1}, {false, false}, 6'000},
        {"the counters decay only when something is sent",
         [](Rig& r) {
             r.send(200'000);
             r.lose(9'000);
             r.clock.advance(10s);
             r.lose(1'001);  // 10,001 of 200,000
         },
         {1'001}, {}, 6'000},
        {"no minimum yet: not rising",
         [](Rig& r) {
             // Called directly, since Rig::ack always gives a minimum.
             r.controller.on_ack(r.clock.now(), r.clock.now(), 1200, false, Rtt{333ms, std::nullopt});
             r.lose(1);
         },
         {}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.steps(rig);
        EXPECT_EQ(rig.heard.losses, c.losses_heard);
        EXPECT_EQ(rig.heard.app_limited, c.app_limited_heard);
        EXPECT_EQ(rig.controller.window(), c.window);
        EXPECT_EQ(rig.heard.made, c.made);
    }
}

TEST(CongestionController, SentAndAckedAllocateNothing) {
    Rig rig;
    const Rtt rtt{20ms, 10ms};
    // FakeInner stores one flag per ack, and without the room made here the growth of that vector
    // would be counted.
    rig.heard.app_limited.reserve(10'000);
    // Read once the Rig is built. The counter covers the whole program, so whatever else allocates
    // inside the loop counts too.
    const std::uint64_t before = g_allocations;
    for (int i = 0; i < 10'000; ++i) {
        // 10,000 steps of 1 ms make 10 s, so the loop also runs through the halving of the
        // counters, due after 2 s.
        rig.clock.advance(1ms);
        rig.controller.on_sent(rig.clock.now(), 1200, std::uint64_t(i));
        rig.controller.on_ack(rig.clock.now(), rig.clock.now(), 1200, false, rtt);
        rig.controller.on_end_acks(rig.clock.now(), 6000, false, std::nullopt);
    }
    EXPECT_EQ(g_allocations - before, 0u);
}

}  // namespace
}  // namespace norv_net::congestion
