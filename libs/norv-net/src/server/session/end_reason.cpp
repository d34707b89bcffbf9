#include "server/session/end_reason.hpp"

#include "proto/read_client_msg.hpp"
#include "text.hpp"

namespace norv_net::server::session {

namespace {

constexpr std::size_t kShownBytes = 512;

}  // namespace

std::string out_of_turn(const proto::ClientMsg& msg) {
    std::string text = proto::debug_client_msg(msg);
    if (text.size() > kShownBytes) {
        std::string kept;
        bool full = false;
        text::for_each_char(text, [&](char32_t, std::string_view bytes) {
            full = full || kept.size() + bytes.size() > kShownBytes;
            if (!full) kept.append(bytes);
        });
        text = kept + "…";
    }
    return "out of turn: " + text;
}

}  // namespace norv_net::server::session
