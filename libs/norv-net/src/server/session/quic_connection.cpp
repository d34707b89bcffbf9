#include "server/session/quic_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quic/message_stream.hpp"
#include "sync/executor.hpp"

namespace norv_net::server {

namespace {

class QuicWriter final : public StreamWriter {
public:
    explicit QuicWriter(std::unique_ptr<quic::SendHalf> half) : half_(std::move(half)) {}

    asio::awaitable<Result<void>> write_all(ByteView bytes) override { return half_->write_all(bytes); }
    asio::awaitable<NetResult<void>> finish_and_wait() override { return half_->finish_and_wait(); }

private:
    std::unique_ptr<quic::SendHalf> half_;
};

// Datagrams from other threads on their way to the connection's executor,
// handed over together by one posted call.
struct Crossing {
    // What the connection's datagram send buffer holds; more would be dropped there.
    static constexpr std::size_t kBudget = 32 << 10;

    std::mutex lock;
    std::vector<Bytes> waiting;  // under lock
    std::size_t bytes = 0;       // under lock
};

// The close reason as other threads see it: the QUIC connection itself may
// only be looked at from its executor.
struct CloseMirror {
    std::mutex lock;
    std::optional<quic::CloseInfo> info;

    // False when a reason was already known.
    bool set(quic::CloseInfo next) {
        std::lock_guard guard(lock);
        if (info) return false;
        info = std::move(next);
        return true;
    }
};

class QuicGameConnection final : public GameConnection {
public:
    explicit QuicGameConnection(quic::Connection connection)
        : c_(std::move(connection)),
          mirror_(std::make_shared<CloseMirror>()),
          crossing_(std::make_shared<Crossing>()) {
        asio::co_spawn(c_.executor(), watch(c_, mirror_), asio::detached);
    }
    ~QuicGameConnection() override { close(0, ""); }

    asio::any_io_executor executor() const override { return c_.executor(); }
    UdpAddress remote() const override { return c_.remote(); }

    asio::awaitable<NetResult<MessageStream>> accept_stream() override {
        for (;;) {
            auto stream = co_await c_.accept_stream();
            if (!stream) co_return Err{std::move(stream).error()};
            auto halves = quic::split(std::move(*stream));
            // A game sends on its one message stream only; any other stream is not read.
            if (!halves.recv || !halves.send) continue;
            co_return MessageStream{std::move(halves.recv), std::make_unique<QuicWriter>(std::move(halves.send))};
        }
    }

    asio::awaitable<NetResult<std::unique_ptr<StreamWriter>>> open_uni() override {
        auto stream = co_await c_.open_uni(quic::Priority::Bundle);
        if (!stream) co_return Err{std::move(stream).error()};
        std::unique_ptr<StreamWriter> writer = std::make_unique<QuicWriter>(quic::split(std::move(*stream)).send);
        co_return writer;
    }

    NetResult<void> send_datagram(ByteView datagram) override {
        if (sync::running_in(c_.executor())) return c_.send_datagram(datagram);
        bool first = false;
        {
            std::lock_guard guard(crossing_->lock);
            if (crossing_->bytes + datagram.size() > Crossing::kBudget) return {};
            first = crossing_->waiting.empty();
            crossing_->waiting.emplace_back(datagram.begin(), datagram.end());
            crossing_->bytes += datagram.size();
        }
        if (first) {
            asio::post(c_.executor(), [c = c_, crossing = crossing_]() mutable {
                std::vector<Bytes> taken;
                {
                    std::lock_guard guard(crossing->lock);
                    taken.swap(crossing->waiting);
                    crossing->bytes = 0;
                }
                for (const Bytes& d : taken)
                    (void)c.send_datagram(d);
            });
        }
        return {};
    }
    std::optional<NetResult<Bytes>> try_read_datagram() override { return c_.try_read_datagram(); }
    void wake_on_datagram(std::shared_ptr<sync::Wake> wake) override { c_.wake_on_datagram(std::move(wake)); }

    void close(std::uint64_t code, std::string_view reason) override {
        if (!mirror_->set(quic::CloseInfo{quic::CloseInfo::Kind::Application, code, std::string(reason), false}))
            return;
        asio::post(c_.executor(), [c = c_, code, reason = std::string(reason)]() mutable { c.close(code, reason); });
    }

    std::optional<quic::CloseInfo> close_info() const override {
        std::lock_guard guard(mirror_->lock);
        return mirror_->info;
    }

    quic::PathStats stats() const override { return c_.stats(); }
    NetResult<Bytes> export_keying_material(std::string_view label, ByteView context,
                                            std::size_t length) const override {
        return c_.export_keying_material(label, context, length);
    }

private:
    // Learns a close that the peer or the transport made. Holds no handle on
    // this object, so dropping the last handle still closes.
    static asio::awaitable<void> watch(quic::Connection c, std::shared_ptr<CloseMirror> mirror) {
        mirror->set(co_await c.closed());
    }

    quic::Connection c_;
    std::shared_ptr<CloseMirror> mirror_;
    std::shared_ptr<Crossing> crossing_;
};

}  // namespace

ConnectionHandle over_quic(quic::Connection connection) {
    return std::make_shared<QuicGameConnection>(std::move(connection));
}

}  // namespace norv_net::server
