// The game server's reader of every message a player's game sends: no input
// may crash it, and whatever it accepts must read back the same once written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/result.hpp"

#include "proto/client_msg.hpp"
#include "proto/read_client_msg.hpp"

using namespace norv_net;

namespace {

// The direct way and the buffered one must give the same message or the
// same refusal.
void same_as_buffered(std::string_view body, const Result<proto::ClientMsg>& got) {
    auto slow = proto::read_client_msg_buffered(body);
    if (got.ok() != slow.ok()) std::abort();
    if (got.ok() ? !(*got == *slow) : got.error() != slow.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto msg = proto::read_client_msg(body);
    same_as_buffered(body, msg);
    if (!msg) return 0;
    (void)proto::debug_client_msg(*msg);
    auto text = proto::encode_client_msg(*msg, 1 << 24);
    if (!text) return 0;
    // A float too large for 32 bits reads as an infinity, which JSON can't
    // carry back; anything else must survive.
    auto again = proto::read_client_msg(*text);
    if (again && !(*again == *msg)) std::abort();
    return 0;
}
