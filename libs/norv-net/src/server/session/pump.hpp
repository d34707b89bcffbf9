#pragma once

// What writes to a joined player's connection: the outbound pump, the sender
// of large bundles, the refusal of a join, and the session's small waits.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log_sink.hpp"
#include "proto/client_msg.hpp"
#include "proto/reader.hpp"
#include "proto/server_msg.hpp"
#include "proto/stream.hpp"
#include "server/state/connection.hpp"
#include "server/handle.hpp"
#include "server/session/end_reason.hpp"
#include "server/state/outbound.hpp"
#include "sync/wake.hpp"

namespace norv_net::server::session {

// What the session gives the pump once the player has joined.
struct PumpInputs {
    OutboundReceiver receiver;
    std::unique_ptr<proto::SendStream> stream;  // the write half of the message stream
    std::optional<std::string> notice;          // the build-age or guest notice
    std::optional<proto::ServerMsg> welcome_chat;
    bool chat = false;  // the chat resource runs: the notice and welcome chat wait for its bundle
};

// How long the notice and the welcome chat wait for the chat bundle.
inline constexpr std::chrono::seconds kChatHoldBack{2};

// Writes what the channel gives, in order, until the channel is empty with no
// sender left, it is stopped, or a write fails. A message over the frame limit
// is reported to `log` and skipped. Neither closes the connection nor logs an
// ending.
asio::awaitable<void> pump(PumpInputs in, const Clock& clock, LogSink log);

// Starts the pump; the session's stop() drops what still waits, and the pump
// ends after the write in progress.
OutboundReceiver::Stop spawn_pump(const asio::any_io_executor& executor, PumpInputs in, const Clock& clock, LogSink log);

// One permit shared by a session's large bundle sends, so they go one at a time.
class BundleGate {
public:
    // False once the gate is closed.
    asio::awaitable<bool> acquire();
    void release();
    void close();

private:
    std::mutex lock_;
    bool taken_ = false;
    bool closed_ = false;
    sync::Wake freed_;
};

// The session's count of large sends alive; a send holds one ticket for its whole life.
class InFlight {
public:
    class Ticket {
    public:
        explicit Ticket(std::shared_ptr<InFlight> count) : count_(std::move(count)) { ++count_->alive_; }
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (count_) --count_->alive_;
        }

    private:
        std::shared_ptr<InFlight> count_;
    };
    std::size_t alive() const { return alive_; }

private:
    std::atomic<std::size_t> alive_{0};
};

// A bundle too large for the message stream, on a stream of its own. Every
// failure ends it without a trace.
asio::awaitable<void> send_bundle(std::string name, std::shared_ptr<BundleGate> gate, InFlight::Ticket ticket,
                                  ServerHandle handle, ConnectionHandle connection);

// How long a refusal may take to reach the game.
inline constexpr std::chrono::seconds kRefusalTime{2};

// Writes the refusal and waits until the game has taken it, allowing it
// kRefusalTime, then closes the connection with code 1 and the text. The
// write goes on with the stream until the close ends it; a refusal too large
// to write is told to `log`.
asio::awaitable<void> refuse(std::string text, ConnectionHandle connection, std::unique_ptr<StreamWriter> stream,
                             const Clock& clock, LogSink log);

// How long the session waits for a parting word once its connection failed.
inline constexpr std::chrono::milliseconds kFinalWait{500};

// The end reason a parting message gives by the deadline: bye's reason, "away
// for a moment" for away; other messages are passed over. Nothing for the
// reader's end or error, or the deadline.
asio::awaitable<std::optional<std::string>> final_status(proto::MessageQueue<proto::ClientMsg>& reader,
                                                         const Clock& clock, Clock::time_point deadline);

}  // namespace norv_net::server::session
