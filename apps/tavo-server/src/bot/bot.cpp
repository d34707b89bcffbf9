/*
 * Decides between the fight rig and the bot, and checks the bot's options once before the run, so
 * the engine can use the result without parsing it again.
 */
#include "bot/bot.hpp"

#include <cmath>
#include <limits>

#include "proto/json_read.hpp"
#include "base/text.hpp"

namespace tavo::main {

using norv_net::Err;
using norv_net::Result;

bool wants_fight_rig(const FightOptions& fight) {
    return fight.isolated_fight || fight.spar || fight.echo_fight || fight.lag || fight.loss;
}

Result<BotRun> check_bot(const Command::Bot& bot) {
    BotRun run;
    if (bot.model) {
        auto model = parse_hex_hash(*bot.model);
        // Unreadable text becomes 0, the receiver's own model, and is refused only if a hat needs
        // the model.
        run.model = model ? *model : 0;
    }
    if (bot.hat) {
        auto hat = parse_hex_hash(*bot.hat);
        // The hat must fit 32 bits, and 0 is taken, as it means none.
        if (!hat || *hat == 0 || *hat > std::numeric_limits<std::uint32_t>::max() || run.model == 0) {
            return Err{std::string("Use nonzero hex --hat and --model")};
        }
        run.hat = static_cast<std::uint32_t>(*hat);
    }
    run.stand = bot.stand || (bot.hold && !bot.walk);
    if (!bot.event) {
        if (bot.event_args || bot.event_every) return Err{std::string("--args and --event-every need --event")};
        run.event_args = norv_net::proto::JsonValue{norv_net::proto::JsonValue::Array{}};
        return run;
    }
    if (norv_net::text::trim_white_space(*bot.event).empty()) return Err{std::string("--event needs an event name")};
    run.event = bot.event;
    // Without arguments an empty array is sent; the engine relies on the array type.
    auto args = norv_net::proto::read_json(bot.event_args.value_or("[]"));
    if (!args || !std::holds_alternative<norv_net::proto::JsonValue::Array>(args->value)) {
        return Err{std::string("--args must be a JSON array, like '[1, \"two\"]'")};
    }
    run.event_args = std::move(*args);
    run.event_every = bot.event_every.value_or(0);
    // NaN is refused too, since it differs from 0 and is not finite.
    if (run.event_every != 0 && !(std::isfinite(run.event_every) && run.event_every >= 0.1f)) {
        return Err{std::string("--event-every must be 0 (send once) or at least 0.1 seconds")};
    }
    return run;
}

}  // namespace tavo::main
