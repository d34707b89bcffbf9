#include "quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <nettle/aes.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

#include "quic/internal.hpp"

namespace norv_net::quic {

namespace {

// More would be a peer opening connections faster than anyone joins.
constexpr std::size_t kMaxConnections = 4096;
// An id's first byte names its worker.
constexpr std::size_t kMaxWorkers = 64;
// How long a peer may send under its own first id: until its handshake times out.
constexpr std::chrono::seconds kNewcomerLife{10};
// Per worker: a peer sends its first packet again when it is not answered.
constexpr std::size_t kMaxWaitingNewConnections = 1024;
// Each costs a key exchange and a signature: with more, established games would wait for them too long.
constexpr std::size_t kNewConnectionsPerTurn = 2;

std::string_view key_of(const std::uint8_t* data, std::size_t len) {
    return std::string_view(reinterpret_cast<const char*>(data), len);
}

bool long_header(ByteView packet) { return (std::to_integer<unsigned>(packet[0]) & 0x80) != 0; }

}  // namespace

std::size_t worker_count() {
    if (const char* set = std::getenv("TAVO_QUIC_WORKERS")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(set, &end, 10);
        if (end != set && *end == '\0' && n >= 1 && n <= kMaxWorkers) return n;
    }
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
}

namespace detail {

WorkerThread::WorkerThread() : thread_([this] { io_.run(); }) {}

void WorkerThread::end(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return;
    std::promise<void> reached;
    asio::post(io_, [&reached] { reached.set_value(); });
    reached.get_future().wait_until(deadline);
    io_.stop();
    thread_.join();
}

Worker::Tenant::Tenant(Worker& worker) : worker_(worker) {
    std::lock_guard guard(worker_.tenants_lock_);
    ++worker_.tenants_;
}

Worker::Tenant::~Tenant() {
    std::lock_guard guard(worker_.tenants_lock_);
    if (--worker_.tenants_ == 0) worker_.tenants_gone_.notify_all();
}

bool Worker::wait_empty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(tenants_lock_);
    return tenants_gone_.wait_until(guard, deadline, [this] { return tenants_ == 0; });
}

std::size_t Worker::tenants() const {
    std::lock_guard guard(tenants_lock_);
    return tenants_;
}

namespace {

// An id of kCidLength bytes: the worker's byte, the masked second (two bytes), a tag (kTagLength), then random
// bytes. The mask and the tag are a block cipher's output for the random bytes under a key of the process's.
constexpr std::size_t kTagAt = 3, kTagLength = 4, kRandomAt = kTagAt + kTagLength;

std::array<std::uint8_t, AES_BLOCK_SIZE> seal_of(const std::uint8_t* cid) {
    static const aes128_ctx key = [] {
        std::uint8_t secret[AES128_KEY_SIZE];
        gnutls_rnd(GNUTLS_RND_KEY, secret, sizeof secret);
        aes128_ctx k;
        aes128_set_encrypt_key(&k, secret);
        return k;
    }();
    static_assert(kCidLength - kRandomAt <= AES_BLOCK_SIZE);
    std::array<std::uint8_t, AES_BLOCK_SIZE> block{};
    std::memcpy(block.data(), cid + kRandomAt, kCidLength - kRandomAt);
    aes128_encrypt(&key, AES_BLOCK_SIZE, block.data(), block.data());
    return block;
}

}  // namespace

void mark_born(std::uint8_t* cid, std::uint16_t born) {
    const auto seal = seal_of(cid);
    const auto masked = static_cast<std::uint16_t>(born ^ (seal[0] << 8 | seal[1]));
    cid[1] = static_cast<std::uint8_t>(masked >> 8);
    cid[2] = static_cast<std::uint8_t>(masked);
    std::memcpy(cid + kTagAt, seal.data() + 2, kTagLength);
}

std::uint16_t born_of(const std::uint8_t* cid) {
    const auto seal = seal_of(cid);
    return static_cast<std::uint16_t>((cid[1] << 8 | cid[2]) ^ (seal[0] << 8 | seal[1]));
}

bool made_here(ByteView id) {
    return id.size() == kCidLength && std::memcmp(seal_of(u8(id)).data() + 2, u8(id) + kTagAt, kTagLength) == 0;
}

// The worker's index in the first byte, the second the connection began in the next two, their seal, the rest
// random.
void Worker::new_cid(std::uint8_t* data, std::size_t length, std::uint16_t born) const {
    gnutls_rnd(GNUTLS_RND_RANDOM, data, length);
    if (length > 0) data[0] = static_cast<std::uint8_t>(index + workers * (data[0] % (256 / workers)));
    if (length == kCidLength) mark_born(data, born);
}

namespace {

// What runs a worker: its own thread beside a strand; the one executor (and its one thread) otherwise, and
// always for the first worker and for an endpoint without a server configuration, whose connections all live
// on its executor.
std::vector<std::unique_ptr<Worker>> make_workers(const asio::any_io_executor& executor, std::size_t count,
                                                  bool server, const SendPacket& send) {
    const bool strand = sync::target_of<asio::strand<asio::any_io_executor>>(executor) ||
                        sync::target_of<asio::strand<asio::io_context::executor_type>>(executor);
    if (!server) count = 1;
    std::vector<std::unique_ptr<Worker>> workers;
    for (std::size_t i = 0; i < count; ++i) {
        auto thread = i > 0 && strand ? std::make_unique<WorkerThread>() : nullptr;
        asio::any_io_executor on = thread ? thread->executor() : executor;
        workers.push_back(std::make_unique<Worker>(i, count, std::move(thread), on, on == executor, send));
    }
    return workers;
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor ex, const Clock& time, UdpAddress local_address,
                           SendPacket send_packet, std::optional<tls::ServerConfig> server_config,
                           std::size_t worker_count)
    : executor(std::move(ex)),
      clock(time),
      local(local_address),
      send(std::move(send_packet)),
      server(std::move(server_config)),
      workers(make_workers(executor, std::clamp<std::size_t>(worker_count, 1, kMaxWorkers), server.has_value(),
                           send)) {
    gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
    newcomers_of_.resize(workers.size());
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& conn) {
    std::string key(key_of(cid.data, cid.datalen));
    conn->worker.by_cid[key] = conn;
    conn->cids_.push_back(std::move(key));
}

void EndpointCore::remove_cid(Worker& worker, const ngtcp2_cid& cid) {
    if (auto it = worker.by_cid.find(key_of(cid.data, cid.datalen)); it != worker.by_cid.end()) worker.by_cid.erase(it);
}

void EndpointCore::forget(Conn& conn) {
    for (const std::string& key : conn.cids_) {
        auto it = conn.worker.by_cid.find(key);
        if (it != conn.worker.by_cid.end() && it->second.get() == &conn) conn.worker.by_cid.erase(it);
    }
    conn.cids_.clear();
    --live;
    changed.notify();
}

void EndpointCore::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

// The first byte of the destination id: ours name the worker. A peer's first id goes to the worker with the
// fewest connections: chosen by its bytes, one worker in seven had a sixth more games than the others in a crowd,
// and at its limit their states came a second late. Where at least two other workers have threads of their own,
// a peer's connection never lives on the endpoint's executor: that one reads the socket for all of them, and a
// session there that waits for the state lock would leave the socket unread. With one other, that one would carry
// every game alone: each join's news to every resident queued its packets there for so long that their peers'
// packets were shed, and joins took minutes.
Worker& EndpointCore::worker_for(ByteView packet) {
    if (workers.size() == 1 || packet.empty()) return home();
    if (long_header(packet)) {
        // Flags, version, id length, id.
        if (packet.size() <= 6 || packet[5] == std::byte{0}) return home();
        const std::size_t length = std::min(packet.size() - 6, std::to_integer<std::size_t>(packet[5]));
        const ByteView id = packet.subspan(6, length);
        if (!made_here(id)) return worker_for_newcomer(key_of(u8(id), id.size()));
        return *workers[std::to_integer<std::size_t>(id[0]) % workers.size()];
    }
    // Flags, id of our own length.
    if (packet.size() <= 1) return home();
    return *workers[std::to_integer<std::size_t>(packet[1]) % workers.size()];
}

Worker& EndpointCore::worker_for_newcomer(std::string_view id) {
    const Clock::time_point now = clock.now();
    if (auto it = newcomer_worker_.find(id); it != newcomer_worker_.end()) return *workers[it->second];
    while (!newcomers_.empty() &&
           (newcomers_.size() >= kMaxConnections || now - newcomers_.front().at > kNewcomerLife)) {
        --newcomers_of_[newcomers_.front().worker];
        newcomer_worker_.erase(newcomers_.front().id);
        newcomers_.pop_front();
    }
    const std::size_t first = workers.size() > 2 && workers[1]->thread ? 1 : 0;
    std::size_t best = first, least = SIZE_MAX;
    for (std::size_t i = first; i < workers.size(); ++i) {
        const std::size_t load = workers[i]->tenants() + newcomers_of_[i];
        if (load < least) {
            best = i;
            least = load;
        }
    }
    newcomers_.push_back({std::string(id), best, now});
    newcomer_worker_.emplace(std::string(id), best);
    ++newcomers_of_[best];
    return *workers[best];
}

namespace {

// Packets for one worker, copied out of the socket's buffers.
struct Parcel {
    struct Entry {
        UdpAddress from;
        std::size_t offset;
        std::size_t size;
    };
    Bytes bytes;
    std::vector<Entry> entries;
    Clock::time_point posted_at;
};

// Whether a short packet's id is one of a connection in its first kYoungConnection, from the second it carries;
// at `now`, the second of the endpoint's clock. An id that only looks young (a stray's, or that of a connection of
// 18 hours) has the full bounds, as every packet had before a worker could be behind.
bool young(ByteView packet, std::uint16_t now) {
    if (packet.size() < 1 + kCidLength) return false;
    const std::uint16_t born = born_of(u8(packet) + 1);
    return static_cast<std::uint16_t>(now - born) < kYoungConnection.count();
}

// Whether `worker` may be handed `packet` besides `parcel`, this batch's packets for it so far. A handshake's
// packets are few, and one lost waits for a retransmission timer of a second, so only the count for a stalled
// worker holds them back; and so with the packets of a young connection, which carry its join.
bool has_room(const Worker& worker, const Parcel& parcel, ByteView packet, std::uint16_t now) {
    const bool behind =
        worker.behind.load(std::memory_order_relaxed) && !long_header(packet) && !young(packet, now);
    const std::size_t packets = behind ? kWorkerQueueBehindPackets : kWorkerQueuePackets;
    return worker.posted_packets.load(std::memory_order_relaxed) + parcel.entries.size() < packets &&
           worker.posted_bytes.load(std::memory_order_relaxed) + parcel.bytes.size() + packet.size() <=
               kWorkerQueueBytes;
}

// Run by the worker as it begins a parcel posted at `posted_at`.
void note_wait(Worker& worker, Clock::time_point posted_at, Clock::time_point now) {
    if (now - posted_at <= kWorkerQueueWait)
        worker.late_since.reset();
    else if (!worker.late_since)
        worker.late_since = now;
    worker.behind.store(worker.late_since && now - *worker.late_since > kWorkerQueueWait, std::memory_order_relaxed);
}

}  // namespace

void EndpointCore::receive(std::span<const Received> packets) {
    std::vector<std::shared_ptr<Parcel>> parcels(workers.size());
    const std::uint16_t now = second_of(clock.now());
    for (const Received& r : packets) {
        if (r.packet.empty()) continue;
        Worker& w = worker_for(r.packet);
        if (w.reached_from_endpoint()) {
            receive_on(w, r.from, r.packet);
            continue;
        }
        auto& parcel = parcels[w.index];
        if (!parcel) parcel = std::make_shared<Parcel>();
        if (!has_room(w, *parcel, r.packet, now)) {
            worker_queue_drops.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        parcel->entries.push_back({r.from, parcel->bytes.size(), r.packet.size()});
        parcel->bytes.insert(parcel->bytes.end(), r.packet.begin(), r.packet.end());
    }
    for (std::size_t i = 0; i < parcels.size(); ++i) {
        if (!parcels[i] || parcels[i]->entries.empty()) continue;
        Worker& w = *workers[i];
        w.posted_packets.fetch_add(parcels[i]->entries.size(), std::memory_order_relaxed);
        w.posted_bytes.fetch_add(parcels[i]->bytes.size(), std::memory_order_relaxed);
        parcels[i]->posted_at = clock.now();
        asio::post(w.executor, [self = shared_from_this(), &w, parcel = std::move(parcels[i])] {
            note_wait(w, parcel->posted_at, self->clock.now());
            for (const Parcel::Entry& e : parcel->entries)
                self->receive_on(w, e.from, ByteView(parcel->bytes).subspan(e.offset, e.size));
            w.posted_packets.fetch_sub(parcel->entries.size(), std::memory_order_relaxed);
            w.posted_bytes.fetch_sub(parcel->bytes.size(), std::memory_order_relaxed);
        });
    }
}

void EndpointCore::receive_on(Worker& worker, const UdpAddress& from, ByteView packet) {
    deliver(worker, from, packet, false);
}

void EndpointCore::deliver(Worker& worker, const UdpAddress& from, ByteView packet, bool deferred) {
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, u8(packet), packet.size(), kCidLength);
    if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return;
    if (auto it = worker.by_cid.find(key_of(vc.dcid, vc.dcidlen)); it != worker.by_cid.end()) {
        std::shared_ptr<Conn> conn = it->second;
        conn->on_packet(from, packet);
        return;
    }
    // What may start a connection waits; the rest of a handshake already started is cheap, and going first it
    // ends handshakes before new ones begin.
    if (!deferred && server && rv == 0 && long_header(packet)) {
        wait_for_new_connection_turn(worker, from, packet, key_of(vc.dcid, vc.dcidlen));
        return;
    }
    answer_unknown(worker, from, packet, vc, rv);
}

void EndpointCore::wait_for_new_connection_turn(Worker& worker, const UdpAddress& from, ByteView packet,
                                                std::string_view id) {
    if (worker.new_connections.size() >= kMaxWaitingNewConnections || worker.waiting_ids.contains(id)) return;
    worker.waiting_ids.emplace(id);
    worker.new_connections.push_back({from, Bytes(packet.begin(), packet.end()), std::string(id)});
    if (!std::exchange(worker.new_connection_turn_posted, true)) post_new_connection_turn(worker);
}

// Behind what the worker has queued, so the established connections' packets and tasks go first. Weak: a turn
// still queued when the endpoint goes must not keep it, and its workers' threads, alive.
void EndpointCore::post_new_connection_turn(Worker& worker) {
    asio::post(worker.executor, [core = weak_from_this(), &worker] {
        auto self = core.lock();
        if (!self) return;
        for (std::size_t n = 0; n < kNewConnectionsPerTurn && !worker.new_connections.empty(); ++n) {
            Worker::Waiting next = std::move(worker.new_connections.front());
            worker.new_connections.pop_front();
            worker.waiting_ids.erase(next.id);
            self->deliver(worker, next.from, next.packet, true);
        }
        if (worker.new_connections.empty()) {
            worker.new_connection_turn_posted = false;
        } else {
            self->post_new_connection_turn(worker);
        }
    });
}

void EndpointCore::answer_unknown(Worker& worker, const UdpAddress& from, ByteView packet,
                                  const ngtcp2_version_cid& vc, int rv) {
    std::uint8_t out[1500];
    auto answer = [&](ngtcp2_ssize n) {
        if (n > 0) send(from, ByteView(reinterpret_cast<std::byte*>(out), std::size_t(n)), std::size_t(n));
    };
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only for a full-size Initial, so the answer is never larger than what asked for it.
        if (!server || packet.size() < 1200) return;
        std::uint8_t unused = 0;
        gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        answer(ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                    vc.dcidlen, versions, std::size(versions)));
        return;
    }
    if (long_header(packet)) {
        if (!server || closed) return;
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, u8(packet), packet.size()) != 0) return;
        {
            // Counts the ones nobody took yet too, so a stalled accept cannot let them pile up.
            std::lock_guard guard(lock);
            if (live >= kMaxConnections || ready.size() >= kMaxConnections) return;
            ++live;
        }
        auto conn = std::make_shared<Conn>(shared_from_this(), worker, true, from, server->transport);
        ngtcp2_cid scid;
        scid.datalen = kCidLength;
        worker.new_cid(scid.data, scid.datalen, conn->born);
        if (!conn->init_server(*server, hd, scid)) {
            --live;
            changed.notify();
            return;
        }
        add_cid(scid, conn);
        add_cid(hd.dcid, conn);
        conn->on_packet(from, packet);
        {
            std::lock_guard guard(lock);
            ready.push_back(std::move(conn));
        }
        changed.notify();
        return;
    }
    // A short packet for a connection we no longer know: tell the peer, with a packet smaller than its own so
    // two endpoints can never keep each other busy.
    if (packet.size() <= 41 || vc.dcidlen != kCidLength) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    reset_token(token, cid);
    std::uint8_t random[64];
    std::size_t random_len = std::min(sizeof random, packet.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
    gnutls_rnd(GNUTLS_RND_NONCE, random, random_len);
    answer(ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, random, random_len));
}

namespace {

std::vector<std::shared_ptr<Conn>> connections_of(const Worker& worker) {
    std::vector<std::shared_ptr<Conn>> conns;
    for (auto& [key, conn] : worker.by_cid) {
        if (std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(conn);
    }
    return conns;
}

}  // namespace

void EndpointCore::each_connection(std::function<void(Conn&)> work) {
    for (auto& w : workers) {
        auto run = [self = shared_from_this(), &worker = *w, work] {
            for (auto& conn : connections_of(worker))
                work(*conn);
        };
        if (w->reached_from_endpoint()) {
            run();
        } else {
            asio::post(w->executor, std::move(run));
        }
    }
}

void EndpointCore::shutdown_worker(Worker& worker) {
    for (auto& conn : connections_of(worker))
        conn->destroy(CloseInfo{CloseInfo::Kind::Transport, 0, "the endpoint was shut down"});
    worker.by_cid.clear();
    worker.new_connections.clear();
    worker.waiting_ids.clear();
}

void EndpointCore::shutdown() {
    closed = true;
    // Runs on the worker; or, when the worker's io_context goes before it ran, as it is dropped, when no thread
    // runs the worker any more.
    struct OnWorker {
        std::shared_ptr<EndpointCore> core;
        Worker* worker;
        OnWorker(std::shared_ptr<EndpointCore> c, Worker& w) : core(std::move(c)), worker(&w) {}
        OnWorker(OnWorker&& other) noexcept : core(std::move(other.core)), worker(other.worker) {}
        ~OnWorker() {
            if (core) core->shutdown_worker(*worker);
        }
        void operator()() {
            core->shutdown_worker(*worker);
            core.reset();
        }
    };
    for (auto& w : workers) {
        if (w->reached_from_endpoint()) {
            shutdown_worker(*w);
        } else {
            asio::post(w->executor, OnWorker(shared_from_this(), *w));
        }
    }
    std::lock_guard guard(lock);
    ready.clear();
    changed.notify();
}

void EndpointCore::end_threads() {
    // Long enough for tasks that wake to a dead connection; a task that waits on anything else is left behind.
    // What the endpoint posted last (the shutdown, packets) runs before the thread stops: it holds the endpoint.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& w : workers) {
        if (w->thread) w->wait_empty(deadline);
    }
    for (auto& w : workers) {
        if (w->thread) w->thread->end(deadline);
    }
}

}  // namespace detail

Endpoint::Endpoint(asio::any_io_executor executor, const Clock& clock, UdpAddress local, SendPacket send,
                   std::optional<tls::ServerConfig> server, std::size_t workers)
    : core_(std::make_shared<detail::EndpointCore>(std::move(executor), clock, local, std::move(send),
                                                   std::move(server), workers)) {}

Endpoint::~Endpoint() {
    core_->shutdown();
    core_->end_threads();
}

void Endpoint::receive(std::span<const Received> packets) {
    assert(core_->owned_here());
    core_->receive(packets);
}

asio::awaitable<NetResult<Connection>> Endpoint::accept() {
    assert(core_->owned_here());
    auto core = core_;
    for (;;) {
        if (core->closed || !core->server) co_return Err{NetError::io("the endpoint is closed")};
        std::shared_ptr<detail::Conn> conn;
        {
            std::lock_guard guard(core->lock);
            if (!core->ready.empty()) {
                conn = std::move(core->ready.front());
                core->ready.pop_front();
            }
        }
        if (conn) co_return Connection(std::move(conn));
        co_await core->changed.wait();
    }
}

asio::awaitable<NetResult<Connection>> Endpoint::connect(const tls::ClientConfig& config, UdpAddress remote) {
    assert(core_->owned_here());
    auto core = core_;
    if (core->closed) co_return Err{NetError::io("the endpoint is closed")};
    auto conn = std::make_shared<detail::Conn>(core, core->home(), false, remote, config.transport);
    if (auto made = conn->init_client(config); !made) co_return Err{std::move(made).error()};
    ++core->live;
    conn->flush();
    for (;;) {
        if (conn->handshake_done) co_return Connection(conn);
        if (conn->state >= detail::Conn::State::Closing) co_return Err{detail::handshake_failure(*conn)};
        co_await conn->changed.wait();
    }
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    assert(core_->owned_here());
    core_->closed = true;
    core_->each_connection([code, reason = std::string(reason)](detail::Conn& conn) { conn.close_app(code, reason); });
    core_->changed.notify();
}

std::size_t Endpoint::connection_count() const {
    assert(core_->owned_here());
    return core_->live;
}

std::uint64_t Endpoint::worker_queue_drops() const { return core_->worker_queue_drops.load(std::memory_order_relaxed); }

asio::awaitable<void> Endpoint::idle() const {
    auto core = core_;
    while (core->live > 0)
        co_await core->changed.wait();
}

}  // namespace norv_net::quic
