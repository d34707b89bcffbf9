#include "server/session/loop.hpp"

#include "server/objects.hpp"
#include "server/session/end_reason.hpp"
#include "server/session/inputs.hpp"
#include "server/session/pump.hpp"

namespace norv_net::server::session {

namespace {

using M = proto::ClientMsg;

constexpr auto kHung = std::chrono::seconds(3);

std::uint32_t seed() {
    std::random_device device;
    return device();
}

}  // namespace

BucketSpec events_bucket(const std::optional<EventRate>& rate) {
    if (!rate) return BucketSpec{};
    return BucketSpec{rate->period, rate->burst};
}

MessageLoop::MessageLoop(ServerHandle handle, JoinedPlayer who)
    : handle_(std::move(handle)),
      who_(std::move(who)),
      things_(buckets::things, handle_.clock().now()),
      pings_(buckets::pings, handle_.clock().now()),
      objects_(buckets::objects, handle_.clock().now()),
      datagrams_(handle_.clock().now()),
      random_(seed()) {}

std::string MessageLoop::with_hang_note(std::string text) const {
    if (!datagrams_.last_state || !datagrams_.last_datagram) return text;
    auto hung = std::chrono::duration_cast<std::chrono::seconds>(*datagrams_.last_datagram - *datagrams_.last_state);
    if (hung < kHung) return text;
    return text + ", its game had hung " + std::to_string(hung.count()) + " s before";
}

asio::awaitable<std::string> MessageLoop::run(proto::MessageQueue<proto::ClientMsg>& reader) {
    DatagramQueue datagrams(who_.connection);
    for (;;) {
        Input input = co_await next_input(reader, datagrams, random_);
        if (auto* item = std::get_if<0>(&input)) {
            if (!*item) {
                if (auto closed = who_.connection->close_info()) co_return with_hang_note(closed->to_string());
                co_return item->error().to_string();
            }
            if (!**item) co_return "closed its stream";
            if (auto reason = co_await take(***item)) co_return std::move(*reason);
            continue;
        }
        auto& datagram = std::get<1>(input);
        if (!datagram) {
            const Clock& clock = handle_.clock();
            if (auto said = co_await final_status(reader, clock, clock.now() + kFinalWait)) co_return std::move(*said);
            co_return with_hang_note(datagram.error().to_string());
        }
        take_datagram(handle_, who_, datagrams_, *datagram);
    }
}

asio::awaitable<std::optional<std::string>> MessageLoop::take(const proto::ClientMsg& msg) {
    co_return std::visit([&](const auto& said) { return on(said); }, msg.value);
}

std::optional<std::string> MessageLoop::on(const M::Things& said) {
    const Instant now = handle_.clock().now();
    if (!things_.take(now)) return std::nullopt;
    handle_.with_lock([&](ServerState& s) { s.apply_thing_action(who_.info.id, who_.connection_id, said.action, now); });
    return std::nullopt;
}

std::optional<std::string> MessageLoop::on(const M::Hello& said) { return out_of_turn(M{said}); }
std::optional<std::string> MessageLoop::on(const M::Proof& said) { return out_of_turn(M{said}); }

std::optional<std::string> MessageLoop::on(const M::Ping& said) {
    if (pings_.take(handle_.clock().now())) ping(said.to, said.nonce, false);
    return std::nullopt;
}

std::optional<std::string> MessageLoop::on(const M::Pong& said) {
    if (pings_.take(handle_.clock().now())) ping(said.to, said.nonce, true);
    return std::nullopt;
}

std::optional<std::string> MessageLoop::on(const M::Bye& said) { return bye_reason(said.code); }
std::optional<std::string> MessageLoop::on(const M::Away&) { return std::string(kAway); }

void MessageLoop::ping(std::uint32_t to, std::uint64_t nonce, bool pong) {
    const std::uint32_t from = who_.info.id;
    proto::ServerMsg answer = pong ? proto::ServerMsg{proto::ServerMsg::Pong{from, nonce}}
                                   : proto::ServerMsg{proto::ServerMsg::Ping{from, nonce}};
    handle_.send_to(to, answer);
}

std::optional<std::string> MessageLoop::object_op(const proto::ClientMsg& msg) {
    if (!objects_.take(handle_.clock().now())) return std::nullopt;
    ObjectOpResult done = server::object_op(handle_, who_.info.id, msg);
    if (!done.text.empty()) handle_.log()(done.text);
    return std::nullopt;
}

}  // namespace norv_net::server::session
