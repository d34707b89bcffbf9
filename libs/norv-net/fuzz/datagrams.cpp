// Every datagram decoder on untrusted bytes: none may read out of bounds, and
// whatever one accepts must survive the way back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/compact_pose.hpp"
#include "codec/compact_state.hpp"
#include "proto/datagram.hpp"

using namespace norv_net;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void states(ByteView d) {
    if (auto s = proto::StateSample::decode(d)) {
        Bytes once = s->encode();
        auto again = proto::StateSample::decode(once);
        require(again.has_value() && again->encode() == once);
    }
    if (auto small = compact_state::compress(d)) {
        require(small->size() <= 256);
        auto back = compact_state::expand(*small);
        require(back.has_value() && *back == Bytes(d.begin(), d.end()));
    }
    if (auto full = compact_state::expand(d)) require(proto::StateSample::decode(*full).has_value());
}

void poses(ByteView d) {
    if (auto small = compact_pose::compress(d)) {
        auto back = compact_pose::expand(*small);
        require(back.has_value() && back->body.size() == d.size() - 9);
    }
    if (auto full = compact_pose::expand(d)) {
        Bytes rebuilt = proto::build_pose(full->a, full->b, full->body);
        require(compact_pose::check(rebuilt, false).has_value());
        auto again = compact_pose::compress(rebuilt);
        require(again.has_value() && again->size() == d.size());
    }
    compact_pose::check(d, true);
    if (auto pose = proto::split_pose(d))
        require(proto::build_pose(pose->a, pose->b, pose->body) == Bytes(d.begin(), d.end()));
}

void relays(ByteView d) {
    if (auto relay = proto::split_relay(d)) {
        require(proto::relay_datagram(relay->a, relay->b, relay->payload) == Bytes(d.begin(), d.end()));
        if (auto pair = proto::split_pair(relay->payload))
            require(pair->first.size() + pair->second.size() + 1 == relay->payload.size());
    }
    if (auto pair = proto::split_pair(d)) require(pair->first.size() == 161);
    proto::split_kind6(d);
}

void marks(ByteView d) {
    if (auto mark = proto::parse_mark(d)) {
        Bytes fixed = proto::build_mark(mark->sub_kind, mark->subject, mark->carried, mark->data, mark->flags);
        require(fixed == Bytes(d.begin(), d.begin() + 27));
        mark->duration_allowed();
    }
    proto::find_mark_item(d);
}

void thing_motions(ByteView d) {
    if (auto motion = proto::read_thing_motion_datagram(d))
        require(proto::read_thing_motion_datagram(proto::thing_motion_datagram(*motion)) == motion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView d(reinterpret_cast<const std::byte*>(data), size);
    states(d);
    poses(d);
    relays(d);
    marks(d);
    thing_motions(d);
    return 0;
}
