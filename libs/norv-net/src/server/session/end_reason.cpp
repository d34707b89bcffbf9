/*
 * Builds the end reasons of a joined session as text, from a bye's code or from a message that
 * came at the wrong time.
 */
#include "server/session/end_reason.hpp"

#include <cstdio>

#include "proto/read_client_msg.hpp"
#include "base/text.hpp"

namespace norv_net::server::session {

namespace {

constexpr std::size_t kShownBytes = 512;

std::string hex8(std::uint32_t code) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", code);
    return digits;
}

}  // namespace

std::string bye_reason(std::optional<std::uint32_t> code) {
    if (!code) return "said bye";
    if (*code == 0) return "closed the game";
    // Both ends belong to the range; 0x887A0021 already reads as a crash.
    if (*code >= 0x887A0005u && *code <= 0x887A0020u) return "the graphics card stopped (" + hex8(*code) + ")";
    return "the game crashed (" + hex8(*code) + ")";
}

std::string out_of_turn(const proto::ClientMsg& msg) {
    std::string text = proto::debug_client_msg(msg);
    if (text.size() > kShownBytes) {
        std::string kept;
        bool full = false;
        text::for_each_char(text, [&](char32_t, std::string_view bytes) {
            // Once a character did not fit, full stays set; otherwise a shorter one after it could
            // still slip in and leave a gap.
            full = full || kept.size() + bytes.size() > kShownBytes;
            if (!full) kept.append(bytes);
        });
        text = kept + "…";
    }
    return "out of turn: " + text;
}

}  // namespace norv_net::server::session
