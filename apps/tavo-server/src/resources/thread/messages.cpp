/*
 * Estimates the bytes a queued message holds, for the mailbox to weigh against its budget. The
 * estimate takes the struct's size plus the lengths of its texts and values, chosen by message
 * type at compile time.
 */
#include "resources/thread/messages.hpp"

#include "resources/api.hpp"

namespace tavo::resources {

namespace {

using Msg = ResourcesMsg;

std::size_t player_bytes(const PlayerInfo& player) {
    return sizeof player + player.name.size() + player.key.size() + (player.fluxer ? player.fluxer->size() : 0);
}

}  // namespace

std::size_t message_cost(const ResourcesMsg& msg) {
    return std::visit(
        [](const auto& m) -> std::size_t {
            using T = std::decay_t<decltype(m)>;
            // With cost 0 these pass even a full mailbox, so a flood of player messages can't
            // block the console or the stop.
            if constexpr (std::is_same_v<T, Msg::Console> || std::is_same_v<T, Msg::Stop>) {
                return 0;
            } else if constexpr (std::is_same_v<T, Msg::Event>) {
                std::size_t bytes = sizeof m + m.name.size();
                for (const JsonValue& arg : m.args)
                    bytes += queued_bytes(arg);
                return bytes;
            } else if constexpr (std::is_same_v<T, Msg::Command>) {
                return sizeof m + m.line.size();
            } else if constexpr (std::is_same_v<T, Msg::Impact>) {
                return sizeof m;
            } else {
                // Takes the types that carry a full PlayerInfo. A new message type without one
                // won't compile until it gets its own branch.
                return sizeof m + player_bytes(m.player);
            }
        },
        msg.item);
}

}  // namespace tavo::resources
