// The LAN reply parser: no datagram may crash it, and an entry it accepts
// must read back the same once written into a reply of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nearby/reply.hpp"

using namespace norv_net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto entry = nearby::read_reply(ByteView(reinterpret_cast<const std::byte*>(data), size));
    if (!entry) return 0;
    std::array<std::byte, nearby::kReplySize> buffer;
    std::memcpy(buffer.data(), nearby::kReplyPrefix.data(), nearby::kReplyPrefix.size());
    const std::uint32_t shown = entry->player_count.value_or(0);
    nearby::Entry values{entry->name, entry->description, entry->tags,        entry->port,    entry->players,
                         shown,       entry->max_players, entry->fingerprint, entry->version, entry->key};
    auto written = nearby::write_entry(values, buffer);
    if (!written) return 0;  // a longer datagram than a reply may be
    auto again = nearby::read_reply(ByteView(buffer).first(*written));
    if (!again) std::abort();
    proto::Listed expected = *entry;
    expected.join.clear();
    expected.seen = 0;
    expected.address.reset();
    if (shown <= expected.players.size()) expected.player_count.reset();
    if (!(*again == expected)) std::abort();
    return 0;
}
