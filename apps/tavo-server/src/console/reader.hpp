#pragma once

// The console reader: a plain thread that turns standard input into lines for
// the run loop. It owns nothing but the sending end of the line channel.

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sync/channel.hpp"
#include "sync/wake.hpp"

namespace tavo::main {

namespace detail {
struct ConsoleShared {
    norv_net::sync::Channel<std::string> lines;  // unbounded: what the host types while the loop is busy waits here
    std::shared_ptr<norv_net::sync::Wake> wake;  // the run loop's, told of every line and of the end
};
}  // namespace detail

class ConsoleSender {
public:
    explicit ConsoleSender(std::shared_ptr<detail::ConsoleShared> shared) : shared_(std::move(shared)) {}
    ConsoleSender(ConsoleSender&&) noexcept = default;
    ConsoleSender& operator=(ConsoleSender&&) = delete;
    // The receiver sees the end once it has taken the lines sent before.
    ~ConsoleSender();

    // False when the receiving end is gone.
    bool send(std::string line);

private:
    std::shared_ptr<detail::ConsoleShared> shared_;
};

class ConsoleReceiver {
public:
    struct Item {
        std::optional<std::string> line;  // none: the console has ended, and no line will come any more
    };

    explicit ConsoleReceiver(std::shared_ptr<detail::ConsoleShared> shared) : shared_(std::move(shared)) {}
    ConsoleReceiver(ConsoleReceiver&&) noexcept = default;
    ConsoleReceiver& operator=(ConsoleReceiver&&) = delete;
    // Lines still queued are dropped; the reader ends at its next line.
    ~ConsoleReceiver();

    // The next line or the end, or nothing yet.
    std::optional<Item> try_next();

private:
    std::shared_ptr<detail::ConsoleShared> shared_;
};

// The console line channel; `wake` is notified of every line and of the end.
std::pair<ConsoleSender, ConsoleReceiver> console_channel(std::shared_ptr<norv_net::sync::Wake> wake);

// Reads lines from `fd` and sends each without its line end (a line feed, and a
// carriage return right before it). Ends silently at the end of input, at a read
// error, at input that is not UTF-8 and when the receiving end is gone.
void console_thread(ConsoleSender sender, int fd = STDIN_FILENO);

}  // namespace tavo::main
