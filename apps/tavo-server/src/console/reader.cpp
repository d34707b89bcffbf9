#include "console/reader.hpp"

#include <cerrno>
#include <string_view>

#include "base/text.hpp"

namespace tavo::main {

using norv_net::sync::Channel;

ConsoleSender::~ConsoleSender() {
    if (!shared_) return;
    shared_->lines.close();
    shared_->wake->notify();
}

bool ConsoleSender::send(std::string line) {
    if (shared_->lines.push(std::move(line)) != Channel<std::string>::Pushed::Queued) return false;
    shared_->wake->notify();
    return true;
}

ConsoleReceiver::~ConsoleReceiver() {
    if (shared_) shared_->lines.discard();
}

std::optional<ConsoleReceiver::Item> ConsoleReceiver::try_next() {
    // Closed first: a channel closed before it was found empty has no line left behind.
    bool ended = shared_->lines.closed();
    if (auto line = shared_->lines.try_next()) return Item{std::move(line)};
    if (ended) return Item{};
    return std::nullopt;
}

std::pair<ConsoleSender, ConsoleReceiver> console_channel(std::shared_ptr<norv_net::sync::Wake> wake) {
    auto shared = std::make_shared<detail::ConsoleShared>();
    shared->wake = std::move(wake);
    return {ConsoleSender(shared), ConsoleReceiver(shared)};
}

namespace {

// The line without its line end; false when it is not text.
bool cut_line(std::string& line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return norv_net::text::is_utf8(line);
}

}  // namespace

void console_thread(ConsoleSender sender, int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        // Only the new bytes are searched: a long line is read in time linear in its length.
        std::size_t searched = pending.size();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t end; (end = pending.find('\n', searched)) != std::string::npos; from = searched = end + 1) {
            std::string line = pending.substr(from, end + 1 - from);
            if (!cut_line(line) || !sender.send(std::move(line))) return;
        }
        pending.erase(0, from);
    }
    if (!pending.empty() && cut_line(pending)) sender.send(std::move(pending));
}

}  // namespace tavo::main
