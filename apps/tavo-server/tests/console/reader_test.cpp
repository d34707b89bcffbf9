/*
 * Runs the console reader thread on a pipe in place of standard input and checks what arrives on
 * its channel. Bytes are written to the pipe, the reader cuts them into lines, and the receiver
 * takes out the lines followed by an end mark. The tests cover line ends, lines split across
 * writes, invalid UTF-8 and a receiver that has gone away.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "console/reader.hpp"

namespace tavo::main {
namespace {

struct Read {
    std::vector<std::string> lines;
    bool ended = false;
};

// Runs the reader on a pipe fed with `chunks` one write at a time, then closed.
Read read_pipe(const std::vector<std::string>& chunks) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto wake = std::make_shared<norv_net::sync::Wake>();
    auto [sender, receiver] = console_channel(wake);
    std::thread reader(console_thread, std::move(sender), fds[0]);
    for (const auto& chunk : chunks)
        EXPECT_EQ(::write(fds[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
    ::close(fds[1]);
    // The write end is already closed, so the reader meets the end of its input and the join
    // returns. Reading the channel only afterwards means `try_next` never has to wait for a line.
    reader.join();
    ::close(fds[0]);
    Read read;
    while (auto item = receiver.try_next()) {
        // An item without a line is the end mark. If the queue runs dry first, `ended` stays false
        // and the test fails.
        if (!item->line) {
            read.ended = true;
            break;
        }
        read.lines.push_back(*item->line);
    }
    return read;
}

TEST(ConsoleReader, LinesWithoutTheirLineEndsAndNothingElseRemoved) {
    using V = std::vector<std::string>;
    // Invalid text ends the stream before its own line: of `one`, `tw\xffo` and `three` only `one`
    // arrives. A lone `\xc3` opens a two-byte character that never completes, so it counts as
    // invalid too.
    struct Case {
        const char* name;
        V chunks;
        V lines;
    } cases[] = {
        {"carriage return and line feed", {"a\r\n"}, {"a"}},
        {"blanks kept", {"  b  \n"}, {"  b  "}},
        {"an empty line is sent", {"\n"}, {""}},
        {"a last line without a line feed", {"x\nlast"}, {"x", "last"}},
        {"only one carriage return goes", {"c\r\r\n"}, {"c\r"}},
        {"a lone carriage return stays", {"d\re\n"}, {"d\re"}},
        {"lines split across reads", {"he", "llo\nwo", "rld\n"}, {"hello", "world"}},
        {"nothing at all", {}, {}},
        {"UTF-8 text", {"gr\xc3\xbc\xc3\x9f dich\n"}, {"gr\xc3\xbc\xc3\x9f dich"}},
        {"invalid UTF-8 mid-stream ends it", {"one\ntw\xff" "o\nthree\n"}, {"one"}},
        {"invalid UTF-8 in a last line without a line feed", {"one\n\xc3"}, {"one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read read = read_pipe(c.chunks);
        EXPECT_EQ(read.lines, c.lines);
        EXPECT_TRUE(read.ended) << "the receiver sees the end after the lines";
    }
}

TEST(ConsoleReader, EndsWhenTheReceiverIsGone) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto [sender, receiver] = console_channel(std::make_shared<norv_net::sync::Wake>());
    { auto dropped = std::move(receiver); }
    std::thread reader(console_thread, std::move(sender), fds[0]);
    // The pipe stays open: only the gone receiver can end the reader.
    ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
    // Returning from the join is the result itself; a reader that ignored the failed send would
    // block on the open pipe and hang the test.
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tavo::main
