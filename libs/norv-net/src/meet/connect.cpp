/*
 * Finds the introducer's address and fingerprint, resolves the name on a separate thread, and
 * opens a QUIC connection to it over a socket and endpoint made for that purpose. A receive task
 * runs beside the connection and holds its own shares of both, so letting go of a link means
 * closing the socket explicitly. The link's destructor does that, after a short farewell when
 * there is a connection to end.
 */
#include "meet/connect.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "client/resolve.hpp"
#include "meet/deadline.hpp"
#include "meet/read_say.hpp"
#include "quic/socket_link.hpp"
#include "security/tls.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kConnectWait = 5s;
constexpr auto kRetireWait = 1s;

const LogSink kQuiet = [](std::string) {};

// A name lookup blocks, so it runs on a thread of its own; the awaiting task resumes on its own executor.
asio::awaitable<Result<UdpAddress>> resolve_aside(std::string text) {
    struct Job {
        std::mutex lock;
        std::optional<Result<UdpAddress>> answer;
        sync::Wake done;
    };
    // Shared with the detached thread, which may finish after the awaiting task has gone.
    auto job = std::make_shared<Job>();
    try {
        std::thread([job, text = std::move(text)] {
            auto answer = client::resolve(text);
            std::lock_guard hold(job->lock);
            job->answer = std::move(answer);
            job->done.notify();
        }).detach();
    } catch (const std::system_error& e) {
        // The system could not start a thread; that becomes an ordinary lookup failure.
        co_return Err{std::string(e.what())};
    }
    for (;;) {
        {
            // The answer is checked before each wait, so a lookup that has already finished is
            // picked up at once. The lock is released before the wait, or the thread could not
            // store its answer.
            std::lock_guard hold(job->lock);
            if (job->answer) co_return std::move(*job->answer);
        }
        co_await job->done.wait();
    }
}

struct Target {
    std::string address;
    std::string fingerprint;
};

asio::awaitable<NetResult<Target>> target_of(const MeetConfig& config, const ListFetch& fetch_list) {
    // An introducer given directly wins, and the server list is not fetched at all.
    if (config.introducer) co_return Target{config.introducer->first, config.introducer->second};
    if (!fetch_list) co_return Err{NetError::io("the introducer is not on the server list")};
    auto list = co_await fetch_list();
    if (!list) co_return Err{std::move(list).error()};
    const std::string_view key = introducer_key();
    for (const proto::Listed& entry : list->servers) {
        // A key of any other length matches nothing; without this test an empty key would match an
        // entry whose key is empty too.
        if (key.size() == 64 && entry.key == key) co_return Target{entry.join, entry.fingerprint};
    }
    co_return Err{NetError::io("the introducer is not on the server list")};
}

}  // namespace

// The old link moves into a local whose destructor retires it, so a replaced connection gets the
// same farewell as a destroyed one. A memberwise assignment would just drop it.
IntroducerLink& IntroducerLink::operator=(IntroducerLink&& other) noexcept {
    if (this != &other) {
        IntroducerLink gone(std::move(*this));
        socket = std::move(other.socket);
        endpoint = std::move(other.endpoint);
        connection = std::move(other.connection);
    }
    return *this;
}

IntroducerLink::~IntroducerLink() {
    // The endpoint tells whether this link still owns anything: a moved-from shared pointer is
    // null, while a moved-from optional still holds a value.
    if (!endpoint) return;
    // The peer is told of the end, which takes the endpoint a turn or two, so the link goes on a task of its own:
    // dropped at once, the endpoint would end the connection without a word, and the introducer would keep a
    // host that left until its idle time-out.
    auto executor = connection ? connection->executor() : asio::any_io_executor{};
    // The connection attempt failed or never began, so there is no peer to tell and no executor to
    // run a task on. The socket is closed right here.
    if (!connection) {
        std::error_code ignored;
        socket->quic->io.close(ignored);
        return;
    }
    // The task takes over all three members, since the link itself is gone before it finishes. The
    // executor had to be read before the connection moved away.
    auto retire = [socket = std::move(socket), endpoint = std::move(endpoint),
                   connection = std::move(connection)]() mutable -> asio::awaitable<void> {
        connection->close(0, "");
        connection.reset();
        // The endpoint is a parameter, not a capture, so the coroutine keeps its own share while
        // it waits.
        auto idle = [](std::shared_ptr<quic::Endpoint> on) -> asio::awaitable<bool> {
            co_await on->idle();
            co_return true;
        };
        (void)co_await before(idle(endpoint), steady_clock(), steady_clock().now() + kRetireWait);
        // Reached when the endpoint falls idle or kRetireWait runs out, whichever comes first, so
        // a silent peer delays the closing by about a second at most.
        endpoint.reset();
        std::error_code ignored;
        socket->quic->io.close(ignored);
    };
    asio::co_spawn(executor, std::move(retire), asio::detached);
}

asio::awaitable<NetResult<quic::Connection>> connect(quic::Endpoint& endpoint, const tls::ClientConfig& config,
                                                     const UdpAddress& remote, Clock::time_point deadline) {
    // Two results are nested here: the outer one is empty when the deadline passed first, the
    // inner one holds the connection or the transport's error.
    auto raced = co_await before(endpoint.connect(config, remote), steady_clock(), deadline);
    if (!raced) co_return Err{NetError::io(std::string(kNoAnswer))};
    auto connected = std::move(*raced);
    if (!connected) co_return Err{NetError::io("the introducer: " + connected.error().text)};
    co_return std::move(*connected);
}

asio::awaitable<NetResult<IntroducerLink>> connect_introducer(const MeetConfig& config, const ListFetch& fetch_list) {
    auto target = co_await target_of(config, fetch_list);
    if (!target) co_return Err{std::move(target).error()};
    auto resolved = co_await resolve_aside(target->address);
    if (!resolved) co_return Err{NetError::io(std::move(resolved).error())};

    auto executor = co_await asio::this_coro::executor;
    // The local socket must be of the same address family as the remote. Port 0 lets the system
    // choose a free one.
    UdpAddress any = resolved->address().is_v6() ? UdpAddress(asio::ip::address_v6::any(), 0)
                                                 : UdpAddress(asio::ip::address_v4::any(), 0);
    auto bound = socket::bind_udp(executor, any);
    if (!bound) co_return Err{NetError::socket(std::move(bound).error().text)};
    auto shared = socket::make(std::move(*bound), false, kQuiet);
    if (!shared) co_return Err{std::move(shared).error()};
    auto local = udp_transport::local_address(*(*shared)->quic);
    if (!local) co_return Err{NetError::socket(local.error().message())};
    // Once the endpoint is set, an early return below runs the link's destructor, which closes the
    // socket and with it ends the receive task's pending work.
    IntroducerLink link;
    link.socket = *shared;
    link.endpoint = std::make_shared<quic::Endpoint>(executor, steady_clock(), *local,
                                                     quic::send_through(link.socket, executor));
    // Must be running before the handshake starts, because the introducer's replies reach the
    // endpoint through it. The captured shares keep socket and endpoint alive for as long as the
    // task runs.
    auto receive = [shared = link.socket, endpoint = link.endpoint]() -> asio::awaitable<void> {
        co_await quic::receive_into(shared, *endpoint);
    };
    asio::co_spawn(executor, receive, asio::detached);

    auto tls_config = tls::meet_client_config(target->fingerprint);
    if (!tls_config) co_return Err{std::move(tls_config).error()};
    // The wait is counted from here; time spent on the server list and the name lookup is not part
    // of it.
    auto connected = co_await connect(*link.endpoint, *tls_config, *resolved, steady_clock().now() + kConnectWait);
    if (!connected) co_return Err{std::move(connected).error()};
    // From now on the destructor takes the farewell path instead of closing the socket at once.
    link.connection = std::move(*connected);
    co_return link;
}

}  // namespace norv_net::meet
