/*
 * Feeds typed input through string streams to the dialogue that asks who may join, and checks both
 * the answers and the printed text. The expected transcripts are joined from the wizard's text
 * constants, so a case shows how far the dialogue got before it ended. The choice parser and the
 * descriptions are tested apart from the dialogue and tied together: a name or alias that describe
 * returns must parse back to the value it came from.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "config/who.hpp"
#include "main/wizard_texts.hpp"

namespace tavo {
namespace {

TEST(WhoAsk, AnswersAndTranscripts) {
    // The transcripts below are joined from kQuestion itself and would follow an edit of it. This
    // length is what notices a change of size, and the assertion stops the test before the cases
    // run.
    ASSERT_EQ(kQuestion.size(), 270u);
    // An empty line takes the default, while input that ends before the name line, such as "1\n",
    // gives nullopt and no kSaved. In "4\n12\nhomes\n1\nBob\n" three choices are refused and the
    // fourth is taken, so kChoice is printed four times.
    struct Case {
        std::string input;
        std::optional<who::Answers> answers;
        // Left empty by the cases about cleaning the name, where the printed text is not compared.
        // The name limit counts characters, not bytes: 47 letters and one two-byte character are
        // kept, 49 bytes in all, and the second such character is cut.
        std::string transcript;
    } cases[] = {
        {"\n\n", who::Answers{Who::home, "my tavo server"}, kQuestion + kChoice + kName + kSaved},
        {"2\n\n", who::Answers{Who::friends, "my tavo server"}, kQuestion + kChoice + kName + kSaved},
        {" Friends \nx\n", who::Answers{Who::friends, "x"}, kQuestion + kChoice + kName + kSaved},
        {"PRIVATE\n", std::nullopt, kQuestion + kChoice + kName},
        {"4\n12\nhomes\n1\nBob\n", who::Answers{Who::home, "Bob"},
         kQuestion + kChoice + kChoice + kChoice + kChoice + kName + kSaved},
        {"1\n", std::nullopt, kQuestion + kChoice + kName},
        {"", std::nullopt, kQuestion + kChoice},
        {"3\r\n  Our  place \r\n", who::Answers{Who::everyone, "Our  place"}, kQuestion + kChoice + kName + kSaved},
        // The last line needs no line end.
        {"3\nlast", who::Answers{Who::everyone, "last"}, kQuestion + kChoice + kName + kSaved},
        {"1\n" + std::string(60, 'a') + "\n", who::Answers{Who::home, std::string(48, 'a')}, ""},
        {"1\n" + std::string(50, 'a') + "\xc3\xa9\xc3\xa9\n", who::Answers{Who::home, std::string(48, 'a')}, ""},
        {"1\n" + std::string(47, 'a') + "\xc3\xa9\xc3\xa9\n", who::Answers{Who::home, std::string(47, 'a') + "\xc3\xa9"},
         ""},
        {"1\n\x01\x1b\x7f\xc2\x85\t\n", who::Answers{Who::home, "my tavo server"}, ""},
        {"1\na\x1b[31mb\n", who::Answers{Who::home, "a[31mb"}, ""},
        // Bytes that are not UTF-8 end the questions as a failed read does.
        {"1\n\xff\n", std::nullopt, kQuestion + kChoice + kName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(who::ask(in, out, "my tavo server"), c.answers);
        if (!c.transcript.empty()) {
            EXPECT_EQ(out.str(), c.transcript);
        }
    }
}

TEST(WhoAsk, ReadErrorIsNoAnswer) {
    std::istringstream in("2\n");
    // The stream still holds a valid choice, so the missing answer can come only from the failed
    // state. A broken input must not pass for an empty line, which would pick the default.
    in.setstate(std::ios::badbit);
    std::ostringstream out;
    EXPECT_EQ(who::ask(in, out, "x"), std::nullopt);
}

// The whole trimmed text has to match in any letter case: "12" is not read as 1, and "1." and
// "homes" are refused.
TEST(WhoParseChoice, Words) {
    struct Case {
        const char* text;
        std::optional<Who> who;
    } cases[] = {
        {"1", Who::home},           {"2", Who::friends},      {"3", Who::everyone},    {" home ", Who::home},
        {"HOME", Who::home},        {"Friends", Who::friends}, {"private", Who::friends}, {"PRIVATE", Who::friends},
        {"everyone", Who::everyone}, {"4", std::nullopt},      {"0", std::nullopt},      {"12", std::nullopt},
        {"homes", std::nullopt},    {"x", std::nullopt},      {"", std::nullopt},      {"1.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(who::parse_choice(c.text), c.who);
    }
}

TEST(WhoDescribe, EveryValueWithItsNames) {
    struct Case {
        Who who;
        const char* name;
        const char* help;
        // Compared as a whole list, so an alias added to describe must be added here too.
        std::vector<std::string_view> aliases;
    } cases[] = {
        {Who::home, "home", "People on this PC and in this home", {}},
        {Who::friends, "friends", "People given the invite code: private, not on the public list", {"private"}},
        {Who::everyone, "everyone", "Anyone: on the public server list", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        who::Description d = who::describe(c.who);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.help, c.help);
        EXPECT_EQ(d.aliases, c.aliases);
        // Every name the help shows reads back as the same value.
        EXPECT_EQ(who::parse_choice(d.name), c.who);
        for (auto alias : d.aliases)
            EXPECT_EQ(who::parse_choice(alias), c.who);
    }
}

}  // namespace
}  // namespace tavo
