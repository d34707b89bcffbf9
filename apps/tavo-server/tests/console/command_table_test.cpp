/*
 * Checks how a console line is cut into a word and the rest, and how the table uses that word to
 * pick a handler. The handler receives the cut line, and its reply, or its refusal, is what run
 * returns. A blank line is answered with an empty reply and reaches no handler.
 */
#include "console/command_table.hpp"

#include <gtest/gtest.h>

namespace tavo::console {
namespace {

TEST(CommandTable, ALineIsSplitOnceIntoItsWordAndTheRest) {
    struct Case {
        const char* line;
        const char* word;
        const char* rest;
        // True if the word ends at a plain space or at the end of the line. The first character
        // after the word decides: "time \t12:00" counts as spaced, "time\t12:00" does not.
        bool spaced;
    } cases[] = {
        {"", "", "", true},
        {" \t ", "", "", true},
        {"world", "world", "", true},
        {"  players  --json ", "players", "--json", true},
        {"time\t12:00", "time", "12:00", false},
        {"time \t12:00", "time", "12:00", true},
        {"restart\u30005m", "restart", "5m", false},  // an ideographic space
        {"who friends extra", "who", "friends extra", true},
        {"caf\xc3\xa9 au lait", "caf\xc3\xa9", "au lait", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Line line = split(c.line);
        EXPECT_EQ(line.word, c.word);
        EXPECT_EQ(line.rest, c.rest);
        EXPECT_EQ(line.spaced, c.spaced);
    }
}

TEST(CommandTable, TheWordFindsItsCommandAndHowTheWordMayEnd) {
    CommandTable table;
    std::vector<std::string> heard;
    // The handler keeps its own copy of name, because the parameter is gone once record returns;
    // heard outlives the table's use and is shared by reference.
    auto record = [&](std::string name) {
        return [&heard, name](const Line& line) -> std::optional<Reply> {
            heard.push_back(name + ":" + std::string(line.rest));
            return Reply{name};
        };
    };
    EXPECT_TRUE(table.add("any", record("any")));
    EXPECT_TRUE(table.add("spaced", record("spaced"), WordEnd::space));
    // A name already taken is refused and the first handler stays, as the reply "any" below shows.
    EXPECT_FALSE(table.add("any", record("second")));
    EXPECT_TRUE(table.add("declines", [](const Line&) { return std::optional<Reply>(); }));

    EXPECT_EQ(table.run("any\tone").value_or(Reply{"none"}).text, "any");
    EXPECT_EQ(table.run("spaced two").value_or(Reply{"none"}).text, "spaced");
    // The word matches, but this command was added with WordEnd::space and a tab follows it.
    EXPECT_FALSE(table.run("spaced\ttwo"));
    EXPECT_FALSE(table.run("Any"));
    EXPECT_FALSE(table.run("anyone"));
    // A handler that returns nullopt looks to the caller just like an unknown word.
    EXPECT_FALSE(table.run("declines"));
    auto empty = table.run("  ");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    // Two entries, so the lines refused for their tab, capital letter or longer word never reached
    // a recording handler.
    EXPECT_EQ(heard, (std::vector<std::string>{"any:one", "spaced:two"}));
}

}  // namespace
}  // namespace tavo::console
