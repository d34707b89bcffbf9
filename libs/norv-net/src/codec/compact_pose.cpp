/*
 * Repacks bone records between the two pose forms and copies the mask and the bytes after the
 * records unchanged. Both directions start with check, whose layout places the records and whose
 * bounds let the loops read without further length tests. Each component goes from 15 bits to 10,
 * so a round trip may change it slightly. The top bit of each record moves into five flag bytes
 * between the mask and the packed records.
 */
#include "codec/compact_pose.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/little_endian.hpp"

namespace norv_net::compact_pose {
namespace {

constexpr std::size_t kShortest = 23;
constexpr std::size_t kLongest = 1109;
constexpr std::size_t kBodyAt = 9;
constexpr std::size_t kMaskAt = 27;
constexpr std::size_t kFlagBytes = 5;
constexpr std::size_t kFlaggedBones = 40;  // only the first 40 present bones have a flag bit
constexpr std::size_t kMinBones = 40;
constexpr std::uint16_t kMaxBoneCount = 4095;
constexpr std::uint16_t kTailMark = 0x1C5C;
constexpr std::uint32_t kFullComponent = 0x7FFF;
constexpr std::uint32_t kCompactComponent = 0x3FF;

std::uint8_t byte_at(ByteView d, std::size_t at) { return std::to_integer<std::uint8_t>(d[at]); }

}  // namespace

// Walks the pose front to back, proving each length before the reads that depend on it: the
// minimum size covers the bone count at 21, and m covers the mask.
std::optional<Layout> check(ByteView d, bool compact) {
    std::size_t len = d.size();
    if (len < kShortest || len > kLongest || std::memcmp(d.data() + kBodyAt, "TVQ2", 4) != 0) return std::nullopt;
    std::uint16_t count = le::load<std::uint16_t>(d.data() + 21);
    if (count < kMinBones || count > kMaxBoneCount) return std::nullopt;
    // Rounds up to whole bytes: 61 bones need 8 mask bytes, so the records start at 35.
    std::size_t m = kMaskAt + (count + 7u) / 8;
    if (m > len) return std::nullopt;
    // Mask bits past the last bone must be clear, or the count below would include bones that
    // don't exist.
    if (count % 8 != 0 && (byte_at(d, m - 1) >> (count % 8)) != 0) return std::nullopt;

    std::size_t n = 0;
    for (std::size_t i = kMaskAt; i < m; ++i)
        n += std::popcount(byte_at(d, i));
    // Tests the full size even for a compact pose, so its expansion stays within the limit; the 1
    // leaves room for the trailing count.
    if (n < kMinBones || m + 6 * n > kLongest - 1) return std::nullopt;
    std::size_t e = compact ? m + kFlagBytes + 4 * n : m + 6 * n;
    if (len <= e) return std::nullopt;

    std::size_t trailing = byte_at(d, e);
    if (trailing > 6 || m + 6 * n + (len - e) > kLongest) return std::nullopt;
    // The count byte and its 8-byte entries must fit. Each entry begins with an index that must be
    // below the bone count.
    if (len - e <= 8 * trailing) return std::nullopt;
    for (std::size_t i = 0; i < trailing; ++i)
        if (le::load<std::uint16_t>(d.data() + e + 1 + 8 * i) >= count) return std::nullopt;

    std::size_t tail = len - e - 1 - 8 * trailing;
    if (tail != 0) {
        // The tail is absent or 16 times 1, 2 or 3, plus 3 bytes. The third byte from the end
        // repeats that factor: 35 / 16 is 2.
        if (tail != 19 && tail != 35 && tail != 51) return std::nullopt;
        if (byte_at(d, len - 3) != tail / 16 || le::load<std::uint16_t>(d.data() + len - 2) != kTailMark)
            return std::nullopt;
    }
    return Layout{m, n};
}

std::optional<Bytes> compress(ByteView d) {
    if (d.empty() || byte_at(d, 0) != 4) return std::nullopt;
    auto layout = check(d, false);
    if (!layout) return std::nullopt;
    auto [m, n] = *layout;

    Bytes out(m + kFlagBytes + 4 * n);
    std::copy_n(d.begin(), m, out.begin());
    out[0] = std::byte{0x81};
    std::byte* flags = out.data() + m;
    std::byte* packed = flags + kFlagBytes;
    // Rounds to nearest, taking 16383 to 511. The largest value let through, 32766, gives 1022, so
    // 1023 never appears in the output.
    auto shrink = [](std::uint32_t v) { return (v * 511 + 8191) / 16383; };
    for (std::size_t j = 0; j < n; ++j) {
        const std::byte* record = d.data() + m + 6 * j;
        std::uint32_t f = le::load<std::uint32_t>(record);
        std::uint16_t g = le::load<std::uint16_t>(record + 4);
        if (g & 0x8000) {
            // Bones from the 41st on have no flag bit, so one that needs it makes the whole pose
            // unfit.
            if (j >= kFlaggedBones) return std::nullopt;
            flags[j / 8] |= static_cast<std::byte>(1u << (j % 8));
        }
        std::uint32_t a = (f >> 2) & kFullComponent, b = (f >> 17) & kFullComponent, c = g & kFullComponent;
        // The all-ones value has no compact form.
        if (a == kFullComponent || b == kFullComponent || c == kFullComponent) return std::nullopt;
        // The two low bits stay as they are, and three 10-bit components fill the rest of the 32.
        le::store(packed + 4 * j, (f & 3) | shrink(a) << 2 | shrink(b) << 12 | shrink(c) << 22);
    }
    // Appended after the loop, since growing the buffer may move it away from flags and packed.
    out.insert(out.end(), d.begin() + m + 6 * n, d.end());
    return out;
}

std::optional<Expanded> expand(ByteView d) {
    if (d.empty() || byte_at(d, 0) != 0x81) return std::nullopt;
    auto layout = check(d, true);
    if (!layout) return std::nullopt;
    auto [m, n] = *layout;

    Expanded full{le::load<std::uint32_t>(d.data() + 1), le::load<std::uint32_t>(d.data() + 5), {}};
    full.body.resize(m - kBodyAt + 6 * n);
    std::copy(d.begin() + kBodyAt, d.begin() + m, full.body.begin());
    const std::byte* flags = d.data() + m;
    const std::byte* packed = flags + kFlagBytes;
    std::byte* record = full.body.data() + (m - kBodyAt);
    // The inverse of shrink at its own steps: 511 gives 16383 and 1022 gives 32766.
    auto grow = [](std::uint32_t v) { return (v * 16383 + 255) / 511; };
    for (std::size_t j = 0; j < n; ++j, record += 6) {
        std::uint32_t p = le::load<std::uint32_t>(packed + 4 * j);
        std::uint32_t a = (p >> 2) & kCompactComponent, b = (p >> 12) & kCompactComponent,
                      c = (p >> 22) & kCompactComponent;
        // 1023 would grow to 32798, which needs more than 15 bits and would spill into the
        // neighbouring field.
        if (a == kCompactComponent || b == kCompactComponent || c == kCompactComponent) return std::nullopt;
        // The index test comes first, because there are no flag bytes for later bones.
        bool flag = j < kFlaggedBones && (std::to_integer<unsigned>(flags[j / 8]) >> (j % 8) & 1) != 0;
        le::store(record, (p & 3) | grow(a) << 2 | grow(b) << 17);
        le::store(record + 4, static_cast<std::uint16_t>(grow(c) | (flag ? 0x8000u : 0u)));
    }
    full.body.insert(full.body.end(), d.begin() + m + kFlagBytes + 4 * n, d.end());
    return full;
}

}  // namespace norv_net::compact_pose
