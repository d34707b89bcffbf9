#include "server/relay/forward.hpp"

#include <algorithm>

#include "codec/compact_state.hpp"

namespace norv_net::server::relay {

namespace {

// How far ahead of its push a receiver's outbox is named: enough for its memory to arrive meanwhile. Each hint
// reads the lines the one before it asked for: the outbox's own, then the index slot.
constexpr std::size_t kSelfAhead = 16;
constexpr std::size_t kAhead = 8;
constexpr std::size_t kQueuedAhead = 4;

}  // namespace

void push_each(std::span<const Receiver> receivers, const outbox::OutKey& key, const outbox::Payload& full,
               const outbox::Payload& compact, std::size_t except) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        if (i + kSelfAhead < receivers.size()) receivers[i + kSelfAhead].outbox->prefetch_self();
        if (i + kAhead < receivers.size()) receivers[i + kAhead].outbox->prefetch(key);
        if (i + kQueuedAhead < receivers.size()) receivers[i + kQueuedAhead].outbox->prefetch_queued(key);
        if (i != except) receivers[i].outbox->push(key, receivers[i].compact && compact ? compact : full);
    }
}

void forward_state(std::span<const Receiver> receivers, std::uint32_t id, const proto::StateFields& state,
                   StateKind kind, std::size_t except) {
    // The sender may be one of the receivers (a zone's shared keyframe list): it is skipped.
    const std::size_t others = receivers.size() - (except < receivers.size() ? 1 : 0);
    if (others == 0) return;
    proto::StateFields fields = state;
    fields.id = id;
    proto::StateSample sample;
    if (kind == StateKind::Player)
        sample.value = proto::StateSample::Player{fields};
    else
        sample.value = proto::StateSample::Object{fields};
    auto full = outbox::make_payload(sample.encode());
    outbox::Payload compact;
    if (std::any_of(receivers.begin(), receivers.end(), [](const Receiver& r) { return r.compact; })) {
        // A state that does not fit the compact layout goes to everybody in full.
        if (auto packed = compact_state::compress(*full)) compact = outbox::make_payload(std::move(*packed));
    }
    push_each(receivers, outbox::state_key(static_cast<std::uint32_t>(kind), id, fields), full, compact, except);
}

}  // namespace norv_net::server::relay
