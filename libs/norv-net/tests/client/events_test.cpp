/*
 * Compares the line that text() gives for client events with the wording expected of it. Events
 * with more fields, such as a hit, a world or a vehicle, are set up first and then copied into the
 * table. Control characters and direction overrides in server texts are left out of the line, and
 * a key or a hash shows only its first eight characters.
 */
#include "client/events.hpp"

#include <gtest/gtest.h>

namespace norv_net::client {
namespace {

using namespace std::chrono_literals;
using E = ClientEvent;

TEST(ClientEvent, EachHasItsLineAndServerTextsLoseTheirControls) {
    proto::Impact hit;
    hit.target.value = proto::ImpactTarget::Object{12};
    hit.kind = proto::ImpactKind::Bullet;
    hit.damage = -5;
    proto::World world;
    world.hour = 7;
    world.minute = 5;
    // Weather prints as eight hex digits with leading zeros, while the vehicle's model 0xABC
    // prints as plain "abc". Hour and minute are padded to two digits.
    world.weather = 0xbeef;
    world.ambient = true;
    proto::NetObject car{.id = 4, .owner = 2, .kind = proto::PedOrVehicle::Vehicle, .model = 0xABC};
    // A row may depend on rounding: 1260 microseconds are 1.26 ms and print as 1.3 ms.
    struct Case {
        E event;
        const char* text;
    } cases[] = {
        {E{E::Connected{3, 2}}, "connected as #3; 2 others here"},
        {E{E::Refused{"the server is full"}}, "refused: the server is full"},
        {E{E::Disconnected{"kicked: go\n\x1b[2Jaway\xe2\x80\xae"}}, "disconnected: kicked: go[2Jaway"},
        {E{E::Joined{{2, "Bob\r", "0123456789abcdef", std::nullopt}}}, "#2 Bob (01234567) joined"},
        {E{E::Pong{2, 1260us}}, "pong from #2 in 1.3 ms"},
        {E{E::Resources{{{"chat", "h"}, {"race", "h"}}}}, "resources: chat, race"},
        {E{E::Started{{"chat", "0123456789"}}}, "resource chat started (01234567)"},
        {E{E::Event{"tavo:\x07ping", {proto::JsonValue{}, proto::JsonValue{}}}}, "event tavo:ping (2 args)"},
        {E{E::Notice{"hello\tall"}}, "server: helloall"},
        {E{E::World{world}}, "world 07:05, weather 0000beef, ambient on"},
        {E{E::Impact{9, hit}}, "#9: Bullet on Object(12) for -5"},
        {E{E::Melee{9, 3}}, "#9 swings at #3"},
        {E{E::Died{3, std::nullopt, 0}}, "#3 died"},
        {E{E::Died{3, 9, 0}}, "#3 was killed by #9"},
        {E{E::Object{car}}, "object 4 (Vehicle abc) owned by #2"},
        {E{E::Removed{4}}, "object 4 removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.event.text(), c.text);
    }
}

}  // namespace
}  // namespace norv_net::client
