/*
 * Runs the steps of a join that wait on the network or the clock. The stream, read and write
 * helpers build their operation first and hand it to pending, which races it against displacement
 * and the sleep from sleep_until. An empty result therefore means that the join ended, while a
 * failure of the operation itself arrives inside the value.
 */
#include "server/session/join_wait.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/read_client_msg.hpp"

namespace norv_net::server::session {

namespace {
// Lives as long as the program, so a read that is suspended can still refer to it.
const proto::BodyReader<proto::ClientMsg> kReadClientMsg = proto::read_client_msg;
}

asio::awaitable<void> sleep_until(const Clock& clock, Clock::time_point at) {
    auto executor = co_await asio::this_coro::executor;
    // The clock's timer only calls back; this timer, never due by itself, is what the coroutine waits on.
    asio::steady_timer woken(executor, asio::steady_timer::time_point::max());
    bool due = false;
    auto timer = clock.timer(executor);
    // The callback refers to locals of this coroutine, so both must outlive the timer; woken and
    // due are declared before it and are therefore destroyed after it.
    timer->set(at, [&] {
        due = true;
        woken.cancel();
    });
    // The flag is tested before each wait, so a callback that ran before the wait began is not
    // missed: its cancel would have found nothing to wake.
    while (!due) {
        // A cancelled wait comes back as an error code instead of an exception, and the flag then
        // tells whether the time has come.
        co_await woken.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // Read into a local: g++ 12 turns a co_await inside the if into an illegal instruction.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // When the race is won by another branch, this one is cancelled and must leave here, or it
        // would wait again for a time nobody needs.
        if (sync::stopped(state)) co_return;
    }
}

asio::awaitable<std::optional<NetResult<MessageStream>>> open_stream(GameConnection& connection,
                                                                     const JoinPermit& permit, const Clock& clock) {
    auto accept = connection.accept_stream();
    co_return co_await pending(permit, clock, std::move(accept));
}

asio::awaitable<std::optional<proto::FrameItem<proto::ClientMsg>>> next_message(proto::RecvStream& stream,
                                                                                std::uint32_t limit,
                                                                                const JoinPermit& permit,
                                                                                const Clock& clock) {
    auto read = proto::read_message<proto::ClientMsg>(stream, limit, kReadClientMsg);
    co_return co_await pending(permit, clock, std::move(read));
}

asio::awaitable<std::optional<NetResult<void>>> write_before_deadline(const proto::ServerMsg& msg,
                                                                     proto::SendStream& stream,
                                                                     const JoinPermit& permit, const Clock& clock,
                                                                     const LogSink& log) {
    auto write = proto::write_message(stream, msg, log);
    co_return co_await pending(permit, clock, std::move(write));
}

}  // namespace norv_net::server::session
