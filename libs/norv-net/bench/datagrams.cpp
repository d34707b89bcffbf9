// The datagrams the server handles most: every player sends its state and its
// pose many times a second, and each is decoded and compressed once per forward.

#include <benchmark/benchmark.h>

#include <cstring>

#include "codec/compact_pose.hpp"
#include "codec/compact_state.hpp"
#include "base/little_endian.hpp"
#include "proto/datagram.hpp"

using namespace norv_net;

namespace {

Bytes player_state() {
    proto::StateFields s;
    s.id = 12;
    s.seq = 4711;
    s.pos = {-1021.5f, 4432.25f, 31.0f};
    s.heading = 271.5f;
    s.scalar_a = 0.8f;
    s.vector_a = {0.1f, 2.5f, 0.0f};
    s.vital = 200;
    s.flags = 0x0001;
    s.long_a = 0x1234;
    s.vector_b = {0.0f, 0.0f, 0.2f};
    return proto::StateSample{proto::StateSample::Player{s}}.encode();
}

// 100 bones, all present, one trailing record and one tail block: 662 bytes.
Bytes full_pose() {
    constexpr std::uint16_t kBones = 100;
    // 27 header bytes and one presence bit per bone: 100 bones round up to 13 bytes, so the
    // records start at byte 40.
    Bytes d(27 + (kBones + 7) / 8);
    d[0] = std::byte{4};
    std::memcpy(d.data() + 9, "TVQ2", 4);
    le::store(d.data() + 21, kBones);
    for (std::size_t i = 27; i < d.size(); ++i)
        d[i] = std::byte{0xFF};
    // Twelve full bytes cover 96 bones; the last byte marks just the remaining four.
    d.back() = std::byte{0x0F};
    for (std::uint32_t bone = 0; bone < kBones; ++bone) {
        std::byte record[6];
        // Packs 2 + 15 + 15 bits into four bytes, the third 15-bit value following in the last
        // two. Bone 5 gives 1, 1555 and 485 here, then 865. The modulo keeps each value within its
        // 15 bits, so none spills into its neighbour.
        le::store(record, (bone % 4) | (bone * 311 % 32767) << 2 | (bone * 97 % 32767) << 17);
        le::store(record + 4, static_cast<std::uint16_t>(bone * 173 % 32767));
        d.insert(d.end(), record, record + 6);
    }
    d.push_back(std::byte{1});
    d.insert(d.end(), 8, std::byte{0});
    d.insert(d.end(), 16, std::byte{0x33});
    d.push_back(std::byte{1});
    d.push_back(std::byte{0x5C});
    d.push_back(std::byte{0x1C});
    return d;
}

void per_datagram(benchmark::State& state) {
    // The inverted rate is time per iteration: a million iterations in 0.5 s show as 0.5 us.
    state.counters["per_datagram"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void StateDecodeAndCompress(benchmark::State& state) {
    Bytes d = player_state();
    for (auto _ : state) {
        auto sample = proto::StateSample::decode(d);
        // Compression starts from the encoded bytes, not from the decoded sample, so the time
        // covers both steps independently.
        auto small = compact_state::compress(d);
        benchmark::DoNotOptimize(sample);
        benchmark::DoNotOptimize(small);
    }
    per_datagram(state);
}
BENCHMARK(StateDecodeAndCompress);

void PoseSplitAndCompress(benchmark::State& state) {
    Bytes d = full_pose();
    // A refused pose would make the loop time the refusal instead of the compression. An error set
    // before the loop keeps it from running.
    if (!compact_pose::compress(d)) state.SkipWithError("the pose does not compress");
    for (auto _ : state) {
        auto pose = proto::split_pose(d);
        auto small = compact_pose::compress(d);
        benchmark::DoNotOptimize(pose);
        benchmark::DoNotOptimize(small);
    }
    per_datagram(state);
}
BENCHMARK(PoseSplitAndCompress);

}  // namespace
