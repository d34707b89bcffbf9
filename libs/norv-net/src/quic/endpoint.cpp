#include "quic/endpoint.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cassert>

#include "quic/internal.hpp"

namespace norv_net::quic {

namespace detail {

namespace {

// More would be a peer opening connections faster than anyone joins.
constexpr std::size_t kMaxConnections = 4096;

std::string key_of(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor ex, const Clock& time, UdpAddress local_address,
                           SendPacket send_packet, std::optional<tls::ServerConfig> server_config)
    : executor(std::move(ex)),
      clock(time),
      local(local_address),
      send(std::move(send_packet)),
      server(std::move(server_config)) {
    gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& conn) {
    std::string key = key_of(cid.data, cid.datalen);
    by_cid[key] = conn;
    conn->cids_.push_back(std::move(key));
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) { by_cid.erase(key_of(cid.data, cid.datalen)); }

void EndpointCore::forget(Conn& conn) {
    for (const std::string& key : conn.cids_) {
        auto it = by_cid.find(key);
        if (it != by_cid.end() && it->second.get() == &conn) by_cid.erase(it);
    }
    conn.cids_.clear();
    --live;
    changed.notify();
}

void EndpointCore::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

void EndpointCore::receive(const UdpAddress& from, ByteView packet) {
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, u8(packet), packet.size(), kCidLength);
    if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return;
    if (auto it = by_cid.find(key_of(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
        std::shared_ptr<Conn> conn = it->second;
        conn->on_packet(from, packet);
        return;
    }
    answer_unknown(from, packet, vc, rv);
}

void EndpointCore::answer_unknown(const UdpAddress& from, ByteView packet, const ngtcp2_version_cid& vc, int rv) {
    std::uint8_t out[1500];
    bool long_header = (std::to_integer<unsigned>(packet[0]) & 0x80) != 0;
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only for a full-size Initial, so the answer is never larger than what asked for it.
        if (!server || packet.size() < 1200) return;
        std::uint8_t unused = 0;
        gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                              vc.dcidlen, versions, std::size(versions));
        if (n > 0) send(from, ByteView(reinterpret_cast<std::byte*>(out), std::size_t(n)));
        return;
    }
    if (long_header) {
        // Counts the ones nobody took yet too, so a stalled accept cannot let them pile up.
        if (!server || closed || live >= kMaxConnections || ready.size() >= kMaxConnections) return;
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, u8(packet), packet.size()) != 0) return;
        auto conn = std::make_shared<Conn>(shared_from_this(), true, from, server->transport);
        ngtcp2_cid scid;
        scid.datalen = kCidLength;
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        if (!conn->init_server(*server, hd, scid)) return;
        ++live;
        add_cid(scid, conn);
        add_cid(hd.dcid, conn);
        conn->on_packet(from, packet);
        ready.push_back(std::move(conn));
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
    ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, random, random_len);
    if (n > 0) send(from, ByteView(reinterpret_cast<std::byte*>(out), std::size_t(n)));
}

void EndpointCore::shutdown() {
    closed = true;
    std::vector<std::shared_ptr<Conn>> conns;
    for (auto& [key, conn] : by_cid) {
        if (std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(conn);
    }
    for (auto& conn : conns)
        conn->destroy(CloseInfo{CloseInfo::Kind::Transport, 0, "the endpoint was shut down"});
    by_cid.clear();
    ready.clear();
    changed.notify();
}

}  // namespace detail

Endpoint::Endpoint(asio::any_io_executor executor, const Clock& clock, UdpAddress local, SendPacket send,
                   std::optional<tls::ServerConfig> server)
    : core_(std::make_shared<detail::EndpointCore>(std::move(executor), clock, local, std::move(send),
                                                   std::move(server))) {}

Endpoint::~Endpoint() { core_->shutdown(); }

void Endpoint::receive(const UdpAddress& from, ByteView packet) {
    assert(core_->owned_here());
    if (!packet.empty()) core_->receive(from, packet);
}

asio::awaitable<NetResult<Connection>> Endpoint::accept() {
    assert(core_->owned_here());
    auto core = core_;
    for (;;) {
        if (core->closed || !core->server) co_return Err{NetError::io("the endpoint is closed")};
        if (!core->ready.empty()) {
            auto conn = std::move(core->ready.front());
            core->ready.pop_front();
            co_return Connection(std::move(conn));
        }
        co_await core->changed.wait();
    }
}

asio::awaitable<NetResult<Connection>> Endpoint::connect(const tls::ClientConfig& config, UdpAddress remote) {
    assert(core_->owned_here());
    auto core = core_;
    if (core->closed) co_return Err{NetError::io("the endpoint is closed")};
    auto conn = std::make_shared<detail::Conn>(core, false, remote, config.transport);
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
    std::vector<std::shared_ptr<detail::Conn>> conns;
    for (auto& [key, conn] : core_->by_cid) {
        if (std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(conn);
    }
    for (auto& conn : conns)
        conn->close_app(code, reason);
    core_->changed.notify();
}

std::size_t Endpoint::connection_count() const {
    assert(core_->owned_here());
    return core_->live;
}

asio::awaitable<void> Endpoint::idle() const {
    auto core = core_;
    while (core->live > 0)
        co_await core->changed.wait();
}

}  // namespace norv_net::quic
