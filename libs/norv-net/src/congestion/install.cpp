#include "congestion/install.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>
#include <optional>

extern "C" {
#include <ngtcp2/cc/ngtcp2_cc.h>
#include <ngtcp2/cc/ngtcp2_conn_stat.h>
#include <ngtcp2/cc/ngtcp2_rst.h>
}

namespace norv_net::congestion {

namespace {

Instant instant(ngtcp2_tstamp ts) { return Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(ts))); }
ngtcp2_tstamp tstamp(Instant at) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

// What ngtcp2 hands each call, for the stock CUBIC inside: the window lives in the connection's figures.
struct Call {
    ngtcp2_conn_stat* cstat = nullptr;  // none before the first call
    ngtcp2_rst* rst = nullptr;
    const ngtcp2_cc_ack* ack = nullptr;  // while an acknowledgement is handled
    ngtcp2_log* log = nullptr;
};

class StockCubic final : public Inner {
public:
    explicit StockCubic(Call& call) : call_(call) {
        ngtcp2_cc_cubic_init(&cubic_, call.log, call.rst);
        // Before the first call the figures are not known yet; ngtcp2 made the connection in this state. The
        // initial window is ngtcp2's, ten datagrams of the path: 12,000 bytes at 1,200.
        if (ngtcp2_conn_stat* s = call.cstat) {
            s->cwnd = ngtcp2_cc_compute_initcwnd(s->max_tx_udp_payload_size);
            s->ssthresh = UINT64_MAX;
            s->congestion_recovery_start_ts = UINT64_MAX;
        }
    }

    // The acknowledgement is ngtcp2's own, passed on whole; only its application-limited flag is ours. CUBIC
    // reads that flag from the rate sample (with the sampler's window-limited mark, which our flag already
    // holds), so the sample carries ours for the call.
    void on_ack(Instant now, Instant, std::uint64_t, bool app_limited, const Rtt&) override {
        ngtcp2_rs& rs = call_.rst->rs;
        const int was = rs.is_app_limited;
        rs.is_app_limited = app_limited;
        ngtcp2_cc_cubic_cc_on_ack_recv(&cubic_.cc, call_.cstat, call_.ack, tstamp(now));
        rs.is_app_limited = was;
    }
    void on_congestion_event(Instant now, Instant sent, std::uint64_t bytes_lost) override {
        ngtcp2_cc_cubic_cc_congestion_event(&cubic_.cc, call_.cstat, tstamp(sent), bytes_lost, tstamp(now));
    }
    void on_mtu(std::uint16_t size) override {
        call_.cstat->cwnd = std::max<std::uint64_t>(call_.cstat->cwnd, 2u * size);
    }
    std::uint64_t window() const override { return call_.cstat->cwnd; }

private:
    Call& call_;
    ngtcp2_cc_cubic cubic_;
};

class StockMaker final : public InnerMaker {
public:
    explicit StockMaker(Call& call) : call_(call) {}
    std::unique_ptr<Inner> make(Instant, std::uint16_t) const override { return std::make_unique<StockCubic>(call_); }

private:
    Call& call_;
};

}  // namespace

class Installed {
public:
    explicit Installed(const Factory& factory) : factory_(factory) {}

    void attach(ngtcp2_conn* conn, Instant now) {
        hook_.cc.on_pkt_sent = on_pkt_sent;
        hook_.cc.on_ack_recv = on_ack_recv;
        hook_.cc.congestion_event = on_congestion_event;
        hook_.cc.on_persistent_congestion = on_persistent_congestion;
        hook_.cc.reset = on_reset;
        call_.rst = ngtcp2_conn_set_cc(conn, &hook_.cc);
        call_.log = hook_.cc.log;
        controller_.emplace(made(now, kStartMtu));
    }

private:
    // Every path starts at the smallest datagram QUIC allows.
    static constexpr std::uint16_t kStartMtu = 1200;

    // ngtcp2 hands back the address of `cc`; `self` leads from there to us.
    struct Hook {
        ngtcp2_cc cc{};
        Installed* self;
    };

    Controller made(Instant now, std::uint16_t mtu) {
        return factory_.make(std::make_shared<StockMaker>(call_), now, mtu);
    }

    static Installed& of(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat) {
        Installed& self = *reinterpret_cast<Hook*>(cc)->self;
        self.call_.cstat = cstat;
        // ngtcp2 changes the path's datagram size in its figures alone.
        if (cstat->max_tx_udp_payload_size != self.controller_->mtu()) {
            self.controller_->on_mtu_update(static_cast<std::uint16_t>(cstat->max_tx_udp_payload_size));
        }
        return self;
    }

    static void on_pkt_sent(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt) {
        of(cc, cstat).controller_->on_sent(instant(pkt->sent_ts), pkt->pktlen, std::uint64_t(pkt->pkt_num));
    }

    static void on_ack_recv(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_ack* ack, ngtcp2_tstamp ts) {
        Installed& self = of(cc, cstat);
        const ngtcp2_rst& rst = *self.call_.rst;
        // CUBIC's own reading of the sampler.
        const bool app_limited = rst.rs.is_app_limited && !rst.is_cwnd_limited;
        Rtt rtt{std::chrono::nanoseconds(cstat->smoothed_rtt), std::nullopt};
        if (cstat->min_rtt != UINT64_MAX) rtt.min = std::chrono::nanoseconds(cstat->min_rtt);
        // UINT64_MAX when ngtcp2 does not know it; the stock CUBIC reads it from the acknowledgement itself.
        const Instant sent = ack->largest_pkt_sent_ts == UINT64_MAX ? instant(ts) : instant(ack->largest_pkt_sent_ts);
        self.call_.ack = ack;
        self.controller_->on_ack(instant(ts), sent, ack->bytes_delivered, app_limited, rtt);
        self.call_.ack = nullptr;
        // ngtcp2 reports one call per ACK frame: that is the batch.
        self.controller_->on_end_acks(instant(ts), cstat->bytes_in_flight, app_limited, std::nullopt);
    }

    static void on_congestion_event(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp sent_ts,
                                    std::uint64_t bytes_lost, ngtcp2_tstamp ts) {
        of(cc, cstat).controller_->on_congestion_event(instant(ts), instant(sent_ts), false, bytes_lost);
    }

    // ngtcp2 reports the bytes of the same losses just before, as a congestion event of their own.
    static void on_persistent_congestion(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
        of(cc, cstat).controller_->on_congestion_event(instant(ts), instant(ts), true, 0);
    }

    // A new path: a controller of its own.
    static void on_reset(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
        Installed& self = of(cc, cstat);
        self.controller_.emplace(self.made(instant(ts), static_cast<std::uint16_t>(cstat->max_tx_udp_payload_size)));
    }

    Hook hook_{{}, this};
    Call call_;
    Factory factory_;
    std::optional<Controller> controller_;  // from attach() on
};

void DropInstalled::operator()(Installed* installed) const { delete installed; }

Installation install(ngtcp2_conn* conn, const Factory& factory, Instant now) {
    if (factory.kind != Factory::Kind::Program) return nullptr;
    Installation installed(new Installed(factory));
    installed->attach(conn, now);
    return installed;
}

}  // namespace norv_net::congestion
