/*
 * Binds the generic message and record readers to the server's message set, so each reading
 * function is one call that passes on the parsed value or the refusal. The page check is the
 * exception: it tests fields from cheap to costly and ends with a trial encoding.
 */
#include "proto/read_server_msg.hpp"

#include <cmath>
#include <set>

#include "proto/server_msg_desc.hpp"

namespace norv_net::proto {

Result<ServerMsg> read_server_msg(std::string_view body) { return read_message<ServerMsg>(body); }

Result<ServerMsg> read_server_msg_buffered(std::string_view body) { return read_message_buffered<ServerMsg>(body); }

std::string debug_server_msg(const ServerMsg& msg) { return debug_message(msg); }

// Feeds ReaderShared::cost, which adds it to the size of the queue entry itself.
std::size_t held_bytes(const ServerMsg& msg) { return detail::heap_bytes(msg); }

Result<Bundle> read_bundle(std::string_view body) { return read_record_text<Bundle>(body); }

Result<ThingMotion> read_thing_motion(std::string_view text) { return read_record_text<ThingMotion>(text); }

bool validate_places(const Page& page, bool allowed) {
    if (!allowed || page.epoch == 0 || page.view == 0 || page.seq == 0) return false;
    if (page.records.size() > 64) return false;
    // The views point into the page's own strings, which stay unchanged while the set lives.
    std::set<std::string_view> handles;
    for (const Place& place : page.records) {
        if (place.generation == 0 || place.revision == 0) return false;
        // Written so that NaN fails every test.
        if (!(place.radius >= 0.5f && place.radius <= 100.0f)) return false;
        // Negated like the radius test, so a NaN coordinate is refused too.
        for (float c : place.pos)
            if (!(std::fabs(c) <= 100'000.0f)) return false;
        if (place.handle.empty() || place.handle.size() > 160) return false;
        for (char c : place.handle) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                      c == ':' || c == '_';
            if (!ok) return false;
        }
        if (!handles.insert(place.handle).second) return false;
    }
    // Comes last because it copies and encodes the whole page merely to learn whether it fits.
    return encode_server_msg(ServerMsg::ModPage{page}, 32'768).ok();
}

}  // namespace norv_net::proto
