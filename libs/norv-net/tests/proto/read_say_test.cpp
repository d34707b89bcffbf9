/*
 * Runs tables of input and expected result against the `Say` reader: JSON text goes through
 * `read_say`, bare address text through `parse_socket_addr`, and finished values through
 * `debug_say`. A row that should fail holds the exact error text, so wording and column numbers
 * are pinned along with the outcome. The address helpers build expected values through asio,
 * independently of the parser being tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "proto/read_say.hpp"

namespace norv_net::proto {
namespace {

// `make_address_v4` throws on malformed text, so a mistyped expected address fails the test
// instead of turning into some default value.
SocketAddr v4(const char* addr, unsigned short port) { return {asio::ip::make_address_v4(addr), port}; }
// The zone is set after parsing, and asio compares it along with the address bytes, so `fe80::1`
// with zone 3 differs from `fe80::1` with zone 0.
SocketAddr v6(const char* addr, unsigned short port, unsigned zone = 0) {
    auto a = asio::ip::make_address_v6(addr);
    a.scope_id(zone);
    return {a, port};
}

// The unknown-variant error lists the tags in this order, so adding or reordering a tag changes
// the expected text.
const std::string kTags = "one of `host`, `sign`, `signed`, `hosting`, `moved`, `want`, `found`, `unknown`, `visit`";

// The object form takes keys in any order and skips unknown ones. The array form is positional and
// its tag is not counted, so `["host"]` has length 0. Errors about the tag or the outer shape end
// in a position, such as column 13 for the closing quote of `"Host"` in `{"say":"Host"`; errors in
// the fields of a known variant carry none.
TEST(ReadSay, EveryVariantInBothForms) {
    const SocketAddr at = v4("192.0.2.7", 4000);
    const struct {
        std::string body;
        std::variant<Say, std::string> want;
    } cases[] = {
        {R"({"say":"host","cert":"ab"})", Say::Host{"ab"}},
        {R"({"cert":"ab","say":"host"})", Say::Host{"ab"}},
        {R"(["host","ab"])", Say::Host{"ab"}},
        {R"(["host","ab","cd"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["host"])", "invalid length 0, expected struct variant Say::Host with 1 element"},
        {R"({"say":"sign","nonce":""})", Say::Sign{""}},
        {R"({"say":"signed","signature":"s","at":"192.0.2.7:4000"})", Say::Signed{"s", at}},
        {R"(["signed","s","192.0.2.7:4000"])", Say::Signed{"s", at}},
        {R"(["signed","s"])", "invalid length 1, expected struct variant Say::Signed with 2 elements"},
        {R"(["signed","s","192.0.2.7:4000",1])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"say":"hosting","x":[1]})", Say::Hosting{}},
        {R"(["hosting"])", Say::Hosting{}},
        {R"(["hosting",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"say":"moved","at":"192.0.2.7:4000","what":{"a":null}})", Say::Moved{at}},
        {R"(["moved","[2001:db8::1%3]:5"])", Say::Moved{v6("2001:db8::1", 5, 3)}},
        {R"({"say":"want","server":"","at":"10.0.0.1:0"})", Say::Want{"", v4("10.0.0.1", 0)}},
        {R"({"say":"want","server":"a","server":"a","at":"10.0.0.1:1"})", "duplicate field `server`"},
        {R"({"say":"found","fingerprint":"f","at":"[::ffff:1.2.3.4]:9"})", Say::Found{"f", v6("::ffff:1.2.3.4", 9)}},
        {R"({"say":"found"})", "missing field `fingerprint`"},
        {R"({"say":"found","at":"1.2.3.4:5"})", "missing field `fingerprint`"},
        {R"({"say":"unknown","say2":1})", Say::Unknown{}},
        {R"(["visit","1.2.3.4:00080"])", Say::Visit{v4("1.2.3.4", 80)}},
        {R"({"say":"visit","at":null})", "invalid type: null, expected socket address"},
        {R"({"say":"visit","at":80})", "invalid type: integer `80`, expected socket address"},
        {R"({"say":"host","cert":null})", "invalid type: null, expected a string"},
        {R"({"say":"Host","cert":"ab"})", "unknown variant `Host`, expected " + kTags + " at line 1 column 13"},
        {R"({"say":"HOST"})", "unknown variant `HOST`, expected " + kTags + " at line 1 column 13"},
        {R"({"say":"host "})", "unknown variant `host `, expected " + kTags + " at line 1 column 14"},
        {R"({"t":"host","cert":"ab"})", "missing field `say` at line 1 column 24"},
        {R"("host")", "invalid type: string \"host\", expected internally tagged enum Say at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = read_say(c.body);
        if (const auto* say = std::get_if<Say>(&c.want)) {
            // ASSERT leaves the whole test at the first bad row, which keeps `*got` from being
            // read when there is no value.
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *say) << debug_say(*got);
        } else {
            ASSERT_FALSE(got.ok()) << debug_say(*got);
            EXPECT_EQ(got.error(), std::get<std::string>(c.want));
        }
    }
}

TEST(ReadSay, SocketAddressSyntax) {
    const struct {
        std::string text;
        std::optional<SocketAddr> want;
    } cases[] = {
        {"0.0.0.0:0", v4("0.0.0.0", 0)},
        {"255.255.255.255:65535", v4("255.255.255.255", 65535)},
        {"1.2.3.4:0000065535", v4("1.2.3.4", 65535)},
        {"[::]:1", v6("::", 1)},
        {"[::1]:1", v6("::1", 1)},
        {"[1::]:1", v6("1::", 1)},
        {"[1:2:3:4:5:6:7:8]:1", v6("1:2:3:4:5:6:7:8", 1)},
        {"[1:2:3:4:5:6:7::]:1", v6("1:2:3:4:5:6:7:0", 1)},
        {"[::2:3:4:5:6:7:8]:1", v6("0:2:3:4:5:6:7:8", 1)},
        {"[ABCD:ef01::]:1", v6("abcd:ef01::", 1)},
        {"[1:2:3:4:5:6:1.2.3.4]:1", v6("1:2:3:4:5:6:102:304", 1)},
        {"[::1%0]:1", v6("::1", 1)},
        {"[fe80::1%4294967295]:1", v6("fe80::1", 1, 4294967295u)},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"01.2.3.4:1", std::nullopt},
        {"1.2.3.256:1", std::nullopt},
        {"1.2.3:1", std::nullopt},
        {"1.2.3.4.5:1", std::nullopt},
        {" 1.2.3.4:1", std::nullopt},
        {"1.2.3.4:1 ", std::nullopt},
        {"1.2.3.4:+1", std::nullopt},
        {"localhost:80", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[1:2:3:4:5:6:7:8:9]:1", std::nullopt},
        {"[1:2:3:4:5:6:7::8]:1", std::nullopt},
        {"[1:2:3:4:5:6:7]:1", std::nullopt},
        {"[1::2::3]:1", std::nullopt},
        {"[:::1]:1", std::nullopt},
        {"[:1::]:1", std::nullopt},
        {"[12345::]:1", std::nullopt},
        {"[1.2.3.4::]:1", std::nullopt},
        {"[::1.2.3.04]:1", std::nullopt},
        {"[::1%]:1", std::nullopt},
        {"[::1%4294967296]:1", std::nullopt},
        {"[::1%x]:1", std::nullopt},
        {"[1.2.3.4]:1", std::nullopt},
        {"[]:1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Two empty optionals compare equal, so this one check covers both accepted and rejected
        // text.
        EXPECT_EQ(parse_socket_addr(c.text), c.want);
    }
}

TEST(ReadSay, TextForm) {
    const struct {
        Say say;
        std::string want;
    } cases[] = {
        {Say::Moved{v4("192.0.2.7", 4000)}, "Moved { at: 192.0.2.7:4000 }"},
        {Say::Hosting{}, "Hosting"},
        {Say::Unknown{}, "Unknown"},
        {Say::Visit{v6("fe80::1", 5, 3)}, "Visit { at: [fe80::1%3]:5 }"},
        {Say::Visit{v6("fe80::1", 5, 0)}, "Visit { at: [fe80::1]:5 }"},
        {Say::Found{"a\"\\\t\r\n", v6("::ffff:1.2.3.4", 9)},
         "Found { fingerprint: \"a\\\"\\\\\\t\\r\\n\", at: [::ffff:1.2.3.4]:9 }"},
        {Say::Signed{std::string("\0\x1b", 2), v4("1.2.3.4", 5)},
         "Signed { signature: \"\\0\\u{1b}\", at: 1.2.3.4:5 }"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_say(c.say), c.want);
}

}  // namespace
}  // namespace norv_net::proto
