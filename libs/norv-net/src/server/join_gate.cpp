/*
 * Keeps a bounded queue of joins in progress and pushes out old ones to make room for new. admit
 * sorts the address into an origin, enters a signal in the queue and returns a permit that shares
 * it; firing that signal tells the connection it has lost its place. The permit takes its entry
 * out again when released, destroyed or assigned over. The gate's lock covers the queue alone, and
 * signals are fired after it is released.
 */
#include "server/join_gate.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>

namespace norv_net::server {

namespace {

bool is_local_v4(const asio::ip::address_v4& a) {
    std::uint32_t n = a.to_uint();
    return n == 0x7f000001u               // 127.0.0.1 only: the rest of 127/8 counts as a public address
           || (n >> 24) == 10             // 10.0.0.0/8
           || (n >> 20) == 0xac1u         // 172.16.0.0/12
           || (n >> 16) == 0xc0a8u;       // 192.168.0.0/16
}

}  // namespace

PeerClass PeerClass::of(const asio::ip::address& address) {
    // Unwrapped first, so an IPv4 peer gets the same origin whether it arrives as plain IPv4 or
    // mapped into IPv6.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return of(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    }
    if (address.is_v4()) {
        asio::ip::address_v4 v4 = address.to_v4();
        if (is_local_v4(v4)) return {};
        return {Kind::V4, v4.to_uint()};
    }
    asio::ip::address_v6::bytes_type b = address.to_v6().to_bytes();
    if (address.to_v6().is_loopback() || (b[0] & 0xfe) == 0xfc) return {};  // ::1, fc00::/7
    std::uint64_t prefix = 0;
    // Packs the first eight bytes, highest first, into the key; hosts that differ only in the last
    // eight bytes share one origin.
    for (int i = 0; i < 8; ++i)
        prefix = prefix << 8 | b[i];
    return {Kind::V6, prefix};
}

void OneShot::fire() {
    // The flag is set before the wake, so a waiter that wakes finds it set.
    fired_.store(true);
    wake_.notify();
}

asio::awaitable<void> OneShot::wait() {
    // Tests the flag before waiting, so a signal given earlier returns at once, and again after
    // each wake.
    while (!fired()) {
        co_await wake_.wait();
        // Read into a local: g++ 12 turns a co_await inside the if into an illegal instruction.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // A cancelled wait returns without the signal having fired, so the caller has to ask
        // fired() to tell the two apart.
        if (sync::stopped(state)) co_return;
    }
}

JoinPermit::JoinPermit(std::shared_ptr<JoinGate> gate, std::shared_ptr<OneShot> signal,
                       std::chrono::steady_clock::time_point deadline)
    : gate_(std::move(gate)), signal_(std::move(signal)), deadline_(deadline) {}

JoinPermit& JoinPermit::operator=(JoinPermit&& other) noexcept {
    if (this != &other) {
        // The place held so far is given up before the new one is taken over; otherwise its entry
        // would stay in the queue with no permit to remove it.
        release();
        gate_ = std::move(other.gate_);
        signal_ = std::move(other.signal_);
        deadline_ = other.deadline_;
    }
    return *this;
}

JoinPermit::~JoinPermit() { release(); }

void JoinPermit::release() {
    // A permit that was moved from has no gate and does nothing. signal_ is kept, so displaced()
    // still answers after a release.
    if (gate_ && signal_) gate_->remove(signal_.get());
    gate_.reset();
}

JoinPermit JoinGate::admit(const asio::ip::address& remote, std::chrono::steady_clock::time_point now) {
    auto signal = std::make_shared<OneShot>();
    PeerClass origin = PeerClass::of(remote);
    std::vector<std::shared_ptr<OneShot>> pushed_out;
    {
        std::lock_guard guard(lock_);
        auto same = [&](const Entry& e) { return e.origin == origin; };
        // With 16 joins of an origin pending, the 17th removes the first match from the front,
        // which is the oldest, and the count stays at 16.
        if (std::size_t(std::count_if(entries_.begin(), entries_.end(), same)) >= kPerClass) {
            auto oldest = std::find_if(entries_.begin(), entries_.end(), same);
            pushed_out.push_back(std::move(oldest->signal));
            entries_.erase(oldest);
        }
        entries_.push_back({origin, signal});
        // Takes from the front, so the entry just added at the back is not the one that goes.
        while (entries_.size() > kTotal) {
            pushed_out.push_back(std::move(entries_.front().signal));
            entries_.pop_front();
        }
    }
    for (auto& s : pushed_out)
        s->fire();
    return JoinPermit(shared_from_this(), std::move(signal), now + kJoinTime);
}

std::size_t JoinGate::pending() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void JoinGate::remove(const OneShot* signal) {
    std::lock_guard guard(lock_);
    // Entries are told apart by their signal's address. One that was already pushed out is simply
    // not found.
    std::erase_if(entries_, [&](const Entry& e) { return e.signal.get() == signal; });
}

}  // namespace norv_net::server
