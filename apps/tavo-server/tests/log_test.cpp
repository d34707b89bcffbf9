/*
 * Checks the text form of the server's log lines: the clock part for fixed times, and the whole
 * line as captured from standard output.
 */
#include <gtest/gtest.h>

#include "log.hpp"

namespace tavo {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Whole days drop out, so day 20000 less one second is 23:59:59. Times before 1970 don't wrap
// round: three days before plus one hour gives 00:00:00, not 01:00:00.
TEST(LogLine, ClockTextIsUtcTimeOfDay) {
    struct Case {
        long long unix;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {7 * 3600 + 5 * 60 + 9, "07:05:09"},
        {86400 * 20000 - 1, "23:59:59"},
        {86400 * 20000, "00:00:00"},
        {-5, "00:00:00"},
        {-86400 * 3 + 3600, "00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unix);
        EXPECT_EQ(main::clock_text(system_clock::time_point(seconds(c.unix))), c.text);
    }
}

TEST(LogLine, LineIsTimeBlankMessageAndLineFeed) {
    for (std::string message : {std::string(""), std::string("hello"), std::string("two\nlines")}) {
        SCOPED_TRACE(message);
        testing::internal::CaptureStdout();
        main::log_line(message);
        main::log_sink()(message);
        std::string out = testing::internal::GetCapturedStdout();
        // log_line and the sink print equally long lines, so half of the output is the first one,
        // even when the message holds a line feed.
        std::string line = out.substr(0, out.size() / 2);
        ASSERT_EQ(line.size(), 8 + 1 + message.size() + 1);
        EXPECT_EQ(line[2], ':');
        EXPECT_EQ(line[5], ':');
        EXPECT_EQ(line.substr(8), " " + message + "\n");
    }
}

}  // namespace
}  // namespace tavo
