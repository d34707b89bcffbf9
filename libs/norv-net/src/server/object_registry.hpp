#pragma once

// The server's own clock for the shared world: every second the small things
// and the population election, every second tick the objects whose owners
// went far, the object counters at most every 30 s, and about once a minute
// the connection lines and a fresh World for everybody.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/log_sink.hpp"
#include "quic/close_info.hpp"
#include "server/handle.hpp"

namespace norv_net::server {

class ObjectRegistry {
public:
    ObjectRegistry(ServerHandle handle, LogSink log);

    // One tick: the population pass, and the ownership pass on every second tick.
    void tick();
    void population_pass();
    void ownership_pass();

private:
    ServerHandle handle_;
    LogSink log_;
    bool second_tick_ = false;
    Instant logged_at_;
    Instant lines_at_;
};

// Ticks every second on the handle's clock, the first tick at once; late ticks
// run back to back. Never ends by itself: its owner cancels it.
asio::awaitable<void> run_object_registry(ServerHandle handle, LogSink log);

// "ObjectWindow { spawn_ok: [0, 0], ... }"
std::string debug_text(const ObjectWindow& window);
// "#{} {} ms (least {}), {} % lost, up to {} Mbit/s"
std::string connection_line(std::uint32_t number, const quic::PathStats& stats);

}  // namespace norv_net::server
