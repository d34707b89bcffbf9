#pragma once

// The functions only four resources get: voice ranges and channels for
// "voice", kicks, bans, invitations and moves for "moderation", the admin tag
// for "chat" and the weapon list for "weapons". Each is an Installer that
// register_server_api runs at its step.

#include <memory>
#include <optional>
#include <string>

#include "config/admin_tag.hpp"
#include "resources/api.hpp"
#include "server/handle.hpp"
#include "server/moderation.hpp"

namespace tavo::resources {

// Who runs the command being handled now: none outside a command, a source
// without a connection for the console. The resources thread sets it around
// each command it runs and clears it after; `moderate` only reads it.
using CommandCaller = std::optional<norv_net::server::CommandSource>;

// voice.set_mode, voice.join and voice.leave.
Installer voice_functions(norv_net::server::ServerHandle handle);

// step_move_group and moderate, sharing one MoveState made when the
// installer runs, so every build starts without a group move or invitations.
Installer moderation_functions(const ServerParts& parts, std::shared_ptr<const CommandCaller> caller);

// chat.admin_tag: the tag's value made when the installer runs, a new table on every call.
Installer chat_functions(const AdminTag& tag);

// weapon_list: the text of the resource's weapons.txt.
Installer weapon_list(std::string text);

}  // namespace tavo::resources
