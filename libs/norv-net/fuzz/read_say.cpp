// The introducer protocol's reader, on both sides of it: no input may crash
// it, and whatever it accepts must read back the same once written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/result.hpp"

#include "proto/read_say.hpp"
#include "proto/say.hpp"

using namespace norv_net;

namespace {

// The direct way and the buffered one must give the same message or the
// same refusal.
void same_as_buffered(std::string_view body, const Result<proto::Say>& got) {
    auto slow = proto::read_say_buffered(body);
    if (got.ok() != slow.ok()) std::abort();
    if (got.ok() ? !(*got == *slow) : got.error() != slow.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto say = proto::read_say(body);
    same_as_buffered(body, say);
    if (!say) return 0;
    (void)proto::debug_say(*say);
    auto text = proto::encode_say(*say, 1 << 24);
    if (!text) std::abort();
    auto again = proto::read_say(*text);
    if (!again || !(*again == *say)) std::abort();
    return 0;
}
