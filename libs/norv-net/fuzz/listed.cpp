// A list entry as the list site and a LAN reply give it: whatever the reader
// takes, written back field by field, reads again as the same entry, and the
// same entry inside a list reads as that list's one server.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/json_write.hpp"
#include "proto/listing.hpp"

using namespace norv_net;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void texts(proto::JsonWriter& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& text : list)
        w.string(text);
    w.end_array();
}

std::string written(const proto::Listed& e) {
    proto::JsonWriter w;
    w.begin_object();
    w.key("key");
    w.string(e.key);
    w.key("join");
    w.string(e.join);
    w.key("seen");
    w.u64(e.seen);
    w.key("name");
    w.string(e.name);
    w.key("description");
    w.string(e.description);
    w.key("tags");
    texts(w, e.tags);
    w.key("address");
    if (e.address)
        w.string(*e.address);
    else
        w.null();
    w.key("port");
    w.u64(e.port);
    w.key("players");
    texts(w, e.players);
    if (e.player_count) {
        w.key("player_count");
        w.u64(*e.player_count);
    }
    w.key("max_players");
    w.u64(e.max_players);
    w.key("fingerprint");
    w.string(e.fingerprint);
    w.key("version");
    w.u64(e.version);
    w.end_object();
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
