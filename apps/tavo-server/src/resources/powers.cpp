/*
 * Makes the installers that give a script host its voice, moderation, chat and weapon list
 * functions. Making one only captures what its functions will need; registration happens when the
 * installer runs on a host, and the server is reached only when a script then calls a function.
 * The two moderation functions share one moves object and hold the admins lock shared while they
 * work, and `moderate` first matches the calling script against the command being handled, then
 * picks one of three server calls by action.
 */
#include "resources/powers.hpp"

#include <lua.hpp>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "script/native.hpp"
#include "server/admin_moves/group.hpp"
#include "server/admin_moves/moves.hpp"
#include "server/voice.hpp"

namespace tavo::resources {

namespace {

namespace server = norv_net::server;
using script::Text;
using script::Whole;
using Id = Whole<std::uint32_t>;

// The actions that `moderate` hands to run_move_command; "tp_group" is left out because it goes to
// start_group_move with a force flag instead.
bool is_move(std::string_view action) {
    return action == "tp" || action == "goto" || action == "bring" || action == "acceptbring";
}

}  // namespace

Installer voice_functions(server::ServerHandle handle) {
    return [handle](script::ScriptHost& host) -> Result<void> {
        Result<void> done;
        // The first failure sticks in `done`: later names are then skipped, and the caller gets
        // that first error.
        auto add = [&](std::string_view name, auto fn) {
            if (done) done = host.register_fn("voice", name, std::move(fn));
        };
        add("set_mode", [handle](lua_State*, Id id, Whole<std::uint8_t> mode) -> Result<std::optional<double>> {
            auto metres = server::set_voice_mode(handle, id.value, mode.value);
            // No distance from the server becomes an empty optional in an ok Result, so a script
            // can tell it from a failed call.
            if (!metres) return std::optional<double>();
            return std::optional<double>(*metres);
        });
        add("join", [handle](lua_State*, Id id, Id channel) -> Result<bool> {
            return server::join_voice(handle, id.value, channel.value);
        });
        add("leave", [handle](lua_State*, Id id, Id channel) -> Result<bool> {
            return server::leave_voice(handle, id.value, channel.value);
        });
        return done;
    };
}

Installer moderation_functions(const ServerParts& parts, std::shared_ptr<const CommandCaller> caller) {
    // Copies the two members it needs, so the installer doesn't depend on `parts` still being
    // there when it runs.
    return [handle = parts.handle, admins = parts.admins, caller](script::ScriptHost& host) -> Result<void> {
        auto moves = std::make_shared<server::AdminMoves>();
        auto stepped = host.register_fn("", "step_move_group", [handle, admins, moves](lua_State*,
                                                                                        bool allowed) -> Result<bool> {
            std::shared_lock guard(admins->lock);
            return server::run_summon_group(*moves, handle, server::admin_test(*admins), allowed);
        });
        if (!stepped) return stepped;
        return host.register_fn("", "moderate", [handle, admins, moves, caller](
                                                    lua_State*, Id src, Text action, Id id, Text text,
                                                    std::optional<Text> ticket) -> Result<std::string> {
            // A command run through execute, or code in a handler or timer, is no command being handled.
            if (!*caller) return std::string("Run this command directly.");
            // Looked up through the shared pointer on each call, because the caller changes with
            // every command while this function stays registered.
            const server::CommandSource& source = **caller;
            bool console = !source.connection;
            // The script's `src` must agree with the real source: the console needs 0 and a player
            // anything but 0. A player's command passing 0, or a console line passing 7, is
            // refused here.
            if (console != (src.value == 0)) return std::string("Admin access required.");
            // Read-locked for the whole call: the moves test the admin again under the state lock.
            std::shared_lock guard(admins->lock);
            server::AdminTest is_admin = server::admin_test(*admins);
            if (is_move(action.value))
                return server::run_move_command(*moves, handle, is_admin, source, src.value, action.value, id.value,
                                                text.value);
            if (action.value == "tp_group")
                return server::start_group_move(*moves, handle, is_admin, source, src.value, id.value,
                                                text.value == "force");
            // Only a view into `ticket`, which lives until the call returns; no ticket stays
            // distinct from an empty one.
            std::optional<std::string_view> given;
            if (ticket) given = ticket->value;
            return server::moderate(handle, src.value, source, is_admin, action.value, id.value, text.value, given);
        });
    };
}

Installer chat_functions(const AdminTag& tag) {
    return [tag](script::ScriptHost& host) -> Result<void> {
        return host.register_fn("chat", "admin_tag",
                                [value = tag.to_json()](lua_State*) -> Result<JsonValue> { return value; });
    };
}

Installer weapon_list(std::string text) {
    return [text = std::move(text)](script::ScriptHost& host) { return host.set_global_text("weapon_list", text); };
}

}  // namespace tavo::resources
