#pragma once

// A joined game's message loop: its stream messages, each held to the rate of
// its kind, and its datagrams, until the game leaves or its connection fails.

#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "proto/client_msg.hpp"
#include "proto/reader.hpp"
#include "server/handle.hpp"
#include "server/session/datagrams.hpp"
#include "server/session/joined.hpp"
#include "server/session/pump.hpp"
#include "server/session/rate_bucket.hpp"
#include "server/session/lock_queue.hpp"

namespace norv_net::server::session {

// The events bucket as the state sets it; without a rate, no limit.
BucketSpec events_bucket(const std::optional<EventRate>& rate);

// A bundle above this goes on a stream of its own, so the message stream keeps moving.
inline constexpr std::uint64_t kLargeBundle = 786'432;
// Large sends of one session alive at once; a fetch beyond is dropped.
inline constexpr std::size_t kMostLargeSends = 32;
// Fetches of one resource at one hash that are served.
inline constexpr std::uint32_t kFetchesPerHash = 4;
// How long a hit waits for the resources' verdict.
inline constexpr std::chrono::milliseconds kVerdictWait{25};

class MessageLoop {
public:
    // The buckets start full now; the events bucket takes its shape from the state.
    MessageLoop(ServerHandle handle, JoinedPlayer who);
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;
    // Large sends still waiting for their turn end.
    ~MessageLoop();

    // Runs until the game leaves or its connection fails; gives the end reason.
    asio::awaitable<std::string> run(proto::MessageQueue<proto::ClientMsg>& reader);

    // One message from the stream; the end reason when it ends the session.
    asio::awaitable<std::optional<std::string>> take(const proto::ClientMsg& msg);

    // The end reason of a connection that failed with this text, with the
    // hang note when the game's states stopped well before its datagrams did.
    std::string with_hang_note(std::string text) const;

private:
    using M = proto::ClientMsg;
    using Ends = std::optional<std::string>;

    Ends on(const M::Things& said);
    Ends on(const M::Hello& said);
    Ends on(const M::Proof& said);
    Ends on(const M::Ping& said);
    Ends on(const M::Pong& said);
    Ends on(const M::Event& said);
    Ends on(const M::Command& said);
    Ends on(const M::Fetch& said);
    Ends on(const M::Melee& said);
    Ends on(const M::Look& said);
    Ends on(const M::Died& said);
    Ends on(const M::Respawned& said);
    Ends on(const M::Spawn& said) { return object_op(M{said}); }
    Ends on(const M::Share& said) { return object_op(M{said}); }
    Ends on(const M::Take& said) { return object_op(M{said}); }
    Ends on(const M::Remove& said) { return object_op(M{said}); }
    Ends on(const M::EnrollStreet& said);
    Ends on(const M::VehiclePaint& said);
    Ends on(const M::VehicleLooks& said);
    Ends on(const M::Bye& said);
    Ends on(const M::Away& said);
    asio::awaitable<void> impact(proto::Impact hit);

    void ping(std::uint32_t to, std::uint64_t nonce, bool pong);
    void pass_on_pings();
    Ends object_op(const proto::ClientMsg& msg);
    // Spends an events token: the hook (none without one), or nothing over the rate.
    std::optional<std::shared_ptr<ResourcesHook>> pass_events();
    Instant now() const { return handle_.clock().now(); }
    std::uint32_t me() const { return who_.info.id; }

    ServerHandle handle_;
    JoinedPlayer who_;
    RateBucket events_;
    RateBucket impacts_;
    RateBucket pings_;
    RateBucket street_;
    RateBucket paint_;
    RateBucket vehicle_looks_;
    RateBucket things_;
    RateBucket looks_;
    RateBucket objects_;
    RateBucket missing_fetches_;
    RateBucket street_asks_;
    NoticeThrottle refused_spawns_;
    DeathGate deaths_;
    std::shared_ptr<LockQueue::Session> datagrams_;
    std::shared_ptr<LockQueue> queue_;  // while it runs
    // Pings and pongs to pass on: while the loop runs, those taken in one turn of its thread go in one hold of
    // the lock, before it waits or takes another message. A game in a crowd answers hundreds of pings a second,
    // and a hold for each, with the thread asleep for it, kept the workers' states from the lock.
    std::vector<ServerHandle::Addressed> pings_to_pass_;
    bool passing_together_ = false;

    struct Fetched {
        std::string hash;
        std::uint32_t count = 0;
    };
    std::map<std::string, Fetched> fetches_;  // only names of running resources
    std::shared_ptr<BundleGate> gate_ = std::make_shared<BundleGate>();
    std::shared_ptr<InFlight> large_sends_ = std::make_shared<InFlight>();
    std::minstd_rand random_;
};

}  // namespace norv_net::server::session
