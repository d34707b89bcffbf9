#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/log_sink.hpp"

namespace tavo::main {

// The time of day in UTC as HH:MM:SS; 00:00:00 for a clock before 1970.
std::string clock_text(std::chrono::system_clock::time_point now);
// Writes "{time} {message}\n" on standard output in one write.
void log_line(std::string message);
// Writes the text as it stands (subcommands, refusals) and flushes it.
void print(std::FILE* to, std::string_view text);
// The sink the game server and the resources thread write their events through.
norv_net::LogSink log_sink();

}  // namespace tavo::main
