#pragma once

// What the endpoint, its connections and their streams share inside the QUIC layer: the ngtcp2 and
// GnuTLS state. Nothing outside src/quic includes this.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.hpp"
#include "congestion/install.hpp"
#include "quic/endpoint.hpp"
#include "sync/executor.hpp"
#include "sync/wake.hpp"
#include "security/tls.hpp"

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

// The packets one flush writes, as they wait for their one send call: they leave together when the next one
// goes elsewhere, has another size, or does not fit, and at the end of the flush at the latest.
class SendBatch {
public:
    explicit SendBatch(const SendPacket& send) : send_(send) {}
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // Where the next packet, of at most `size` bytes, is to be written.
    std::uint8_t* next(std::size_t size);
    // The packet just written there.
    void wrote(const UdpAddress& to, std::size_t size);
    void send();

private:
    // What one segmentation-offload send takes.
    static constexpr std::size_t kMaxSegments = 64;
    static constexpr std::size_t kMaxBytes = 65000;

    const SendPacket& send_;
    std::array<std::uint8_t, kMaxBytes> buffer_{};
    std::size_t used_ = 0;
    std::size_t segment_ = 0;
    std::size_t count_ = 0;
    UdpAddress to_;
};

// A worker's own thread and the io_context that it alone runs, so that no worker waits for another's locks.
class WorkerThread {
public:
    WorkerThread();
    ~WorkerThread() { end(std::chrono::steady_clock::now()); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    // Runs what was queued before the call, unless the deadline comes first, and stops the thread; what is
    // queued later stays. Never from the thread itself.
    void end(std::chrono::steady_clock::time_point deadline);

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_{io_.get_executor()};
    std::thread thread_;
};

// One worker of an endpoint: the connections that live on it, found by their ids, and where their packets are
// batched. Touched only from its executor, but for the count of its Conn objects and of the packets posted to it.
struct Worker {
    Worker(std::size_t index, std::size_t workers, std::unique_ptr<WorkerThread> thread,
           asio::any_io_executor executor, bool with_endpoint, const SendPacket& send)
        : index(index),
          workers(workers),
          thread(std::move(thread)),
          executor(std::move(executor)),
          with_endpoint(with_endpoint),
          batch(send) {}

    // Whether the endpoint's caller may touch the worker at once rather than post to it.
    bool reached_from_endpoint() const { return with_endpoint || sync::running_in(executor); }
    // A new id of this worker's for a connection that began in second `born`: its first byte names the worker,
    // the next two the second (mark_born), the rest is random.
    void new_cid(std::uint8_t* data, std::size_t length, std::uint16_t born) const;
    // Waits until no Conn of the worker's is left, or the deadline; false at the deadline.
    bool wait_empty(std::chrono::steady_clock::time_point deadline);
    // Its Conn objects now, from any thread.
    std::size_t tenants() const;

    // Held by each Conn of the worker's, from its first member to its last.
    class Tenant {
    public:
        explicit Tenant(Worker& worker);
        ~Tenant();
        Tenant(const Tenant&) = delete;
        Tenant& operator=(const Tenant&) = delete;

    private:
        Worker& worker_;
    };

    const std::size_t index;
    const std::size_t workers;
    // Null where the worker runs on the endpoint's executor or its io_context's one thread.
    const std::unique_ptr<WorkerThread> thread;
    const asio::any_io_executor executor;
    const bool with_endpoint;  // runs on the endpoint's own executor
    // Looked up by a view of the id in each packet: no copy per packet.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
    };
    std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> by_cid;
    SendBatch batch;
    // First packets of connections to be made, oldest first: the crypto of each takes milliseconds, so they
    // wait behind the packets of the connections there are, and a few go each turn.
    struct Waiting {
        UdpAddress from;
        Bytes packet;
        std::string id;  // its destination id
    };
    std::deque<Waiting> new_connections;
    // The ids of those: a peer whose first packet waits longer than its retransmission timer sends it again, and
    // each copy would take a place and a turn of its own.
    std::unordered_set<std::string, CidHash, std::equal_to<>> waiting_ids;
    bool new_connection_turn_posted = false;
    // Posted by the endpoint and not yet run, bounded by kWorkerQueuePackets and kWorkerQueueBytes: the endpoint
    // adds what it posts, the worker takes off what it ran.
    std::atomic<std::size_t> posted_packets{0};
    std::atomic<std::size_t> posted_bytes{0};
    // Whether the parcels the worker ran have waited longer than kWorkerQueueWait for as long again; set by the
    // worker, which alone uses late_since: when it ran the first of the late parcels since the last one on time.
    std::atomic<bool> behind{false};
    std::optional<Clock::time_point> late_since;

private:
    mutable std::mutex tenants_lock_;
    std::condition_variable tenants_gone_;
    std::size_t tenants_ = 0;  // under tenants_lock_
};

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

// Owners of a connection's C handles.
struct DeleteQuicConn {
    void operator()(ngtcp2_conn* q) const { ngtcp2_conn_del(q); }
};
struct DeleteTlsSession {
    void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using QuicConn = std::unique_ptr<ngtcp2_conn, DeleteQuicConn>;
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, DeleteTlsSession>;

class Conn : public std::enable_shared_from_this<Conn> {
public:
    enum class State { Handshake, Open, Closing, Draining, Dead };

    Conn(std::shared_ptr<EndpointCore> endpoint, Worker& worker, bool server, UdpAddress remote,
         const tls::TransportConfig& transport);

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
    // Queues one datagram that fits, dropping the oldest while the send buffer is full; the caller flushes.
    void queue_datagram(std::shared_ptr<const Bytes> datagram);
    // Fresh from the owner, the figures of the last flush from anyone else.
    PathStats stats() const;
    bool owned_here() const { return sync::running_in(worker.executor); }

    const std::shared_ptr<EndpointCore> endpoint;
    Worker& worker;
    const Worker::Tenant tenant{worker};
    const bool server;
    const UdpAddress remote;
    const tls::TransportConfig transport;
    const std::uint16_t born;  // the second it began, which its ids carry
    // ngtcp2 calls it until the QUIC connection is gone.
    congestion::Installation controller;
    // The QUIC connection goes before the session it holds as its TLS handle. Deleting them calls back into
    // nothing of the members below (only the crypto contexts' own deleters), which may go first.
    TlsSession session;
    QuicConn q;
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

    // Shared with whoever else sends the same bytes: a relayed datagram is not copied per connection.
    std::deque<std::shared_ptr<const Bytes>> send_queue;
    std::size_t send_queued = 0;
    std::deque<Bytes> recv_queue;
    std::size_t recv_queued = 0;
    std::uint64_t sent_packets = 0;

    sync::Wake changed;  // state, incoming streams, stream credit
    // Received datagrams and the end: the reader's own, or one it shares with its other inputs.
    std::shared_ptr<sync::Wake> datagram_arrived = std::make_shared<sync::Wake>();

private:
    // What ngtcp2's and GnuTLS's callbacks (Callbacks) come to: 0, or the library's error.
    int on_new_cid(ngtcp2_cid& cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid& cid);
    int on_handshake_completed();
    int on_stream_open(std::int64_t id);
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int on_stream_close(std::int64_t id);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_stream_credit();
    int on_stream_data_credit(std::int64_t id);
    int on_datagram(const std::uint8_t* data, std::size_t len);
    int on_client_hello(unsigned type, unsigned when, unsigned from_peer, const gnutls_datum_t& msg);
    int on_server_certificate();

    // Takes the connection that ngtcp2 made (`rv` 0) and gives it the session.
    NetResult<void> adopt(int rv, ngtcp2_conn* made);
    void handle_error(int rv);
    void enter_closing(const ngtcp2_ccerr& cc, CloseInfo info);
    void enter_draining();
    // Whether the ACK of what was just read waits for a packet with data of ours to ride in: with states going both
    // ways at 30 a second, nearly every ACK would otherwise be a packet of its own, to send and to read.
    bool hold_ack();
    // Datagrams or stream bytes wait to be written.
    bool has_queued() const;
    // When the timer is to fire, given ngtcp2's next expiry.
    ngtcp2_tstamp due(ngtcp2_tstamp expiry) const;
    void arm_timer();
    void arm_timer(ngtcp2_tstamp expiry);
    void on_timer();
    // 0, or the error that ends the connection.
    int write_packets(SendBatch& batch);
    void send(ByteView packet);
    PathStats fresh_stats() const;
    ngtcp2_tstamp now() const;

    std::unique_ptr<Clock::Timer> timer_;
    ngtcp2_tstamp timer_at_ = UINT64_MAX;
    ngtcp2_tstamp delete_at_ = 0;
    bool read_data_ = false;  // the packet being read carried a datagram or stream data
    ngtcp2_tstamp ack_held_until_ = UINT64_MAX;  // UINT64_MAX: no ACK held
    std::size_t held_packets_ = 0;
    Bytes close_packet_;
    bool flush_scheduled_ = false;
    std::vector<std::string> cids_;
    mutable std::mutex stats_lock_;
    PathStats published_;  // written under stats_lock_, on the owner only
    // A packet read or a timer handled since the last flush published the figures, so they may be out of date.
    bool stats_moved_ = true;

    friend class EndpointCore;
    friend struct Callbacks;

};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(asio::any_io_executor executor, const Clock& clock, UdpAddress local, SendPacket send,
                 std::optional<tls::ServerConfig> server, std::size_t workers);

    void receive(std::span<const Received> packets);
    // On the worker.
    void receive_on(Worker& worker, const UdpAddress& from, ByteView packet);
    void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& conn);
    void remove_cid(Worker& worker, const ngtcp2_cid& cid);
    void forget(Conn& conn);
    void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
    // Calls `work` with each connection of every worker, on its worker.
    void each_connection(std::function<void(Conn&)> work);
    void shutdown();
    // After shutdown, from the endpoint's executor: lets the workers' threads run until every Conn on them has
    // gone (their tasks wake to dead connections and end), then stops them, so that nothing is left waiting
    // in an io_context when it goes.
    void end_threads();
    ngtcp2_tstamp now() const;
    // Whether the caller may touch the endpoint; debug builds assert it at every entry point.
    bool owned_here() const { return sync::running_in(executor); }
    Worker& home() { return *workers.front(); }

    const asio::any_io_executor executor;
    const Clock& clock;
    const UdpAddress local;
    const SendPacket send;
    const std::optional<tls::ServerConfig> server;
    // The first one runs on `executor`.
    std::vector<std::unique_ptr<Worker>> workers;

    // Shared by the workers and the endpoint's executor.
    std::mutex lock;
    std::deque<std::shared_ptr<Conn>> ready;  // under lock
    std::atomic<std::size_t> live{0};
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> worker_queue_drops{0};  // written where the endpoint belongs
    sync::Wake changed;

private:
    Worker& worker_for(ByteView packet);
    // The worker of a peer's first id: the one with the fewest connections, counting those it was chosen for
    // lately, and then the same one for as long as the peer may still send under that id.
    Worker& worker_for_newcomer(std::string_view id);
    void wait_for_new_connection_turn(Worker& worker, const UdpAddress& from, ByteView packet, std::string_view id);
    void post_new_connection_turn(Worker& worker);
    // `deferred`: the packet already waited for its turn.
    void deliver(Worker& worker, const UdpAddress& from, ByteView packet, bool deferred);
    void answer_unknown(Worker& worker, const UdpAddress& from, ByteView packet, const ngtcp2_version_cid& vc,
                        int rv);
    void shutdown_worker(Worker& worker);

    std::array<std::uint8_t, 32> reset_secret_{};
    // On `executor`, which reads every packet first.
    struct Newcomer {
        std::string id;
        std::size_t worker;
        Clock::time_point at;
    };
    std::deque<Newcomer> newcomers_;  // oldest first
    std::unordered_map<std::string, std::size_t, Worker::CidHash, std::equal_to<>> newcomer_worker_;
    std::vector<std::size_t> newcomers_of_;  // per worker
};

inline ngtcp2_tstamp Conn::now() const { return endpoint->now(); }

inline constexpr std::size_t kCidLength = 18;

// The endpoint clock's seconds, as far as the ids carry them.
inline std::uint16_t second_of(Clock::time_point t) {
    return static_cast<std::uint16_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// An id's second and third bytes carry the second its connection began, masked with a secret function of the
// id's random bytes, and the next four the same function's seal: an onlooker sees no bytes that the ids of one
// connection share beyond the worker's.
void mark_born(std::uint8_t* cid, std::uint16_t born);
// The second written by mark_born into an id of kCidLength bytes.
std::uint16_t born_of(const std::uint8_t* cid);
// Whether mark_born sealed the id, as it does every id an endpoint of this process gives out; else it is a peer's
// own (one in 2^32 of those passes for ours).
bool made_here(ByteView id);

}  // namespace norv_net::quic::detail
