// The XML reading of router descriptions and replies: no text may crash it,
// and what it finds holds no markup of its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "reach/portmap.hpp"

using namespace norv_net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view name : {"controlURL", "errorCode", "a"}) {
        auto found = portmap::element_text(text, name);
        if (!found) continue;
        if (found->size() > text.size()) std::abort();
        if (found->find("<") != std::string::npos && text.find("&lt;") == std::string_view::npos) std::abort();
    }
    return 0;
}
