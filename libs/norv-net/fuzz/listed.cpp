// A list entry as the list site and a LAN reply give it: whatever the reader
// takes, written back from its description, reads again as the same entry,
// and the same entry inside a list reads as that list's one server.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/json_write.hpp"
#include "proto/listing_desc.hpp"
#include "proto/write_record.hpp"

using namespace norv_net;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

std::string written(const proto::Listed& entry) {
    proto::JsonWriter w;
    proto::write_record(w, entry);
    require(!w.failed());
    return std::move(w).take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto list = proto::parse_server_list(text);
    if (list)
        for (const auto& entry : list->servers) {
            auto again = proto::parse_listed(written(entry));
            require(again && *again == entry);
        }

    auto entry = proto::parse_listed(text);
    if (!entry) return 0;
    auto again = proto::parse_listed(written(*entry));
    require(again && *again == *entry);
    auto one = proto::parse_server_list(R"({"servers":[)" + text + "]}");
    require(one && one->servers.size() == 1 && one->servers[0] == *entry);
    return 0;
}
