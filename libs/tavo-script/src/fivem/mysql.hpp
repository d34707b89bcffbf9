#pragma once

// The `MySQL` table and `exports.oxmysql` of a converted FiveM resource: the
// database resources FiveM scripts were written for, over the resource's own
// `db` table.

#include "base/result.hpp"
#include "script/host.hpp"

namespace tavo::fivem {

// Runs the layer as the chunk "mysql", after the FiveM prelude and before the
// resource's scripts.
norv_net::Result<void> install_mysql(script::ScriptHost& host);

}  // namespace tavo::fivem
