/*
 * Keeps a server registered with the introducer for as long as its HostCheck handle lives.
 * start_host_check spawns one coroutine that loops over attempts: learn the public address by
 * STUN, connect, register, run a session, then back off. The handle and the coroutine share a
 * Task, whose status is read from outside and whose signal ends the coroutine. Knocks run as
 * coroutines of their own and share just the set of running targets, so they carry on across
 * attempts.
 */
#include "meet/host_check.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "base/hex.hpp"
#include "meet/address.hpp"
#include "meet/deadline.hpp"
#include "meet/knock.hpp"
#include "meet/read_say.hpp"
#include "meet/signature.hpp"
#include "proto/client_stream.hpp"
#include "proto/frame.hpp"
#include "quic/message_stream.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

using namespace std::chrono_literals;

// Owned jointly by the handle and the coroutine, so the signal is still there when a posted stop
// runs after the handle is gone.
struct HostCheck::Task {
    asio::any_io_executor executor;
    asio::cancellation_signal stop;
    std::atomic<HostStatus> status = kPending;
};

namespace {

constexpr auto kRegisterWait = 5s;
constexpr auto kTick = 20s;
constexpr auto kFirstBackoff = 5s;
constexpr auto kMostBackoff = 60s;
constexpr auto kShortBackoff = 2s;
constexpr auto kLongAttempt = 60s;
// The host sends its own knocks within its own bounds, whatever the introducer asks.
constexpr std::size_t kMostKnocks = 16;

const LogSink kQuiet = [](std::string) {};

// The addresses being knocked toward, shared by the knock tasks, which outlive the check.
struct Knocks {
    // One entry per knock in flight, so its size is also the count held against kMostKnocks. No
    // lock guards it: whatever touches it must run on the one executor without overlapping.
    std::set<UdpAddress> running;
};

// A mapped port replaces the port alone: learned port 40000 with mapped port 7777 is announced as
// 7777 on the learned IP.
UdpAddress announced(const UdpAddress& learned, std::optional<std::uint16_t> mapped) {
    return mapped ? UdpAddress(learned.address(), *mapped) : learned;
}

// Strict takes two or more answers that differ and no mapped port. A single answer has nothing to
// be compared with and counts as direct. An empty list is fine, since all_of then never calls
// front().
HostStatus status_of(const std::vector<UdpAddress>& learned, std::optional<std::uint16_t> mapped) {
    bool same = std::all_of(learned.begin(), learned.end(), [&](const UdpAddress& a) { return a == learned.front(); });
    return learned.size() < 2 || mapped || same ? kDirect : kStrict;
}

bool coin() {
    static thread_local std::minstd_rand bits{std::random_device{}()};
    return (bits() & 1) != 0;
}

void start_knock(const HostParts& parts, const std::shared_ptr<Knocks>& knocks, const UdpAddress& to) {
    // A visit from an address already being knocked toward, or one arriving while 16 knocks run,
    // is dropped and not queued.
    if (knocks->running.size() >= kMostKnocks || knocks->running.contains(to)) return;
    knocks->running.insert(to);
    // The lambda itself goes to co_spawn, which keeps it alive with its captures while the
    // coroutine runs. The clock is captured as a bare pointer, so it must outlive the last knock
    // and not just the check.
    auto run = [socket = parts.socket, clock = parts.clock, knocks, to]() -> asio::awaitable<void> {
        co_await knock(socket, to, *clock);
        // From here on a new visit from the same address starts a new knock.
        knocks->running.erase(to);
    };
    // Not bound to the check's stop: a knock runs to its end.
    asio::co_spawn(parts.executor, run, asio::detached);
}

// One session after "hosting": visits start knocks, every 20 s STUN again and "moved" once per change.
asio::awaitable<void> session(const HostParts& parts, const MeetConfig& config, std::optional<std::uint16_t> mapped,
                              HostCheck::Task& task, proto::MessageQueue<proto::Say>& reader,
                              quic::SendHalf& send, UdpAddress current, const std::shared_ptr<Knocks>& knocks) {
    const Clock& clock = *parts.clock;
    auto next_tick = clock.now() + kTick;
    for (;;) {
        bool due = clock.now() >= next_tick;
        std::optional<proto::FrameItem<proto::Say>> item;
        // Once a tick is due, a coin decides whether a queued message goes first, so a steady run
        // of visits can't hold the tick off for good. Before that, queued messages are taken at
        // once and the wait below ends at the tick.
        if (!due || coin()) item = reader.try_next();
        if (!item && !due) item = co_await reader.next_until(clock, next_tick);
        if (item) {
            // An item without a message is a reader error or the end of the stream; both end the
            // session.
            if (!*item || !**item) co_return;
            if (const auto* visit = std::get_if<proto::Say::Visit>(&(***item).value)) {
                if (config.test_mode || is_global(visit->at)) start_knock(parts, knocks, visit->at);
            }
            continue;
        }
        // Counted from the last due time, not from now, so a slow STUN round doesn't shift the
        // schedule: a tick due at 20 s that finishes at 23 s is followed by one at 40 s.
        next_tick += kTick;
        auto learned = co_await socket::learn_public_address(parts.socket, config.stun_servers);
        // A round without answers keeps the old status and address until the next tick.
        if (learned.empty()) continue;
        task.status = status_of(learned, mapped);
        UdpAddress now_at = announced(learned.front(), mapped);
        if (now_at == current) continue;
        current = now_at;
        // Built outside the co_await: g++ 12 frees a temporary made inside one twice.
        const proto::Say moved{proto::Say::Moved{current}};
        if (!co_await proto::write_message(send, moved, kQuiet)) co_return;
    }
}

// One attempt, from learning the addresses to the end of its session.
asio::awaitable<void> attempt(const HostParts& parts, const MeetConfig& config, std::optional<std::uint16_t> mapped,
                              HostCheck::Task& task, const std::shared_ptr<Knocks>& knocks) {
    // Each failure below is a plain return, as client_task sets the status afterwards. STUN comes
    // first because registration needs an address to announce.
    auto learned = co_await socket::learn_public_address(parts.socket, config.stun_servers);
    if (learned.empty()) co_return;
    UdpAddress at = announced(learned.front(), mapped);
    auto link = co_await connect_introducer(config, parts.fetch_list);
    if (!link) co_return;
    auto stream = co_await link->connection->open_bi();
    if (!stream) co_return;
    quic::Halves halves = quic::split(std::move(*stream));
    // The deadline is taken from steady_clock because register_host races against that clock, not
    // against parts.clock.
    auto registered = co_await register_host(*halves.send, *halves.recv, parts.certificate, parts.private_key, at,
                                             steady_clock().now() + kRegisterWait);
    if (!registered) co_return;
    task.status = status_of(learned, mapped);
    // The receive half now belongs to the reader; the send half stays in this frame for "moved".
    auto reader = proto::spawn_say_reader(co_await asio::this_coro::executor, std::move(halves.recv));
    co_await session(parts, config, mapped, task, *reader, *halves.send, at, knocks);
}

// Parameters are taken by value because the coroutine runs on after start_host_check has returned.
asio::awaitable<void> client_task(HostParts parts, MeetConfig config, std::optional<std::uint16_t> mapped,
                                  std::shared_ptr<HostCheck::Task> task) {
    const Clock& clock = *parts.clock;
    auto knocks = std::make_shared<Knocks>();
    // The certificate's last byte gives each server a fixed extra delay of 0 to 2,550 ms, for
    // example 640 ms for a byte of 64, which staggers servers that lost the introducer together.
    const auto spread =
        10ms * (parts.certificate.empty() ? 0 : std::to_integer<int>(parts.certificate.back()));
    Clock::duration backoff = kFirstBackoff;
    for (;;) {
        auto start = clock.now();
        co_await attempt(parts, config, mapped, *task, knocks);
        // Set after a finished session too, so a registered status lasts no longer than its
        // session.
        task->status = kUnreachable;
        // The doubling comes before the sleep, so quick failures wait 10, 20, 40, 60 and again 60
        // s. After an attempt of over 60 s the wait is 2 s, and later quick failures double from
        // there.
        if (clock.now() - start > kLongAttempt)
            backoff = kShortBackoff;
        else
            backoff = std::min<Clock::duration>(backoff * 2, kMostBackoff);
        co_await sync::sleep_for(clock, backoff + spread);
    }
}

}  // namespace

asio::awaitable<NetResult<void>> register_host(proto::SendStream& send, proto::RecvStream& recv,
                                               ByteView certificate, ByteView private_key, const UdpAddress& at,
                                               Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    // Captures by reference are sound here: the lambda and all it refers to stay in this frame
    // until the race is over.
    auto steps = [&]() -> asio::awaitable<NetResult<void>> {
        const proto::Say host{proto::Say::Host{hex(certificate)}};
        if (auto wrote = co_await proto::write_message(send, host, kQuiet); !wrote) {
            co_return Err{std::move(wrote).error()};
        }
        auto sign = co_await read_say(recv, deadline);
        if (!sign) co_return Err{std::move(sign).error()};
        // A stream that ended and a message of another kind both give null here.
        const auto* nonce = *sign ? std::get_if<proto::Say::Sign>(&(**sign).value) : nullptr;
        if (!nonce) co_return Err{NetError::protocol("expected sign")};
        auto signature = sign_challenge(private_key, nonce->nonce);
        if (!signature) co_return Err{NetError::key(std::move(signature).error())};
        const proto::Say answer{proto::Say::Signed{std::move(*signature), at}};
        if (auto wrote = co_await proto::write_message(send, answer, kQuiet); !wrote) {
            co_return Err{std::move(wrote).error()};
        }
        auto hosting = co_await read_say(recv, deadline);
        if (!hosting) co_return Err{std::move(hosting).error()};
        if (!*hosting || !std::holds_alternative<proto::Say::Hosting>((**hosting).value))
            co_return Err{NetError::protocol("expected hosting")};
        co_return NetResult<void>{};
    };
    // The reads carry the deadline themselves; this race puts the writes under it as well.
    auto raced = co_await before(steps(), steady_clock(), deadline);
    if (!raced) co_return Err{NetError::io(std::string(kNoAnswer))};
    co_return std::move(*raced);
}

HostCheck::HostCheck(std::shared_ptr<Task> task) : task_(std::move(task)) {}

HostCheck& HostCheck::operator=(HostCheck&& other) noexcept {
    // The old task is stopped before its pointer is replaced, or it would run on with no handle to
    // end it. Self-assignment must not stop it.
    if (this != &other) {
        stop();
        task_ = std::move(other.task_);
    }
    return *this;
}

HostCheck::~HostCheck() { stop(); }

void HostCheck::stop() {
    if (!task_) return;
    // The signal belongs to the task's executor, as do the awaits it cancels.
    auto executor = task_->executor;
    // Moving task_ out leaves the handle empty, so a second stop does nothing. The executor was
    // copied first because this same call empties task_.
    asio::post(executor, [task = std::move(task_)] { task->stop.emit(asio::cancellation_type::terminal); });
}

HostStatus HostCheck::status() const { return task_ ? task_->status.load() : kPending; }

HostCheck start_host_check(HostParts parts, MeetConfig config, std::optional<std::uint16_t> mapped_port) {
    auto task = std::make_shared<HostCheck::Task>();
    task->executor = parts.executor;
    auto executor = parts.executor;
    auto slot = task->stop.slot();
    // The slot bound to the completion handler is what connects stop.emit to the coroutine. The
    // executor was copied above because parts is moved away here.
    asio::co_spawn(executor, client_task(std::move(parts), std::move(config), mapped_port, task),
                   asio::bind_cancellation_slot(slot, [](const std::exception_ptr&) {}));
    return HostCheck(std::move(task));
}

HostStatus host_status(const HostCheck& check) { return check.status(); }

}  // namespace norv_net::meet
