/*
 * Coroutines that write to a player's connection or listen for its parting word. The pump moves
 * the outbound channel onto the message stream in order, while large bundles each open a stream of
 * their own and take turns through a shared gate. A refusal is written by a detached coroutine
 * that shares a small state with its waiter, so a stuck write cannot hold the waiter past its
 * deadline. A failed write ends its own coroutine and leaves closing the connection to others;
 * only the refusal closes it.
 */
#include "server/session/pump.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/detached.hpp>

#include "proto/frame.hpp"
#include "proto/limits.hpp"
#include "server/access.hpp"
#include "sync/wake.hpp"

namespace norv_net::server::session {

namespace {

// False when the stream failed; a message refused for its size is reported and skipped.
asio::awaitable<bool> write_item(proto::SendStream& stream, const Outgoing& item, const LogSink& log) {
    auto body = item.body();
    if (!body) {
        log(body.error().text);
        // True keeps the pump going: nothing of this message reached the stream, so the next frame
        // still starts cleanly.
        co_return true;
    }
    auto wrote = co_await proto::write_frame(stream, **body);
    co_return wrote.ok();
}

asio::awaitable<bool> write_msg(proto::SendStream& stream, const proto::ServerMsg& msg, const LogSink& log) {
    // The item lives in this coroutine's frame, because write_item holds only a reference to it
    // across its waits.
    Outgoing item(msg);
    co_return co_await write_item(stream, item, log);
}

}  // namespace

asio::awaitable<void> pump(PumpInputs in, const Clock& clock, LogSink log) {
    OutboundReceiver& receiver = in.receiver;
    proto::SendStream& stream = *in.stream;
    if (in.chat && (in.notice || in.welcome_chat)) {
        // The chat resource shows the notice and the welcome line only once its bundle is in.
        auto deadline = clock.now() + kChatHoldBack;
        // What arrives during the hold is written at once, so order is kept. The clock is checked
        // after each write as well, since a steady flow of messages could otherwise stretch the
        // hold past the deadline.
        for (;;) {
            bool timed_out = false;
            auto item = co_await receiver.next_until(clock, deadline, timed_out);
            if (!item) break;
            if (!co_await write_item(stream, *item, log)) co_return;
            if (clock.now() >= deadline || item->is_bundle_named("chat")) break;
        }
        // A missing item may just mean that time ran out; then the notice and welcome line still
        // go out.
        if (receiver.dropped()) co_return;
    }
    if (in.notice) {
        proto::ServerMsg notice{proto::ServerMsg::Notice{*in.notice}};
        if (!co_await write_msg(stream, notice, log)) co_return;
    }
    if (in.welcome_chat && !co_await write_msg(stream, *in.welcome_chat, log)) co_return;
    while (auto item = co_await receiver.next()) {
        if (!co_await write_item(stream, *item, log)) co_return;
    }
}

OutboundReceiver::Stop spawn_pump(const asio::any_io_executor& executor, PumpInputs in, const Clock& clock,
                                  LogSink log) {
    // Taken before `in` is moved into the coroutine. The clock goes by reference and must outlive
    // the pump.
    auto stop = in.receiver.stopper();
    asio::co_spawn(executor, pump(std::move(in), clock, std::move(log)), asio::detached);
    return stop;
}

// The lock is let go before the wait, so release() and close() can get in. A woken waiter checks
// again, as another may have taken the permit first.
asio::awaitable<bool> BundleGate::acquire() {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (closed_) co_return false;
            if (!taken_) {
                taken_ = true;
                co_return true;
            }
        }
        co_await freed_.wait();
    }
}

void BundleGate::release() {
    {
        std::lock_guard guard(lock_);
        taken_ = false;
    }
    freed_.notify();
}

// A send that already holds the permit carries on; later calls to acquire() get false even when
// the permit is free.
void BundleGate::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    freed_.notify();
}

asio::awaitable<void> send_bundle(std::string name, std::shared_ptr<BundleGate> gate, [[maybe_unused]] InFlight::Ticket ticket,
                                  ServerHandle handle, ConnectionHandle connection) {
    if (!co_await gate->acquire()) co_return;
    // Gives the turn back on every way out below, so a failed send cannot block the next.
    struct Permit {
        BundleGate& gate;
        ~Permit() { gate.release(); }
    } permit{*gate};
    // Looked up only when the turn has come, so a bundle replaced or removed during the wait is
    // not sent in its old form.
    BundleRef bundle = with_lock(handle, [&](ServerState& s) {
        auto it = s.bundles.find(name);
        return it == s.bundles.end() ? nullptr : it->second;
    });
    if (!bundle) co_return;
    auto stream = co_await connection->open_uni();
    if (!stream) co_return;
    auto body = proto::encode_bundle(*bundle, proto::FrameLimit::bundle);
    if (!body) co_return;
    if (!co_await proto::write_frame(**stream, *body)) co_return;
    (void)co_await (*stream)->finish_and_wait();
}

namespace {

// Shared ownership lets the writer outlast the waiter when the deadline passes first.
struct RefusalWrite {
    sync::Wake wake;
    std::atomic<bool> done{false};
};

asio::awaitable<void> write_refusal(std::shared_ptr<RefusalWrite> state, std::unique_ptr<StreamWriter> stream,
                                    std::string text, LogSink log) {
    proto::ServerMsg refused{proto::ServerMsg::Refused{std::move(text)}};
    if (co_await proto::write_message(*stream, refused, log)) (void)co_await stream->finish_and_wait();
    // Set before the wake, so a woken waiter sees it, and set after a failed write too, which
    // spares the waiter the rest of its time.
    state->done = true;
    state->wake.notify();
}

}  // namespace

asio::awaitable<void> refuse(std::string text, ConnectionHandle connection, std::unique_ptr<StreamWriter> stream,
                             const Clock& clock, LogSink log) {
    auto deadline = clock.now() + kRefusalTime;
    auto state = std::make_shared<RefusalWrite>();
    asio::co_spawn(co_await asio::this_coro::executor, write_refusal(state, std::move(stream), text, std::move(log)),
                   asio::detached);
    while (!state->done) {
        if (!co_await sync::wait_until(state->wake, clock, deadline)) break;
    }
    connection->close(1, text);
}

asio::awaitable<std::optional<std::string>> final_status(proto::MessageQueue<proto::ClientMsg>& reader,
                                                         const Clock& clock, Clock::time_point deadline) {
    // The deadline is one fixed moment: messages passed over do not extend it.
    for (;;) {
        auto item = co_await reader.next_until(clock, deadline);
        // Checked from the outside in, as each layer may be read only once the one around it holds
        // something.
        if (!item || !*item || !**item) co_return std::nullopt;
        const auto& msg = ***item;
        if (const auto* bye = std::get_if<proto::ClientMsg::Bye>(&msg.value)) co_return bye_reason(bye->code);
        if (std::holds_alternative<proto::ClientMsg::Away>(msg.value)) co_return std::string(kAway);
    }
}

}  // namespace norv_net::server::session
