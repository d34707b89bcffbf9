// Any bytes through the FiveM source pass: it never crashes, keeps every line
// feed, writes valid UTF-8 and records only words as names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "fivem/source.hpp"

namespace {

bool is_word(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tavo::fivem::PreparedSource prepared = tavo::fivem::prepare_source(text);
    if (std::count(prepared.text.begin(), prepared.text.end(), '\n') != std::count(text.begin(), text.end(), '\n'))
        std::abort();
    if (!norv_net::text::is_utf8(prepared.text)) std::abort();
    if (!std::all_of(prepared.called.begin(), prepared.called.end(), is_word) ||
        !std::all_of(prepared.defined.begin(), prepared.defined.end(), is_word))
        std::abort();
    return 0;
}
