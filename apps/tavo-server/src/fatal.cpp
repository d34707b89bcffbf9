#include "fatal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/text.hpp"
#include "log.hpp"
#include "restart/hand_over.hpp"
#include "restart/rollback.hpp"
#include "restart/start_record.hpp"

namespace tavo::main {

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
