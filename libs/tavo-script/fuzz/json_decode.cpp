// Any text through json.decode, and what it gives through json.encode and
// back: no crash, no overflow of the C stack, and a value that encodes once
// encodes the same after a second trip.

#include "script/host.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* kProbe = R"(
    local ok, value = pcall(json.decode, input)
    if not ok then return end
    local encoded, text = pcall(json.encode, value)
    if not encoded then return end
    if json.encode(json.decode(text)) ~= text then error('round trip: ' .. text, 0) end
)";

tavo::script::ScriptHost make_host() {
    auto host = tavo::script::ScriptHost::make("fuzz", {64u << 20, std::chrono::milliseconds(200)}, [](std::string) {});
    if (!host) std::abort();
    return std::move(host).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tavo::script::ScriptHost host = make_host();
    if (!host.set_global_text("input", std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    auto ran = host.run_chunk(kProbe, "probe.lua");
    if (!ran && ran.error().rfind("round trip", 0) == 0) std::abort();
    return 0;
}
