// The test clients' reader of every message a server sends, with the bundle
// frame and thing-motion readers: no input may crash them, and whatever they
// accept must read back the same once written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/result.hpp"

#include "proto/read_server_msg.hpp"
#include "proto/server_msg.hpp"

using namespace norv_net;

namespace {

// The direct way and the buffered one must give the same message or the
// same refusal.
void same_as_buffered(std::string_view body, const Result<proto::ServerMsg>& got) {
    auto slow = proto::read_server_msg_buffered(body);
    if (got.ok() != slow.ok()) std::abort();
    if (got.ok() ? !(*got == *slow) : got.error() != slow.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto msg = proto::read_server_msg(body);
    same_as_buffered(body, msg);
    if (msg) {
        (void)proto::debug_server_msg(*msg);
        if (auto* page = std::get_if<proto::ServerMsg::ModPage>(&msg->value))
            (void)proto::validate_places(page->page, true);
        // A float too large for 32 bits reads as an infinity, which JSON
        // can't carry back; anything else must survive.
        if (auto text = proto::encode_server_msg(*msg, 1 << 24)) {
            auto again = proto::read_server_msg(*text);
            if (again && !(*again == *msg)) std::abort();
        }
    }
    if (auto bundle = proto::read_bundle(body)) {
        auto text = proto::encode_bundle(*bundle, 1 << 24);
        if (!text) std::abort();
        auto again = proto::read_bundle(*text);
        if (!again || !(*again == *bundle)) std::abort();
    }
    (void)proto::read_thing_motion(body);
    return 0;
}
