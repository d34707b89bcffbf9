#include "fivem/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo::fivem {
namespace {

// Case is folded for ASCII letters but not for the two UTF-8 forms of é. The limits show as a
// refused match: eight stars in a pattern pass and nine do not, wherever they stand, and 240 equal
// bytes match while 241 do not.
TEST(FivemGlob, Patterns) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
    } cases[] = {
        {"client/*.lua", "client/a.lua", true},
        {"client/*.lua", "client/x.js", false},
        {"client/*.lua", "client/sub/a.lua", false},
        {"client/*", "client/x.js", true},
        {"*", "a.lua", true},
        {"*", "client/a.lua", false},
        {"**", "a.lua", true},
        {"**", "a/b/c/d.lua", true},
        {"server/**/*.lua", "server/main.lua", true},
        {"server/**/*.lua", "server/a/b/c.lua", true},
        {"server/**/*.lua", "serverx/main.lua", false},
        {"server/**", "server", true},
        {"server/**", "serverx", false},
        {"**/x/**/y.lua", "a/x/b/x/c/y.lua", true},
        {"**/x/**/y.lua", "a/x/b/y.lua/z", false},
        {"Client.LUA", "client.lua", true},
        {"client.lua", "Client.LUA", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"*a", "aaa", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"a//b", "a//b", true},
        {"a/b", "a//b", false},
        {"\xc3\x89.lua", "\xc3\xa9.lua", false},
        {"********", "abc", true},
        {"*********", "abc", false},
        {"**/**/**/**", "abc", true},
        {"**/**/**/**/*", "abc", false},
        {std::string(240, 'a'), std::string(240, 'a'), true},
        {std::string(241, 'a'), std::string(241, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.path);
        EXPECT_EQ(glob(c.pattern, c.path), c.matches);
    }
}

}  // namespace
}  // namespace tavo::fivem
