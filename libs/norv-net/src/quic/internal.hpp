#pragma once

// What the endpoint, its connections and their streams share inside the QUIC layer: the ngtcp2 and
// GnuTLS state. Nothing outside src/quic includes this.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "clock.hpp"
#include "quic/endpoint.hpp"
#include "sync/executor.hpp"
#include "sync/wake.hpp"
#include "tls.hpp"

namespace norv_net::quic::detail {

struct StreamState {
    std::int64_t id = 0;
    Priority priority = Priority::Message;
    bool local = false;
    bool readable = false;
    bool writable = false;

    // Sent bytes stay where they are until acknowledged, as ngtcp2 requires.
    std::deque<Bytes> chunks;
    std::uint64_t base = 0;   // stream offset of chunks.front()
    std::uint64_t sent = 0;   // bytes handed to ngtcp2
    std::uint64_t end = 0;    // bytes written by the owner
    std::uint64_t acked = 0;  // acknowledged up to here
    bool fin = false;
    bool fin_sent = false;
    bool blocked = false;  // flow control or a shut write side: skipped until it moves
    std::optional<std::string> write_error;

    Bytes received;
    std::size_t read_pos = 0;
    bool fin_received = false;
    std::optional<std::string> read_error;

    bool closed = false;
    bool accepted = false;  // the owner took it from accept_stream
    sync::Wake changed;

    bool wants_write() const { return !write_error && (sent < end || (fin && !fin_sent)); }
};

class EndpointCore;

// Shared by the copies of one Connection.
struct Handle {
    explicit Handle(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    std::shared_ptr<Conn> conn;
};

// The failure of a handshake that did not complete, as the one who waits for it reads it.
NetError handshake_failure(const Conn& conn);

class Conn : public std::enable_shared_from_this<Conn> {
public:
    enum class State { Handshake, Open, Closing, Draining, Dead };

    Conn(std::shared_ptr<EndpointCore> endpoint, bool server, UdpAddress remote, const tls::TransportConfig& transport);
    ~Conn();

    // Client side: the handshake starts with the first flush.
    NetResult<void> init_client(const tls::ClientConfig& config);
    // Server side, from the first Initial packet.
    NetResult<void> init_server(const tls::ServerConfig& config, const ngtcp2_pkt_hd& header, const ngtcp2_cid& scid);

    void on_packet(const UdpAddress& from, ByteView packet);
    void flush();
    void schedule_flush();
    void close_app(std::uint64_t code, std::string_view reason);
    // Ends the connection at once: nothing more is sent or received.
    void destroy(std::optional<CloseInfo> info);

    NetResult<StreamState*> open_stream(bool bidi, Priority priority);
    void consumed(StreamState& s, std::size_t n);
    // A closed peer stream that the owner has taken lets the peer open another.
    void return_stream_credit(const StreamState& s);
    void forget_stream_if_done(StreamState& s);
    std::size_t max_datagram_size() const;

    const std::shared_ptr<EndpointCore> endpoint;
    const bool server;
    const UdpAddress remote;
    const tls::TransportConfig transport;
    ngtcp2_conn* q = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    State state = State::Handshake;
    bool handshake_done = false;
    std::string alpn;
    std::optional<NetError> handshake_error;  // our own text for a failed handshake
    std::optional<CloseInfo> close_info;
    std::optional<tls::AnyCert> verifier;
    const std::vector<std::string>* server_alpn = nullptr;

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::shared_ptr<StreamState>> incoming;

    std::deque<Bytes> send_queue;
    std::size_t send_queued = 0;
    std::deque<Bytes> recv_queue;
    std::size_t recv_queued = 0;
    std::uint64_t next_datagram_id = 1;
    std::uint64_t sent_packets = 0;
    // Packets declared lost that carried datagrams or the data of a stream closed since.
    std::uint64_t lost_packets = 0;

    sync::Wake changed;  // state, incoming streams, received datagrams, stream credit

private:
    void handle_error(int rv);
    void enter_closing(const ngtcp2_ccerr& cc, CloseInfo info);
    void enter_draining();
    void arm_timer();
    void on_timer();
    bool write_datagrams(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::size_t& packets, std::size_t max);
    void send(ByteView packet);
    ngtcp2_tstamp now() const;

    std::unique_ptr<Clock::Timer> timer_;
    ngtcp2_tstamp timer_at_ = UINT64_MAX;
    ngtcp2_tstamp delete_at_ = 0;
    Bytes close_packet_;
    bool flush_scheduled_ = false;
    std::vector<std::string> cids_;
    std::array<std::uint8_t, 1500> buffer_{};

    friend class EndpointCore;
    friend struct Callbacks;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(asio::any_io_executor executor, const Clock& clock, UdpAddress local, SendPacket send,
                 std::optional<tls::ServerConfig> server);

    void receive(const UdpAddress& from, ByteView packet);
    void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& conn);
    void remove_cid(const ngtcp2_cid& cid);
    void forget(Conn& conn);
    void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
    void shutdown();
    ngtcp2_tstamp now() const;
    // Whether the caller may touch the endpoint, its connections and streams; debug builds assert it at every
    // entry point.
    bool owned_here() const { return sync::running_in(executor); }

    const asio::any_io_executor executor;
    const Clock& clock;
    const UdpAddress local;
    const SendPacket send;
    const std::optional<tls::ServerConfig> server;
    std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
    std::deque<std::shared_ptr<Conn>> ready;
    std::size_t live = 0;
    bool closed = false;
    sync::Wake changed;

private:
    void answer_unknown(const UdpAddress& from, ByteView packet, const ngtcp2_version_cid& vc, int rv);

    std::array<std::uint8_t, 32> reset_secret_{};
};

inline ngtcp2_tstamp Conn::now() const { return endpoint->now(); }

inline constexpr std::size_t kCidLength = 18;

}  // namespace norv_net::quic::detail
