/*
 * Runs the embedded `mysql.lua` in the host and returns its result.
 */
#include "fivem/mysql.hpp"

#include "fivem/texts.hpp"

namespace tavo::fivem {

norv_net::Result<void> install_mysql(script::ScriptHost& host) {
    return host.run_chunk(embedded_text("mysql.lua"), "mysql");
}

}  // namespace tavo::fivem
