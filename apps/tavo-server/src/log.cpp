#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "restart/hand_over.hpp"
#include "restart/rollback.hpp"
#include "restart/start_record.hpp"
#include "base/text.hpp"

namespace tavo::main {

std::string clock_text(std::chrono::system_clock::time_point now) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    long long s = since_epoch < 0 ? 0 : since_epoch % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    return text;
}

void log_line(std::string message) {
    std::string line = clock_text();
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

void fatal(std::string error) {
    // The text may hold a settings file's own bytes: printed whole, line by line, with its controls escaped.
    std::string shown;
    for (std::size_t start = 0; start <= error.size();) {
        std::size_t end = std::min(error.find('\n', start), error.size());
        norv_net::text::append_outside(shown, std::string_view(error).substr(start, end - start), std::string::npos);
        shown += '\n';
        start = end + 1;
    }
    print(stderr, shown);
    // A staged build that fails to start goes back to the previous program;
    // in an update folder the supervisor starts the image's own.
    if (restart::check_previous()) restart::end_process(75);
    if (restart::start_record().args.empty() && ::isatty(STDIN_FILENO)) {
        std::fputs("\nPress Enter to close.\n", stderr);
        std::string ignored;
        std::getline(std::cin, ignored);
    }
}

}  // namespace tavo::main
