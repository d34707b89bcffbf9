/*
 * Writes log lines and plain text to the standard streams, flushing after each write so that
 * output shows at once. The sink handed out here leads to `log_line`, which stamps each message
 * with the time of day.
 */
#include "log.hpp"

#include <cstdio>
#include <mutex>

#include "base/clock.hpp"

namespace tavo::main {

std::string clock_text(std::chrono::system_clock::time_point now) {
    // The remainder drops whole days: 90061 s leaves 3661, shown as 01:01:01.
    auto s = static_cast<long long>(norv_net::unix_seconds(now) % 86400);
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return text;
}

void log_line(std::string message) {
    std::string line = clock_text(norv_net::steady_clock().wall_now());
    line += ' ';
    line += message;
    line += '\n';
    // One locked write per line, so lines from many threads never mix.
    static std::mutex stdout_lock;
    std::lock_guard lock(stdout_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void print(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

norv_net::LogSink log_sink() { return log_line; }

}  // namespace tavo::main
