/*
 * Checks how names are tested for refused words, from the folding of single characters up to the
 * choice of a player's name. Folding turns look-alikes into letters, squeezing shortens runs, and
 * splitting finds the words; check applies the built-in lists. The owner's own words come through
 * check_names_file, which also checks the welcome line, and has_listed_word looks for them. At the
 * end collect picks the first candidate that passes the rules.
 */
#include <gtest/gtest.h>

#include "server/records/names.hpp"
#include "base/text.hpp"

namespace norv_net {
namespace {

TEST(NameFilter, BuiltInListsHaveTheirSizesAndForms) {
    struct Case {
        const char* list;
        const std::vector<std::string>& entries;
        std::size_t count, shortest, longest;
    };
    const names::WordLists& lists = names::word_lists();
    // The numbers are the list's size and the bounds on its entries' lengths. They must be changed
    // together with the lists, so an entry lost or added by accident shows up.
    const Case cases[] = {
        {"SHORT_WORDS", lists.short_words, 34, 3, 5}, {"BANNED_ROOTS", lists.banned_roots, 33, 4, 7},
        {"COMPOUNDS", lists.compounds, 15, 6, 10},    {"LEADING_EXCEPTIONS", lists.leading_exceptions, 4, 5, 7},
        {"EXCEPTIONS", lists.exceptions, 19, 5, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(c.entries.size(), c.count);
        for (const std::string& e : c.entries) {
            SCOPED_TRACE(e);
            EXPECT_GE(e.size(), c.shortest);
            EXPECT_LE(e.size(), c.longest);
            // Folding leaves small letters a to z, so an entry with a capital, digit or space
            // could not match a folded name.
            EXPECT_EQ(e.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        }
    }
    // An exception that held no root would only hide words from the filter.
    for (const auto* list : {&lists.exceptions, &lists.leading_exceptions}) {
        for (const std::string& e : *list) {
            SCOPED_TRACE(e);
            bool holds_root = false;
            // The short words are left out because they do not count inside a longer word, so an
            // exception is not needed for them. Both sides are squeezed, as exceptions are also
            // matched squeezed.
            for (const auto* roots : {&lists.banned_roots, &lists.compounds}) {
                for (const std::string& r : *roots)
                    holds_root = holds_root || names::squeeze(e).find(names::squeeze(r)) != std::string::npos;
            }
            EXPECT_TRUE(holds_root);
        }
    }
}

TEST(NameFolding, LookAlikesAndDrops) {
    struct Case {
        std::string in, out;
    };
    // Digits without a look-alike, such as 2 and 6, are dropped, as are letters outside ASCII. In
    // the run of symbols, !, | and 1 give i, $ and 5 give s, + and 7 give t.
    const Case cases[] = {
        {"H3LL0", "hello"}, {"b@d", "bad"}, {"a2b", "ab"},          {"caf\u00e9", "caf"},
        {"", ""},           {" 2 6 ", ""},  {"!|1$5+7", "iiisstt"}, {"89", "bg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(names::fold_char(c.in), c.out);
    }
    // Runs are judged by character, not by byte: é takes two bytes in UTF-8 and still shrinks from
    // two to one.
    EXPECT_EQ(names::squeeze("aaabccd\u00e9\u00e9"), "abcd\u00e9");
    // Unlike fold_char, this keeps the hyphen, the 2 and the é, so the owner's entry can still be
    // checked for characters that are not allowed.
    EXPECT_EQ(names::fold_listed_word("B00-Bi2e\u00e9\u00e9"), "bo-bi2e\u00e9");
}

TEST(NameFolding, SplitWords) {
    struct Case {
        std::string in;
        std::vector<std::string> words;
    };
    // Words are cut on the original text and folded afterwards, which is why b@stard splits
    // although @ alone folds to a. Joining needs neighbouring single letters: "ab c d" gives ab
    // and cd, while the a of "a bc" stays alone.
    const Case cases[] = {
        {"BigDick", {"big", "dick"}},  // lower meets upper
        {"Big2Dick", {"bigdick"}},     // a digit before the capital keeps it whole
        {"f u c k", {"fuck"}},         // single letters joined
        {"ab c d", {"ab", "cd"}},      // the join starts at the first single letter
        {"a bc", {"a", "bc"}},
        {"b@stard", {"b", "stard"}},  // symbols separate
        {"x 2 y", {"xy"}},            // a word that folds to nothing keeps the join going
        {"caf\u00e9 ol\u00e9", {"caf", "ol"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(names::split_words(c.in), c.words);
    }
}

TEST(NameFilter, CatchesEveryTrickAndPassesOrdinaryNames) {
    struct Case {
        const char* name;
        bool refused;
        const char* why;
    };
    // Short words must match a whole word, so BigDick is refused through its split and bigdick
    // passes. Roots also match inside words. An exception covers its own letters alone: a further
    // root beside it still counts. Two words are tried with their first sounds exchanged, so "Hunt
    // Cat" is read as "Cunt Hat", and joined for the compounds, which must then start where the
    // first word starts.
    const Case cases[] = {
        {"", false, "empty"},
        {"--- !!", false, "no letters"},
        {"Alice", false, "ordinary"},
        {"Mister Pink", false, "ordinary pair"},
        {"Sunny Day 42", false, "ordinary with digits"},
        {"fuck", true, "root"},
        {"XxFUCKxX", true, "root in capitals inside a word"},
        {"sh1t", true, "digit for a letter"},
        {"sh!t", false, "a symbol splits the word"},
        {"ffuucckk", true, "each letter doubled"},
        {"f u c k", true, "letters spaced apart"},
        {"b4stard", true, "4 for a"},
        {"b@stard", false, "at sign splits into two words"},
        {"BigDick", true, "camel case gives the short word"},
        {"bigdick", false, "short word inside a longer word"},
        {"Big2Dick", false, "digit keeps the word whole"},
        {"dick", true, "short word alone"},
        {"dicks", true, "short word with s"},
        {"diiick", true, "short word squeezed"},
        {"kkkk", false, "short word with a run is matched as written only"},
        {"Scunthorpe", false, "exception holding a root"},
        {"ScunthorpeCunt", true, "exception beside a further root"},
        {"Scunthorpecunt", true, "exception and root in one word"},
        {"Analyst", false, "leading exception at the start"},
        {"Psychoanalyst", true, "leading exception not at the start"},
        {"Pedometer", false, "leading exception"},
        {"Shiitake", false, "exception matched squeezed"},
        {"Speedometer", false, "squeezed form of an exception"},
        {"Therapist", false, "exception"},
        {"pusy", false, "short squeezed root passes"},
        {"pussy", true, "root with a double letter as written"},
        {"fagot", true, "long squeezed root"},
        {"fagggot", true, "long squeezed root with a run"},
        {"Shot Fit", true, "leading consonants swapped"},
        {"Hunt Cat", true, "first letters swapped"},
        {"Dick Head", true, "compound split over two words"},
        {"Sieg Heil", true, "salute split over two words"},
        {"Old Dickhead", true, "compound inside a word"},
        {"Oldd Ickhead", false, "split compound not at the start of the first word"},
        {"jack ass", true, "compound split, the second word a short word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.why);
        EXPECT_EQ(names::check(c.name), c.refused);
    }
}

TEST(NameFilter, OwnersListedWords) {
    // The text opens with a byte order mark and mixes line ends, comments, a blank line and a last
    // line without an end. The entries badword and baddword fold to the same word, so the set
    // holds two.
    auto rules = names::check_names_file(
        "", "\xEF\xBB\xBF# refused words\r\nBadWord\r\n\nbadword # again\nbaddword\nZ3ro", true);
    ASSERT_TRUE(rules.ok()) << rules.error();
    EXPECT_EQ(rules->words, (std::set<std::string>{"badword", "zero"}));
    struct Case {
        std::string name;
        bool hit;
    };
    // An entry must match a whole word after folding. The hyphen ends a word, but é and ² belong
    // to it, so "badwordé" is a different word. Words are not joined here, so "bad word" passes.
    const Case cases[] = {
        {"BADWORD", true},        {"b4dw0rd", true},    {"baaadword", true}, {"my-badword", true},
        {"the badword", true},    {"mybadword", false}, {"bad word", false}, {"badword\u00e9", false},
        {"badword\u00b2", false},  // a superscript digit is numeric
        {"zero", true},           {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names::has_listed_word(*rules, c.name), c.hit);
    }
    // Default rules hold no words, so nothing is hit.
    EXPECT_FALSE(names::has_listed_word(names::NameRules{}, "badword"));
}

TEST(NameFilter, NamesFileAndWelcomeChecks) {
    const std::string bad_words = "Use one word of up to 32 letters or digits per line in names.txt.";
    const std::string bad_welcome = "welcome must be one line of up to 160 characters.";
    struct Case {
        const char* what;
        std::string welcome, names;
        bool filter;
        std::string error;  // empty: accepted
    };
    // Lengths count characters, so 160 é pass although they are 320 bytes. The welcome is checked
    // before it is trimmed: the space at the end makes 161, and the line feed at the end of "Hi"
    // is refused too.
    const Case cases[] = {
        {"32 letters", "", std::string(32, 'a'), true, ""},
        {"33 letters", "", std::string(33, 'a'), true, bad_words},
        {"a hyphen", "", "bad-word\n", true, bad_words},
        {"two words", "", "bad word\n", true, bad_words},
        {"filter off ignores the file", "", "bad word\n", false, ""},
        {"160 characters", std::string(160, 'x'), "", true, ""},
        {"161 characters", std::string(160, 'x') + " ", "", true, bad_welcome},
        {"160 wide characters",
         [] {
             // Built in a loop because std::string(160, c) repeats single bytes, and é has two.
             std::string s;
             for (int i = 0; i < 160; ++i)
                 s += "\u00e9";
             return s;
         }(),
         "", true, ""},
        {"a line feed", "Hi\n", "", true, bad_welcome},
        {"a direction mark", "Hi\u200F", "", true, bad_welcome},
        {"names.txt is reported first", "Hi\n", "a-b", true, bad_words},
        {"empty welcome", "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rules = names::check_names_file(c.welcome, c.names, c.filter);
        if (c.error.empty()) {
            EXPECT_TRUE(rules.ok()) << rules.error();
        } else {
            ASSERT_FALSE(rules.ok());
            EXPECT_EQ(rules.error(), c.error);
        }
    }
    // Trimming also takes the wide space U+3000, while {name} stays in place to be filled for each
    // player.
    auto rules = names::check_names_file("  Welcome, {name}!\u3000", "", false);
    ASSERT_TRUE(rules.ok());
    EXPECT_EQ(rules->welcome, "Welcome, {name}!");
    EXPECT_FALSE(rules->filter);
}

TEST(NameFilter, CollectTakesTheFirstAcceptableCandidate) {
    auto rules = names::check_names_file("", "blocked", true);
    ASSERT_TRUE(rules.ok());
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> candidates;
        std::optional<std::string> chosen;
    };
    // A candidate is cleaned, cut to 32 characters, trimmed again and then tested. "A", "b", "c"
    // and 29 of the 40 d make 32; the refused word after 32 x is cut off before the test, so that
    // name passes. The literal is split after \x01 because a b right behind it would be read as
    // another hex digit.
    const Case cases[] = {
        {"absent and blank skipped", {std::nullopt, " \t ", "\x01\x02", "Ann"}, "Ann"},
        {"filtered skipped", {"fuck", "Mr Blocked", "Bob"}, "Bob"},
        {"cleaned and cut",
         {"  A\x01"
          "b\u0085c" +
          std::string(40, 'd') + "  "},
         "Abc" + std::string(29, 'd')},
        {"cut before the test", {std::string(32, 'x') + "fuck"}, std::string(32, 'x')},
        {"the end trimmed after the cut", {std::string(31, 'x') + " y"}, std::string(31, 'x')},
        {"none passes", {"shit", std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names::collect(c.candidates, *rules), c.chosen);
    }
}

}  // namespace
}  // namespace norv_net
