/*
 * Drives one QUIC connection on top of ngtcp2 and GnuTLS. Incoming packets enter at on_packet;
 * ngtcp2 reports what they held through the callbacks, which fill stream buffers and queues and
 * wake the coroutines waiting behind the public Connection. Outgoing bytes wait in stream chunks
 * or the datagram queue until a flush packs them into the worker's shared batch, and one timer
 * covers retransmission, pacing, held ACKs and final removal. State belongs to the worker's
 * executor; the lock guards just the published statistics, which other threads may read. A
 * connection ends through Closing (we sent the close) or Draining (the peer did) to Dead, and
 * comparisons with Closing rely on that order.
 */
#include "quic/connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cassert>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "quic/internal.hpp"
#include "base/text.hpp"
#include "security/tls_native.hpp"

namespace norv_net::quic {

namespace detail {

namespace {

// Bytes the peer may send on a stream before we grant more: 1 MiB. The connection-wide window
// below is 4 MiB, so four streams with full unread buffers stop all the others. Conn::consumed
// hands credit back to both.
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnectionWindow = 4 << 20;
// Applies to bidirectional and unidirectional streams separately. A stream the peer opened takes
// one of these places until return_stream_credit gives it back.
constexpr std::uint64_t kMaxStreams = 100;
// Received datagrams wait up to the byte budget; the count cap keeps empty ones bounded too.
constexpr std::size_t kMaxWaitingDatagrams = 65536;

// An ACK waits up to a little longer than the 33 ms between a game's states for a packet of ours to ride in, and
// goes at once after this many packets with data. The wait stays within the delay we announce, which the peer
// allows for before it takes a packet for lost.
constexpr ngtcp2_duration kMaxAckDelay = 40 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration kAckHold = 35 * NGTCP2_MILLISECONDS;
constexpr std::size_t kAckThreshold = 10;

// A close reason must fit in the one packet that carries the close, or no close is sent at all.
constexpr std::size_t kMaxReasonBytes = 1024;

// The reason cut to fit, never inside a character.
std::string_view fitting_reason(std::string_view reason) {
    if (reason.size() <= kMaxReasonBytes) return reason;
    std::size_t end = kMaxReasonBytes;
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx. If the first byte cut
    // off is one of those, the cut falls inside a character, so it moves back to that character's
    // first byte. A three-byte character starting at 1023 gives end = 1023 and is dropped whole.
    // The index is in range because the text is longer than the limit.
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80)
        --end;
    return reason.substr(0, end);
}

// The reverse of EndpointCore::now: nanoseconds since the clock's epoch. UINT64_MAX, ngtcp2's "no
// deadline", would not fit the signed count, but arm_timer returns before converting it.
Clock::time_point time_point_of(ngtcp2_tstamp ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// The path points into both addresses instead of copying them, so they must outlive the ngtcp2
// call that gets it. The casts drop const because ngtcp2's address type has no const form.
ngtcp2_path path_of(const UdpAddress& local, const UdpAddress& remote) {
    return {{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
             static_cast<ngtcp2_socklen>(local.size())},
            {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data())),
             static_cast<ngtcp2_socklen>(remote.size())},
            nullptr};
}

UdpAddress address_of(const ngtcp2_addr& addr) {
    UdpAddress out;
    std::memcpy(out.data(), addr.addr, std::min<std::size_t>(addr.addrlen, out.capacity()));
    out.resize(addr.addrlen);
    return out;
}

// The ids are views into the ClientHello being parsed, so they must not be kept past the hook that
// received it.
struct Offered {
    std::vector<std::string_view> ids;
};

// Called for each extension of the ClientHello; returning 0 for the others lets the parse go on.
// The body is a two-byte list length followed by ids, each behind a length byte. For 00 03 02 68
// 33 the size is 5 and the list length 3; the id length 2 is read at offset 2 and "h3" at offsets
// 3 and 4. An empty id, or one running past the end, fails the handshake.
int read_alpn_extension(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
    if (tls_id != 16) return 0;  // application_layer_protocol_negotiation
    auto* offered = static_cast<Offered*>(ctx);
    if (size < 2 || unsigned(data[0] << 8 | data[1]) != size - 2) return GNUTLS_E_UNEXPECTED_EXTENSIONS_LENGTH;
    for (unsigned off = 2; off < size;) {
        unsigned len = data[off++];
        if (len == 0 || off + len > size) return GNUTLS_E_UNEXPECTED_EXTENSIONS_LENGTH;
        offered->ids.emplace_back(reinterpret_cast<const char*>(data) + off, len);
        off += len;
    }
    return 0;
}

}  // namespace

// Times handed to ngtcp2 and deadlines set on the timer must come from the same clock, or expiries
// would be compared on different scales.
ngtcp2_tstamp EndpointCore::now() const {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

// ngtcp2 calls these with the connection as user data, GnuTLS with the connection's ref as the session's pointer.
// None of them sends: sending from inside a callback is not allowed, so they change state, wake waiters and leave
// the rest to the next flush.
struct Callbacks {
    static Conn& of(void* user_data) { return *static_cast<Conn*>(user_data); }
    // The session's pointer has to be the ref and not the Conn, since ngtcp2's own GnuTLS helpers
    // read it as one.
    static Conn& of(gnutls_session_t session) {
        return *static_cast<Conn*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
    }

    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
        return of(ud).on_new_cid(*cid, token, len);
    }
    static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return of(ud).on_remove_cid(*cid); }
    static int handshake_completed(ngtcp2_conn*, void* ud) { return of(ud).on_handshake_completed(); }
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return of(ud).on_stream_open(id); }
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* ud, void*) {
        return of(ud).on_stream_data(flags, id, data, len);
    }
    static int acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                 void*) {
        return of(ud).on_stream_acked(id, offset, len);
    }
    // The stream's error code is not passed on; a reset has already reported its code through
    // stream_reset.
    static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
        return of(ud).on_stream_close(id);
    }
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
        return of(ud).on_stream_reset(id, code);
    }
    static int stream_credit(ngtcp2_conn*, std::uint64_t, void* ud) { return of(ud).on_stream_credit(); }
    static int stream_data_credit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
        return of(ud).on_stream_data_credit(id);
    }
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
        return of(ud).on_datagram(data, len);
    }

    static int choose_alpn(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                           const gnutls_datum_t* msg) {
        return of(session).on_client_hello(type, when, incoming, *msg);
    }
    static int verify_server(gnutls_session_t session) { return of(session).on_server_certificate(); }

    // The TLS and packet protection work goes to ngtcp2's crypto helpers; the rest lands in the
    // Conn. The two sides differ in how they get their first keys, and a Retry packet is something
    // that only a client receives.
    static ngtcp2_callbacks make(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = new_cid;
        cb.remove_connection_id = remove_cid;
        cb.handshake_completed = handshake_completed;
        cb.stream_open = stream_open;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        // Both kinds of stream credit wake the same waiters. Each retries its own kind of stream
        // and waits again if that one is still blocked.
        cb.extend_max_local_streams_bidi = stream_credit;
        cb.extend_max_local_streams_uni = stream_credit;
        cb.extend_max_stream_data = stream_data_credit;
        cb.recv_datagram = recv_datagram;
        return cb;
    }
};

namespace {

ngtcp2_settings settings_for(const tls::TransportConfig& t, ngtcp2_tstamp now) {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = now;
    // Ours takes CUBIC's place once the connection is made.
    s.cc_algo = t.congestion.kind == congestion::Factory::Kind::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
    // When it runs out, ngtcp2 reports NGTCP2_ERR_HANDSHAKE_TIMEOUT, which handle_error turns into
    // a TimedOut close.
    s.handshake_timeout = 10 * NGTCP2_SECONDS;
    // The same count that ends a hold in hold_ack, so ngtcp2 and the hold agree on when an ACK is
    // due at once.
    s.ack_thresh = kAckThreshold;
    s.rand_ctx = {};
    return s;
}

ngtcp2_transport_params params_for(const tls::TransportConfig& t) {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    p.initial_max_data = kConnectionWindow;
    p.initial_max_streams_bidi = kMaxStreams;
    p.initial_max_streams_uni = kMaxStreams;
    // ngtcp2 counts in nanoseconds: 30000 ms become 30000 * 1000000. Zero announces no idle
    // timeout.
    p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    p.max_ack_delay = kMaxAckDelay;
    // A value above zero is what tells the peer that DATAGRAM frames are accepted. At this size
    // the path limits a datagram long before the parameter does.
    p.max_datagram_frame_size = 65535;
    // Off: a peer could then clear the fixed bit, and the shared socket tells QUIC from other packets by it.
    p.grease_quic_bit = 0;
    return p;
}

NetResult<TlsSession> new_session(const tls::Credentials& creds, bool server) {
    gnutls_session_t made = nullptr;
    // QUIC carries no EndOfEarlyData message, so GnuTLS must neither send nor expect one.
    int rv = gnutls_init(&made, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) return Err{NetError::tls(gnutls_strerror(rv))};
    TlsSession session(made);
    rv = gnutls_priority_set(made, creds.priority);
    if (rv >= 0) rv = gnutls_credentials_set(made, GNUTLS_CRD_CERTIFICATE, creds.certificates);
    if (rv >= 0) {
        rv = server ? ngtcp2_crypto_gnutls_configure_server_session(made)
                    : ngtcp2_crypto_gnutls_configure_client_session(made);
        // The ngtcp2 helpers report failure without a GnuTLS code, so one is put in its place for
        // the common error return below.
        if (rv != 0) rv = GNUTLS_E_INTERNAL_ERROR;
    }
    if (rv < 0) return Err{NetError::tls(gnutls_strerror(rv))};
    return session;
}

}  // namespace

// The id's bytes have to be filled in first: the reset token is derived from them, and the
// endpoint registers the id so that packets addressed to it reach this connection. ngtcp2 asks for
// new ids during the connection's life, and `born` stays the same for each of them.
int Conn::on_new_cid(ngtcp2_cid& cid, std::uint8_t* token, std::size_t len) {
    worker.new_cid(cid.data, len, born);
    cid.datalen = len;
    endpoint->reset_token(token, cid);
    endpoint->add_cid(cid, shared_from_this());
    return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid& cid) {
    endpoint->remove_cid(worker, cid);
    return 0;
}

// Runs inside ngtcp2_conn_read_pkt. On failure the reason is stored first; the returned code then
// comes out of that call into handle_error, which puts the stored text into the close. On success
// the protocol is recorded before the waiters wake, so whoever returns from handshake() can read
// it.
int Conn::on_handshake_completed() {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session.get(), &selected) != 0 || selected.size == 0) {
        // QUIC needs an agreed protocol.
        handshake_error = NetError::tls(gnutls_strerror(GNUTLS_E_NO_APPLICATION_PROTOCOL));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    state = State::Open;
    // Kept apart from the state, so that handshake() still reports success when asked after a
    // later close.
    handshake_done = true;
    changed.notify();
    return 0;
}

// Only streams the peer opens come through here. The state is held twice, by id for the callbacks
// and in `incoming` for accept_stream, so a stream that ends before anyone accepts it keeps its
// received bytes.
int Conn::on_stream_open(std::int64_t id) {
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->readable = true;
    // A unidirectional stream from the peer can only be read.
    s->writable = ngtcp2_is_bidi_stream(id);
    streams[id] = s;
    incoming.push_back(std::move(s));
    changed.notify();
    return 0;
}

// Data may come with no bytes at all, when only the end of the stream arrives; the reader is woken
// for that too.
int Conn::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    StreamState& s = *it->second;
    // The buffer is emptied only once the reader has caught up, which needs no moving of unread
    // bytes and puts read_pos back at the start.
    if (s.read_pos == s.received.size()) {
        s.received.clear();
        s.read_pos = 0;
    }
    // Tells hold_ack that the packet being read carried something the peer wants acknowledged.
    read_data_ = true;
    auto p = reinterpret_cast<const std::byte*>(data);
    s.received.insert(s.received.end(), p, p + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
    s.changed.notify();
    return 0;
}

// ngtcp2 retransmits from our buffers, so a chunk must stay in place until all of it is
// acknowledged. `base` is the stream offset of the first chunk kept. With base 0, chunks of 100
// and 50 bytes and an ACK up to 120, the first chunk goes and base becomes 100; the second ends at
// 150 and stays.
int Conn::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    StreamState& s = *it->second;
    s.acked = std::max(s.acked, offset + len);
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= s.acked) {
        s.base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    s.changed.notify();
    return 0;
}

int Conn::on_stream_close(std::int64_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    // This copy keeps the state alive after the erase, since the map may hold the last reference.
    std::shared_ptr<StreamState> s = it->second;
    streams.erase(it);
    s->closed = true;
    // A read side that got its FIN ended properly, and an earlier reset keeps its more exact
    // message.
    if (s->readable && !s->fin_received && !s->read_error) s->read_error = "the stream was closed";
    // Closed before its end was acknowledged: reset, or stopped by the peer.
    if (s->writable && !s->write_error && !(s->fin_sent && s->acked >= s->end)) {
        s->write_error = "the stream was closed";
    }
    // Not before the owner took it: a peer opening and ending streams nobody accepts would grow the queue.
    if (!s->local && s->accepted) return_stream_credit(*s);
    s->changed.notify();
    return 0;
}

// The stream stays in the map until on_stream_close, which leaves this error in place. Bytes
// already received are not removed.
int Conn::on_stream_reset(std::int64_t id, std::uint64_t code) {
    if (auto it = streams.find(id); it != streams.end()) {
        it->second->read_error = "the peer reset the stream (code " + std::to_string(code) + ")";
        it->second->changed.notify();
    }
    return 0;
}

int Conn::on_stream_credit() {
    changed.notify();
    return 0;
}

// The stream may have been passed over for lack of credit. The write is posted because nothing may
// be sent from inside a callback.
int Conn::on_stream_data_credit(std::int64_t id) {
    if (auto it = streams.find(id); it != streams.end()) it->second->blocked = false;
    schedule_flush();
    return 0;
}

int Conn::on_datagram(const std::uint8_t* data, std::size_t len) {
    // The oldest datagrams make room for the new one. With a budget of 1000 and 400, 300 and 200
    // bytes waiting, one of 350 drops the 400, leaving 500 + 350 = 850. A datagram above the whole
    // budget empties the queue and is still taken, as the loop ends when nothing is left to drop.
    while (!recv_queue.empty() &&
           (recv_queued + len > transport.datagram_receive_buffer || recv_queue.size() >= kMaxWaitingDatagrams)) {
        recv_queued -= recv_queue.front().size();
        recv_queue.pop_front();
    }
    auto p = reinterpret_cast<const std::byte*>(data);
    read_data_ = true;
    // Its readers wait only once they found the queue empty, on this thread: the first datagram wakes them, and
    // they take the rest before they wait again.
    const bool was_empty = recv_queue.empty();
    recv_queue.emplace_back(p, p + len);
    recv_queued += len;
    if (was_empty) datagram_arrived->notify();
    return 0;
}

// GnuTLS takes at most 8 ids and keeps the client's order: choose the first of ours that the client
// offered and hand GnuTLS that one alone.
int Conn::on_client_hello(unsigned type, unsigned when, unsigned from_peer, const gnutls_datum_t& msg) {
    // The hook should act just on a ClientHello from the peer, before GnuTLS processes it;
    // afterwards the protocol would already have been negotiated.
    if (type != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_PRE || !from_peer) return 0;
    Offered offered;
    if (int rv = gnutls_ext_raw_parse(&offered, read_alpn_extension, &msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
        rv < 0) {
        return rv;
    }
    // The server's order decides: with b, a configured here and a, b offered, b is chosen. A
    // client without the extension leaves the list empty and ends in the failure below.
    for (const std::string& mine : *server_alpn) {
        if (std::find(offered.ids.begin(), offered.ids.end(), mine) == offered.ids.end()) continue;
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(mine.data())),
                         static_cast<unsigned>(mine.size())};
        return gnutls_alpn_set_protocols(session.get(), &d, 1, GNUTLS_ALPN_MANDATORY);
    }
    handshake_error = NetError::tls(gnutls_strerror(GNUTLS_E_NO_APPLICATION_PROTOCOL));
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// GnuTLS calls this during the handshake, and any result but 0 aborts it. The first certificate in
// the list is the server's own, and its raw encoding is what gets checked against the fingerprint.
// The reason is stored for handle_error and handshake_failure, because GnuTLS would pass on no
// more than a general code.
int Conn::on_server_certificate() {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session.get(), &count);
    if (!certs || count == 0) {
        handshake_error = NetError::tls("the server sent no certificate");
        return -1;
    }
    auto checked =
        tls::check_fingerprint(*verifier, ByteView(reinterpret_cast<const std::byte*>(certs[0].data), certs[0].size));
    if (!checked) {
        handshake_error = checked.error();
        return -1;
    }
    return 0;
}

// `born` and the timer are set up from the member `endpoint`, because `ep` has been moved from by
// then. The connection cannot be used until init_client or init_server has succeeded.
Conn::Conn(std::shared_ptr<EndpointCore> ep, Worker& w, bool is_server, UdpAddress peer,
           const tls::TransportConfig& t)
    : endpoint(std::move(ep)),
      worker(w),
      server(is_server),
      remote(peer),
      transport(t),
      born(second_of(endpoint->clock.now())),
      timer_(endpoint->clock.timer(worker.executor)) {
    // The ngtcp2 pointer is looked up at each call because `q` is empty until adopt. The ref holds
    // `this`, so the object must stay at one address.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->q.get(); };
    ref.user_data = this;
}

// The shared end of both init functions. It takes ownership of the new ngtcp2 connection before
// anything else, then puts in the congestion controller and ties the TLS session to it, which has
// to happen before the first packet is read or written.
NetResult<void> Conn::adopt(int rv, ngtcp2_conn* made) {
    if (rv != 0) return Err{NetError::tls(ngtcp2_strerror(rv))};
    q.reset(made);
    controller = congestion::install(made, transport.congestion, endpoint->clock.now());
    ngtcp2_conn_set_tls_native_handle(q.get(), session.get());
    // With zero the call is left out and ngtcp2 sends no keep-alives.
    if (transport.keep_alive.count() > 0) {
        const ngtcp2_duration keep_alive = ngtcp2_duration(transport.keep_alive.count()) * NGTCP2_MILLISECONDS;
        ngtcp2_conn_set_keep_alive_timeout(q.get(), keep_alive);
    }
    return {};
}

// The Conn must already be owned by a shared_ptr, since shared_from_this is used at the end.
// Nothing is sent here; the first flush writes the client's first packet.
NetResult<void> Conn::init_client(const tls::ClientConfig& config) {
    auto made = new_session(*config.credentials, false);
    if (!made) return Err{std::move(made).error()};
    session = std::move(*made);
    verifier = config.verifier;
    std::vector<gnutls_datum_t> ids;
    for (const std::string& id : config.alpn) {
        ids.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())), unsigned(id.size())});
    }
    // Without the mandatory flag GnuTLS lets a server answer with no protocol;
    // on_handshake_completed refuses that case.
    if (int rv = gnutls_alpn_set_protocols(session.get(), ids.data(), unsigned(ids.size()), 0); rv < 0) {
        return Err{NetError::tls(gnutls_strerror(rv))};
    }
    gnutls_session_set_verify_function(session.get(), Callbacks::verify_server);
    gnutls_session_set_ptr(session.get(), &ref);

    ngtcp2_cid scid, dcid;
    // Our own id comes from the worker. The destination id is random because the server has not
    // named one yet; ngtcp2 changes to the server's id once it answers.
    scid.datalen = dcid.datalen = kCidLength;
    worker.new_cid(scid.data, scid.datalen, born);
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    ngtcp2_callbacks cb = Callbacks::make(false);
    ngtcp2_settings settings = settings_for(transport, now());
    ngtcp2_transport_params params = params_for(transport);
    ngtcp2_path path = path_of(endpoint->local, remote);
    ngtcp2_conn* conn = nullptr;
    int rv =
        ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
    if (auto adopted = adopt(rv, conn); !adopted) return adopted;
    // Registered last, so a failed setup leaves no route to this connection behind.
    endpoint->add_cid(scid, shared_from_this());
    return {};
}

NetResult<void> Conn::init_server(const tls::ServerConfig& config, const ngtcp2_pkt_hd& header,
                                  const ngtcp2_cid& scid) {
    auto made = new_session(*config.credentials, true);
    if (!made) return Err{std::move(made).error()};
    session = std::move(*made);
    // Only a pointer is kept, so the configuration must live at least until the ClientHello has
    // been handled.
    server_alpn = &config.alpn;
    gnutls_handshake_set_hook_function(session.get(), GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                       Callbacks::choose_alpn);
    gnutls_session_set_ptr(session.get(), &ref);

    ngtcp2_callbacks cb = Callbacks::make(true);
    ngtcp2_settings settings = settings_for(transport, now());
    ngtcp2_transport_params params = params_for(transport);
    // The server has to repeat the destination id of the client's first packet in its transport
    // parameters; the client compares it and drops the connection on a mismatch.
    params.original_dcid = header.dcid;
    params.original_dcid_present = 1;
    params.stateless_reset_token_present = 1;
    // The same derivation as in on_new_cid, from our first id, which ngtcp2 does not ask for
    // through the callback.
    endpoint->reset_token(params.stateless_reset_token, scid);
    ngtcp2_path path = path_of(endpoint->local, remote);
    ngtcp2_conn* conn = nullptr;
    int rv = ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &cb, &settings, &params, nullptr,
                                    this);
    return adopt(rv, conn);
}

// Reading runs the callbacks, which only change state; this function then decides between writing
// at once and holding the ACK. While closing, each arriving packet is answered with the stored
// close packet, and while draining with nothing.
void Conn::on_packet(const UdpAddress& from, ByteView packet) {
    if (state == State::Closing) {
        // The peer did not hear our close yet.
        if (!close_packet_.empty()) send(close_packet_);
        return;
    }
    if (state == State::Draining || state == State::Dead) return;
    ngtcp2_path path = path_of(endpoint->local, from);
    ngtcp2_pkt_info pi{};
    // Taken before the read, so that the packet that completes the handshake is answered at once
    // instead of being held.
    const bool was_open = state == State::Open;
    read_data_ = false;
    stats_moved_ = true;
    if (int rv = ngtcp2_conn_read_pkt(q.get(), &path, &pi, u8(packet), packet.size(), now()); rv != 0) {
        handle_error(rv);
        return;
    }
    // With a hold there is no flush, so the timer must be armed here or the ACK would have nothing
    // to send it.
    if (was_open && hold_ack()) {
        arm_timer();
        return;
    }
    flush();
}

// Says whether this packet's ACK may wait. Anything ready to send ends the wait, as the ACK can
// ride along. Otherwise the first packet with data at time 0 sets the deadline to 35 ms, later
// ones do not move it, and the tenth makes the count reach the threshold and the ACK go. A packet
// without data starts no hold but does not break one either.
bool Conn::hold_ack() {
    if (has_queued()) return false;
    const ngtcp2_tstamp ts = now();
    if (read_data_) {
        if (ack_held_until_ == UINT64_MAX) ack_held_until_ = ts + kAckHold;
        ++held_packets_;
    }
    return ack_held_until_ != UINT64_MAX && held_packets_ < kAckThreshold && ts < ack_held_until_;
}

// With an expiry at 10 ms and an ACK held until 35 ms the result is 35 ms. Once closing, only the
// removal time counts.
ngtcp2_tstamp Conn::due(ngtcp2_tstamp expiry) const {
    if (state >= State::Closing) return delete_at_;
    // What comes due while an ACK is held goes with it.
    return ack_held_until_ == UINT64_MAX ? expiry : std::max(expiry, ack_held_until_);
}

bool Conn::has_queued() const {
    if (!send_queue.empty()) return true;
    for (const auto& [id, s] : streams)
        if (s->wants_write()) return true;
    return false;
}

// Several requests before the posted task runs lead to one flush. The flag is cleared before
// flushing, so work that appears during it can ask for another. The task owns the connection until
// it has run.
void Conn::schedule_flush() {
    if (flush_scheduled_ || state >= State::Closing) return;
    flush_scheduled_ = true;
    asio::post(worker.executor, [self = shared_from_this()] {
        self->flush_scheduled_ = false;
        self->flush();
    });
}

// The packet's own size as segment size makes it go out as one datagram.
void Conn::send(ByteView packet) { endpoint->send(remote, packet, packet.size()); }

// Gives room for `size` bytes behind the packets already collected, sending those first if it
// would not fit. The pointer holds until the next send, and the bytes join the batch only through
// wrote().
std::uint8_t* SendBatch::next(std::size_t size) {
    if (used_ + size > buffer_.size()) send();
    return buffer_.data() + used_;
}

// A batch is one buffer that the socket cuts into equal segments, so its packets need one receiver
// and one size, apart from a shorter last one. Packets of 1200, 1200 and 800 bytes go as one batch
// with segment size 1200, sent as soon as the 800 is added.
void SendBatch::wrote(const UdpAddress& to, std::size_t size) {
    if (count_ > 0 && (to != to_ || size > segment_)) {
        // It cannot join the ones before it: they go, and it starts the next batch.
        std::size_t at = used_;
        send();
        // send() resets the counters but leaves the bytes, so the new packet can be moved to the
        // front. The ranges may overlap, hence memmove.
        std::memmove(buffer_.data(), buffer_.data() + at, size);
    }
    if (count_ == 0) {
        to_ = to;
        segment_ = size;
    }
    used_ += size;
    ++count_;
    // Only the last of a batch may be shorter.
    if (size < segment_ || count_ == kMaxSegments) send();
}

void SendBatch::send() {
    // An empty batch sends nothing, so callers need not check first.
    if (count_ > 0) send_(to_, ByteView(reinterpret_cast<const std::byte*>(buffer_.data()), used_), segment_);
    used_ = 0;
    count_ = 0;
}

// Writes what may go now, then arms the timer for what remains and publishes fresh statistics. It
// must not run inside an ngtcp2 callback; those use schedule_flush.
void Conn::flush() {
    if (state >= State::Closing) return;
    // Nothing of one flush waits for a later one.
    int rv = write_packets(worker.batch);
    // A held ACK went with what was written, or goes when ngtcp2's own delay ends.
    ack_held_until_ = UINT64_MAX;
    held_packets_ = 0;
    worker.batch.send();
    // Looked at only after the batch is sent, so packets already built leave before any close.
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    // Read before ngtcp2 is told that packets went out, because that call adds the pacing time to
    // the expiry.
    const ngtcp2_tstamp unpaced = ngtcp2_conn_get_expiry(q.get());
    ngtcp2_conn_update_pkt_tx_time(q.get(), now());
    // The time the pacing sets for the next packet matters only to what still waits: with nothing left, a wake
    // then would find nothing to send.
    const ngtcp2_tstamp expiry = has_queued() ? ngtcp2_conn_get_expiry(q.get()) : unpaced;
    arm_timer(expiry);
    PathStats figures = fresh_stats();
    // The figures are collected before taking the lock, which is then held for no more than a
    // copy.
    std::lock_guard guard(stats_lock_);
    published_ = figures;
    stats_moved_ = false;
}

// Fills packets until nothing is left, congestion control stops it or the round's share is used
// up. Returns 0, or the ngtcp2 error that has to end the connection. Completed packets are in the
// batch but not necessarily sent.
int Conn::write_packets(SendBatch& batch) {
    ngtcp2_tstamp ts = now();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::size_t dest_len = std::min<std::size_t>(1500, ngtcp2_conn_get_max_tx_udp_payload_size(q.get()));
    // ngtcp2 gives the burst in bytes: a quantum of 12000 with packets of 1200 allows 10 packets.
    // At least one is allowed, or a small quantum would stop all sending.
    const std::size_t max_packets = std::max<std::size_t>(
        1, ngtcp2_conn_get_send_quantum(q.get()) / ngtcp2_conn_get_path_max_tx_udp_payload_size(q.get()));
    std::size_t packets = 0;
    // Blocking is remembered for one round only; credit may have come since the last.
    for (auto& [id, s] : streams)
        s->blocked = false;
    bool datagrams_blocked = false;
    const std::size_t datagram_limit = max_datagram_size();
    // Where the packet being built goes; it stays there until ngtcp2 completes it.
    std::uint8_t* dest = nullptr;

    // One packet may take several turns: each adds a datagram or some stream data, and
    // NGTCP2_ERR_WRITE_MORE means there is still room. A positive nw is the finished packet's
    // size. Datagrams go first, then streams.
    for (;;) {
        if (!dest) dest = batch.next(dest_len);
        ngtcp2_ssize nw;
        if (!datagrams_blocked && !send_queue.empty() && state == State::Open) {
            const Bytes& d = *send_queue.front();
            if (d.size() > datagram_limit) {
                // The path shrank under it since it was queued.
                send_queued -= d.size();
                send_queue.pop_front();
                continue;
            }
            int accepted = 0;
            ngtcp2_vec v{const_cast<std::uint8_t*>(u8(d)), d.size()};
            // An empty datagram goes as no vector at all: a zero-length one trips an assertion in ngtcp2.
            std::size_t vcnt = d.empty() ? 0 : 1;
            nw = ngtcp2_conn_writev_datagram(q.get(), &ps.path, &pi, dest, dest_len, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, vcnt ? &v : nullptr,
                                             vcnt, ts);
            // An accepted datagram has been copied into the packet, and one ngtcp2 calls invalid
            // would fail again on every try, so both leave the queue. If a packet is completed
            // without accepting it, the datagram stays in front for the next. Its size is
            // subtracted before the pop, which may free it.
            if (accepted || nw == NGTCP2_ERR_INVALID_ARGUMENT) {
                send_queued -= d.size();
                send_queue.pop_front();
            }
            if (nw == NGTCP2_ERR_WRITE_MORE || nw == NGTCP2_ERR_INVALID_ARGUMENT) continue;
            if (nw < 0) return static_cast<int>(nw);
            // ngtcp2 could write nothing, as when the congestion window is full. The stream branch
            // gets a turn, since an ACK may still be allowed to go; a finished packet lets
            // datagrams try again.
            if (nw == 0) {
                datagrams_blocked = true;
                continue;
            }
        } else {
            StreamState* s = nullptr;
            // Bundle streams get a turn only when no Message stream has anything it can send.
            for (Priority p : {Priority::Message, Priority::Bundle}) {
                for (auto& [id, st] : streams) {
                    if (st->priority == p && !st->blocked && st->wants_write()) {
                        s = st.get();
                        break;
                    }
                }
                if (s) break;
            }
            ngtcp2_vec vec[16];
            std::size_t vcnt = 0;
            std::uint64_t vlen = 0;
            if (s) {
                // Collects up to 16 pieces of what has not been sent, walking the chunks by stream
                // offset. With base 100, chunks of 50 and 80 bytes and sent at 170, the first ends
                // at 150 and is skipped; the second starts at 150, so its first 20 bytes are
                // skipped and 60 are offered.
                std::uint64_t off = s->base;
                for (Bytes& chunk : s->chunks) {
                    std::uint64_t chunk_end = off + chunk.size();
                    if (chunk_end > s->sent) {
                        std::size_t start = s->sent > off ? std::size_t(s->sent - off) : 0;
                        vec[vcnt].base = u8_out(chunk) + start;
                        vec[vcnt].len = chunk.size() - start;
                        vlen += vec[vcnt].len;
                        if (++vcnt == std::size(vec)) break;
                    }
                    off = chunk_end;
                }
            }
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            // The end is marked only if the pieces reach it. When more than 16 chunks are waiting,
            // the sum falls short and the FIN comes in a later write.
            if (s && s->fin && s->sent + vlen == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize written = -1;
            // Stream id -1 offers no stream data: ngtcp2 then writes what it has itself, such as
            // ACKs, retransmissions and handshake data, and completes a packet begun above.
            nw = ngtcp2_conn_writev_stream(q.get(), &ps.path, &pi, dest, dest_len, &written, flags, s ? s->id : -1, vec,
                                           vcnt, ts);
            // -1 means no stream frame was written, while 0 can be a frame that carries just the
            // FIN. ngtcp2 may take fewer bytes than offered; the end then counts as sent in a
            // later turn.
            if (s && written >= 0) {
                s->sent += std::uint64_t(written);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
            }
            if (nw == NGTCP2_ERR_WRITE_MORE) continue;
            if (nw == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->write_error) {
                // The peer asked us to stop sending; ngtcp2 has reset the stream.
                s->write_error = "the peer stopped the stream";
                s->changed.notify();
            }
            if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED || nw == NGTCP2_ERR_STREAM_SHUT_WR ||
                nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // Leaves the stream out for the rest of this round; otherwise the search would
                // pick it again and the loop would not end.
                if (s) s->blocked = true;
                continue;
            }
            if (nw < 0) return static_cast<int>(nw);
            if (nw == 0) break;
        }
        // The receiver comes from the path ngtcp2 filled in, which can differ from `remote` while
        // another path is being probed.
        batch.wrote(address_of(ps.path.remote), std::size_t(nw));
        dest = nullptr;
        ++sent_packets;
        if (++packets >= max_packets) break;  // pacing: the timer brings the next round
        datagrams_blocked = false;
    }
    return 0;
}

void Conn::arm_timer() { arm_timer(ngtcp2_conn_get_expiry(q.get())); }

void Conn::arm_timer(ngtcp2_tstamp expiry) {
    // `timer_at_` holds the time the timer is set for, and UINT64_MAX when it is not running, so
    // any real deadline then gets through.
    ngtcp2_tstamp at = due(expiry);
    // A timer due before `at` stays: it wakes early and arms again, which costs less than moving it (a lock and
    // a system call) at nearly every flush, as each packet pushes the expiry on.
    if (at >= timer_at_) return;
    timer_at_ = at;
    // The weak reference lets the connection be freed while a timer is pending.
    timer_->set(time_point_of(at), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->on_timer();
    });
}

void Conn::on_timer() {
    // The timer has fired; without this reset arm_timer would take it for one still running and
    // set no other.
    timer_at_ = UINT64_MAX;
    if (state == State::Dead) return;
    if (state >= State::Closing) {
        if (now() >= delete_at_) {
            destroy(std::nullopt);
        } else {
            arm_timer();
        }
        return;
    }
    // An early wake is normal, because arm_timer leaves an earlier timer in place when the
    // deadline moves back.
    if (now() < due(ngtcp2_conn_get_expiry(q.get()))) {
        arm_timer();
        return;
    }
    stats_moved_ = true;
    if (int rv = ngtcp2_conn_handle_expiry(q.get(), now()); rv != 0) {
        handle_error(rv);
        return;
    }
    flush();
}

// Sorts ngtcp2's errors by what the peer may still be told. A peer that closed first gets no
// packet, timeouts and dropped connections end silently, and the rest send a close with a reason.
// After closing has begun, further errors change nothing.
void Conn::handle_error(int rv) {
    if (state >= State::Closing) return;
    switch (rv) {
    case NGTCP2_ERR_DRAINING:
        enter_draining();
        return;
    case NGTCP2_ERR_CLOSING:
        return;
    case NGTCP2_ERR_IDLE_CLOSE:
        destroy(CloseInfo{CloseInfo::Kind::TimedOut, 0, "the connection timed out", false});
        return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        destroy(CloseInfo{CloseInfo::Kind::TimedOut, 0, "the handshake timed out", false});
        return;
    case NGTCP2_ERR_DROP_CONN:
        destroy(CloseInfo{CloseInfo::Kind::Transport, 0, ngtcp2_strerror(rv), false});
        return;
    default:
        break;
    }
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_default(&cc);
    // A reason stored by our own handshake checks says more than ngtcp2's general text. The string
    // must live until enter_closing returns, as the error record only points to it.
    std::string reason(fitting_reason(handshake_error ? handshake_error->text : ngtcp2_strerror(rv)));
    if (rv == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(q.get());
        if (!handshake_error) {
            const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
            reason = std::string("TLS alert ") + (name ? name : std::to_string(alert));
        }
        ngtcp2_ccerr_set_tls_alert(&cc, alert, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    } else {
        ngtcp2_ccerr_set_liberr(&cc, rv, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    }
    enter_closing(cc, CloseInfo{CloseInfo::Kind::Transport, cc.error_code, reason, false});
}

void Conn::close_app(std::uint64_t code, std::string_view full_reason) {
    if (state >= State::Closing) return;
    // Gives queued data a last chance to leave before the close; what congestion or flow control
    // holds back is lost. The flush can itself run into an error and close the connection, hence
    // the second check.
    flush();
    if (state >= State::Closing) return;
    std::string_view reason = fitting_reason(full_reason);
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    enter_closing(cc, CloseInfo{CloseInfo::Kind::Application, code, std::string(reason), false});
}

namespace {

// The waiters check the state again in a loop, so waking all of them is enough to make each see
// the end.
void wake_all(Conn& c) {
    c.changed.notify();
    c.datagram_arrived->notify();
    for (auto& [id, s] : c.streams)
        s->changed.notify();
    c.endpoint->changed.notify();
}

}  // namespace

// Writes the close packet and keeps a copy for on_packet to repeat. If ngtcp2 produces none, the
// connection closes all the same, without telling the peer.
void Conn::enter_closing(const ngtcp2_ccerr& cc, CloseInfo info) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::array<std::uint8_t, 1500> buffer{};
    stats_moved_ = true;
    ngtcp2_ssize nw =
        ngtcp2_conn_write_connection_close(q.get(), &ps.path, &pi, buffer.data(), buffer.size(), &cc, now());
    if (nw > 0) {
        auto p = reinterpret_cast<const std::byte*>(buffer.data());
        close_packet_.assign(p, p + nw);
        send(close_packet_);
    }
    close_info = std::move(info);
    // Set before arm_timer, because due() picks the removal time by the state.
    state = State::Closing;
    // Three probe timeouts, the period QUIC asks for: with a PTO of 50 ms the connection stays 150
    // ms to answer late packets.
    delete_at_ = now() + 3 * ngtcp2_conn_get_pto(q.get());
    arm_timer();
    wake_all(*this);
}

// The peer closed, so nothing more is sent and the state only absorbs late packets. The reason is
// copied out of ngtcp2's memory, and by_peer makes to_string pass it through text::outside.
void Conn::enter_draining() {
    const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(q.get());
    CloseInfo info;
    info.kind = cc->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseInfo::Kind::Application : CloseInfo::Kind::Transport;
    info.code = cc->error_code;
    info.reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
    info.by_peer = true;
    close_info = std::move(info);
    state = State::Draining;
    delete_at_ = now() + 3 * ngtcp2_conn_get_pto(q.get());
    arm_timer();
    wake_all(*this);
}

Handle::~Handle() {
    // The last copy may go on another thread (with a player's record): the close runs on the executor.
    asio::any_io_executor executor = conn->worker.executor;
    // The executor was copied out before `conn` is moved into the task. If the connection is
    // already closing, close_app does nothing.
    asio::post(executor, [conn = std::move(conn)] { conn->close_app(0, ""); });
}

NetError handshake_failure(const Conn& c) {
    if (c.handshake_error) return *c.handshake_error;
    if (!c.close_info) return NetError::io("the connection is not open yet");
    const CloseInfo& info = *c.close_info;
    // QUIC reserves the transport codes 0x100 to 0x1ff for TLS alerts, with the alert in the low
    // byte: 0x178 is alert 120, no_application_protocol.
    bool tls_alert = info.kind == CloseInfo::Kind::Transport && info.code >= 0x100 && info.code < 0x200;
    if (tls_alert) return NetError::tls(info.reason);
    return NetError::io(info.to_string());
}

void Conn::destroy(std::optional<CloseInfo> info) {
    if (state == State::Dead) return;
    // The first reason stays. After a close the timer passes none, and what enter_closing or
    // enter_draining stored is kept.
    if (!close_info) close_info = info ? std::move(*info) : CloseInfo{CloseInfo::Kind::Transport, 0, "ended", false};
    state = State::Dead;
    timer_->cancel();
    // The endpoint may hold the last references, and forget() drops them; this one keeps the
    // object alive for wake_all.
    auto self = shared_from_this();
    endpoint->forget(*this);
    wake_all(*this);
}

NetResult<StreamState*> Conn::open_stream(bool bidi, Priority priority) {
    std::int64_t id = -1;
    int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(q.get(), &id, nullptr) : ngtcp2_conn_open_uni_stream(q.get(), &id, nullptr);
    // A null pointer means the peer's stream limit is reached and the caller should wait for
    // credit; an error means waiting will not help.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return static_cast<StreamState*>(nullptr);
    if (rv != 0) return Err{NetError::io(ngtcp2_strerror(rv))};
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->priority = priority;
    s->local = true;
    s->readable = bidi;
    s->writable = true;
    streams[id] = s;
    return s.get();
}

// Allows the peer one more stream of the same kind. The flush is needed to get the new limit sent.
void Conn::return_stream_credit(const StreamState& s) {
    if (state >= State::Closing) return;
    if (ngtcp2_is_bidi_stream(s.id)) {
        ngtcp2_conn_extend_max_streams_bidi(q.get(), 1);
    } else {
        ngtcp2_conn_extend_max_streams_uni(q.get(), 1);
    }
    schedule_flush();
}

// Reading 4096 bytes lets the peer send 4096 more, both on the stream and on the connection as a
// whole.
void Conn::consumed(StreamState& s, std::size_t n) {
    if (n == 0 || state >= State::Closing || s.closed) return;
    // Credit goes back only for bytes the owner took, so a slow reader holds the peer back.
    ngtcp2_conn_extend_max_stream_offset(q.get(), s.id, n);
    ngtcp2_conn_extend_max_offset(q.get(), n);
    schedule_flush();
}

PathStats Conn::stats() const {
    // The owner, the only writer of the published figures, reads them without the lock; they are fresh until a
    // packet or a timer moves them (the outbox's task asks once per flush, just after one).
    if (owned_here()) return stats_moved_ ? fresh_stats() : published_;
    std::lock_guard guard(stats_lock_);
    return published_;
}

PathStats Conn::fresh_stats() const {
    ngtcp2_conn_info info{};
    ngtcp2_conn_get_conn_info(q.get(), &info);
    // Counted by ngtcp2 itself: asking it to report each lost datagram would make it keep a record of every
    // DATAGRAM frame sent until its packet is acknowledged.
    const std::uint64_t lost = ngtcp2_conn_get_lost_pkt_count(q.get());
    // Before the first sample ngtcp2 keeps the largest value as the least round trip.
    std::uint64_t min_rtt = info.min_rtt == UINT64_MAX ? 0 : info.min_rtt;
    return {std::chrono::nanoseconds(info.smoothed_rtt), std::chrono::nanoseconds(min_rtt), info.cwnd,
            info.bytes_in_flight, std::chrono::nanoseconds(info.latest_rtt), sent_packets, lost};
}

// Drops the oldest datagrams until the new one fits the budget; one larger than the budget is
// still queued, alone. Nothing is written here, so the caller has to flush or schedule it.
void Conn::queue_datagram(std::shared_ptr<const Bytes> datagram) {
    const std::size_t size = datagram->size();
    while (!send_queue.empty() && send_queued + size > transport.datagram_send_buffer) {
        send_queued -= send_queue.front()->size();
        send_queue.pop_front();
    }
    send_queue.push_back(std::move(datagram));
    send_queued += size;
}

// Zero until the connection is open, and when the peer takes no DATAGRAM frames. With an 8-byte
// connection id the overhead is 1 + 8 + 4 + 16 + 1 + 4 = 34, so a path of 1200 leaves 1166. The
// peer's limit covers the whole frame, so 5 bytes for type and length come off it; the smaller
// result counts.
std::size_t Conn::max_datagram_size() const {
    if (state != State::Open) return 0;
    const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(q.get());
    if (!peer || peer->max_datagram_frame_size == 0) return 0;
    // Short header, packet number, AEAD tag, then the frame's type and length.
    std::size_t overhead = 1 + ngtcp2_conn_get_dcid(q.get())->datalen + 4 + 16 + 1 + 4;
    std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(q.get());
    std::size_t by_path = path > overhead ? path - overhead : 0;
    std::size_t by_peer = peer->max_datagram_frame_size > 5 ? std::size_t(peer->max_datagram_frame_size - 5) : 0;
    return std::min(by_path, by_peer);
}

}  // namespace detail

// A reason from the peer goes through text::outside before it is put in a message, while our own
// is used as it is. A peer closing with code 7 and "bye" reads "closed by the peer (code 7): bye"
// when that call leaves the text unchanged.
std::string CloseInfo::to_string() const {
    switch (kind) {
    case Kind::Application:
        return std::string(by_peer ? "closed by the peer" : "closed") + " (code " + std::to_string(code) +
               "): " + (by_peer ? text::outside(reason) : reason);
    case Kind::Transport:
        if (!by_peer) return "connection lost: " + reason;
        return reason.empty() ? "the peer ended the connection" : "the peer ended the connection: " + text::outside(reason);
    case Kind::TimedOut:
        return reason;
    }
    return reason;
}

namespace {

NetError closed_error(const detail::Conn& c) {
    return NetError::io(c.close_info ? c.close_info->to_string() : "the connection is not open yet");
}

// Waits while the peer's stream limit is reached and tries again after each wake, since another
// waiter may have taken the credit. The state is checked first on every turn, so a close ends the
// wait, and a call before the handshake is done fails at once.
asio::awaitable<NetResult<Stream>> open_stream(std::shared_ptr<detail::Conn> c, bool bidi, Priority priority) {
    for (;;) {
        if (c->state != detail::Conn::State::Open) co_return Err{closed_error(*c)};
        auto opened = c->open_stream(bidi, priority);
        if (!opened) co_return Err{std::move(opened).error()};
        if (*opened) co_return Stream(c, c->streams.at((*opened)->id));
        co_await c->changed.wait();
    }
}

}  // namespace

// Copies of a Connection share one Handle, and the last copy to go closes the connection. Code
// that holds just the Conn keeps its memory alive but does not keep it open.
Connection::Connection(std::shared_ptr<detail::Conn> conn)
    : c_(conn), h_(std::make_shared<detail::Handle>(std::move(conn))) {}

bool Connection::operator==(const Connection& other) const { return c_ == other.c_; }

asio::awaitable<NetResult<void>> Connection::handshake() const {
    assert(c_->owned_here());
    // The coroutine's own reference: the Connection it was called on may be gone by the time it
    // resumes.
    auto c = c_;
    for (;;) {
        if (c->handshake_done) co_return NetResult<void>{};
        if (c->state >= detail::Conn::State::Closing) co_return Err{detail::handshake_failure(*c)};
        co_await c->changed.wait();
    }
}

asio::any_io_executor Connection::executor() const { return c_->worker.executor; }
const std::string& Connection::alpn() const { return c_->alpn; }
UdpAddress Connection::remote() const { return c_->remote; }

// Not a coroutine itself, so the thread check runs at the call rather than when the result is
// first awaited.
asio::awaitable<NetResult<Stream>> Connection::open_bi(Priority priority) {
    assert(c_->owned_here());
    return open_stream(c_, true, priority);
}

asio::awaitable<NetResult<Stream>> Connection::open_uni(Priority priority) {
    assert(c_->owned_here());
    return open_stream(c_, false, priority);
}

asio::awaitable<NetResult<Stream>> Connection::accept_stream() {
    assert(c_->owned_here());
    auto c = c_;
    for (;;) {
        // Looked at before the state, so streams that arrived before a close are still handed out.
        if (!c->incoming.empty()) {
            auto s = std::move(c->incoming.front());
            c->incoming.pop_front();
            s->accepted = true;
            // on_stream_close held this credit back because nobody had accepted the stream yet.
            if (s->closed) c->return_stream_credit(*s);
            co_return Stream(c, std::move(s));
        }
        if (c->state >= detail::Conn::State::Closing) co_return Err{closed_error(*c)};
        co_await c->changed.wait();
    }
}

NetResult<void> Connection::send_datagram(ByteView datagram) {
    assert(c_->owned_here());
    if (c_->state != detail::Conn::State::Open) return Err{closed_error(*c_)};
    return send_datagram(std::make_shared<const Bytes>(datagram.begin(), datagram.end()));
}

// Takes the bytes without copying, so one buffer can be queued on several connections and must not
// change afterwards. Success means queued, not sent: a later datagram may still push it out.
NetResult<void> Connection::send_datagram(std::shared_ptr<const Bytes> datagram) {
    assert(c_->owned_here());
    detail::Conn& c = *c_;
    if (c.state != detail::Conn::State::Open) return Err{closed_error(c)};
    std::size_t limit = c.max_datagram_size();
    const std::size_t size = datagram->size();
    if (size > limit) {
        return Err{NetError::io("a datagram of " + std::to_string(size) + " bytes does not fit (at most " +
                                std::to_string(limit) + ")")};
    }
    c.queue_datagram(std::move(datagram));
    c.schedule_flush();
    return {};
}

// Datagrams that are too large are skipped without an error and stay in the caller's span; the
// others are moved out of it. The call writes directly, so it must not be made from inside an
// ngtcp2 callback.
void Connection::send_datagrams(std::span<std::shared_ptr<const Bytes>> datagrams) {
    assert(c_->owned_here());
    detail::Conn& c = *c_;
    if (c.state != detail::Conn::State::Open) return;
    const std::size_t limit = c.max_datagram_size();
    for (auto& datagram : datagrams) {
        if (datagram->size() > limit) continue;
        // Asked for now, so that the bytes have arrived when the packets are written just after.
        __builtin_prefetch(datagram->data());
        c.queue_datagram(std::move(datagram));
    }
    // Written at once rather than in a flush of its own, while what was just looked at is still at hand: the
    // caller hands over all that one of its flushes lets go.
    c.flush();
}

namespace {

// An empty optional means nothing is there yet. Datagrams received before a close are handed out
// first; the error follows once the queue is empty.
std::optional<NetResult<Bytes>> take_datagram(detail::Conn& c) {
    if (!c.recv_queue.empty()) {
        Bytes d = std::move(c.recv_queue.front());
        c.recv_queue.pop_front();
        c.recv_queued -= d.size();
        return d;
    }
    if (c.state >= detail::Conn::State::Closing) return Err{closed_error(c)};
    return std::nullopt;
}

// Keeps the wake while it is waited on, should the reader hand the connection another.
asio::awaitable<void> wait_on(std::shared_ptr<sync::Wake> wake) { co_await wake->wait(); }

// Holds the connection's state only, not a handle: a wait does not keep it open.
asio::awaitable<NetResult<Bytes>> next_datagram(std::shared_ptr<detail::Conn> c) {
    for (;;) {
        if (auto datagram = take_datagram(*c)) co_return std::move(*datagram);
        co_await wait_on(c->datagram_arrived);
    }
}

}  // namespace

asio::awaitable<NetResult<Bytes>> Connection::read_datagram() {
    assert(c_->owned_here());
    return next_datagram(c_);
}

std::optional<NetResult<Bytes>> Connection::try_read_datagram() {
    assert(c_->owned_here());
    return take_datagram(*c_);
}

// Lets a reader wait for datagrams together with other events on one wake, which must not be null.
// The new wake is notified at once because on_datagram does so only when the queue was empty, and
// datagrams may already be waiting.
void Connection::wake_on_datagram(std::shared_ptr<sync::Wake> wake) {
    assert(c_->owned_here());
    // Whoever waits on either looks again.
    std::exchange(c_->datagram_arrived, std::move(wake))->notify();
    c_->datagram_arrived->notify();
}

std::size_t Connection::max_datagram_size() const {
    assert(c_->owned_here());
    return c_->max_datagram_size();
}

std::size_t Connection::datagram_send_space() const {
    assert(c_->owned_here());
    // The min keeps the subtraction from wrapping, as a single datagram above the budget can be
    // queued: with a buffer of 1000 and 1200 queued the result is 0.
    return c_->transport.datagram_send_buffer - std::min(c_->send_queued, c_->transport.datagram_send_buffer);
}

// Has no thread check, since Conn::stats gives other threads the figures of the last flush.
PathStats Connection::stats() const { return c_->stats(); }

// Both ends get the same bytes for the same label, context and length, without sending them. This
// needs the finished handshake, so it is refused unless the connection is open.
NetResult<Bytes> Connection::export_keying_material(std::string_view label, ByteView context,
                                                    std::size_t length) const {
    assert(c_->owned_here());
    if (c_->state != detail::Conn::State::Open) return Err{closed_error(*c_)};
    Bytes out(length);
    int rv =
        gnutls_prf_rfc5705(c_->session.get(), label.size(), label.data(), context.size(),
                           reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
    if (rv < 0) return Err{NetError::tls(gnutls_strerror(rv))};
    return out;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    assert(c_->owned_here());
    c_->close_app(code, reason);
}

std::optional<CloseInfo> Connection::close_info() const {
    assert(c_->owned_here());
    return c_->close_info;
}

// Returns as soon as closing begins, not when the connection is finally removed: the close info is
// set on entering Closing or Draining.
asio::awaitable<CloseInfo> Connection::closed() const {
    assert(c_->owned_here());
    auto c = c_;
    while (!c->close_info)
        co_await c->changed.wait();
    co_return *c->close_info;
}

}  // namespace norv_net::quic
