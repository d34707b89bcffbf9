/*
 * Drives the state that tracks whether players can reach the server, and compares the texts it
 * gives the host. The fixture supplies a clock the tests move and callbacks that record check
 * starts and router deletes, so no network is touched. Router results go in through on_mapping and
 * check results through poll; some tests set the fields directly instead. The callbacks and checks
 * point into the fixture, so it is declared before the state and destroyed after it.
 */
#include "reach/state.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "reach/join_code.hpp"
#include "test_clock.hpp"

namespace tavo::reach {
namespace {

using namespace std::chrono_literals;
using norv_net::test_support::TestClock;

// 64 hex digits, the length of a SHA-256 in hex: 16 written out, then 48 times `e`.
const std::string kFingerprint = "0123456789abcdef" + std::string(48, 'e');

// The host check the state starts: its status is the test's to set.
struct Checks {
    // As the expected reports show, 0 is no answer yet, 1 means players can be led here directly,
    // 2 is a strict network, and 3 means the introducer or the internet doesn't answer.
    std::uint8_t status = 0;
    std::vector<std::optional<std::uint16_t>> started;  // the mapped port each start was given
    // Checks alive now. A 1 after several starts shows that each replaced check was destroyed.
    int running = 0;
};

class FakeCheck final : public RunningCheck {
public:
    explicit FakeCheck(Checks& checks) : checks_(checks) { ++checks_.running; }
    ~FakeCheck() override { --checks_.running; }
    // Read through the reference at each call, so a test changes what a running check answers
    // without starting another.
    std::uint8_t status() const override { return checks_.status; }

private:
    Checks& checks_;
};

struct Fixture {
    TestClock clock;
    Checks checks;
    std::vector<std::uint16_t> deleted;  // external ports removed at the router

    // The server's own port is fixed at 30120, the one the advice tells the host to forward. Cases
    // with another external port, such as 30125, show which of the two a text uses.
    ReachState state(std::optional<Who> who, bool open_port = true, std::optional<std::string> public_address = {}) {
        return make_state(
            who, std::move(public_address), open_port, 30120, kFingerprint, clock,
            [this](std::optional<std::uint16_t> port) {
                checks.started.push_back(port);
                return std::make_unique<FakeCheck>(checks);
            },
            [this](const PortMapping& mapping) {
                deleted.push_back(mapping.external_port);
                std::promise<void> done;
                // The value is set before `done` goes out of scope, since a promise dropped unset
                // leaves an error in its future. The future is thus ready when handed over, and
                // the empty thread has nothing to join.
                done.set_value();
                return Deletion{std::thread{}, done.get_future()};
            });
    }
};

PortMapping mapping(std::uint16_t port, std::optional<std::string> external) {
    PortMapping m;
    m.external_port = port;
    m.internal_port = 30120;
    // Without an address the field stays as PortMapping starts it: the router opened the port but
    // gave no outside address.
    if (external) m.external_address = asio::ip::make_address_v4(*external);
    return m;
}

const std::string kNotSet = "who can join: not set (`who home`, `who friends` or `who everyone`)";
const std::string kHomeReport =
    "who can join: people on this PC and in your home. The server shows up by itself under F8 in their game. For "
    "others, type `who friends` or `who everyone`.";
const std::string kFriends = "friends (private: not on the public server list)";
const std::string kInviteHint = "Type `invite` for the code to send your friends.";
const std::string kListHint = "It is on the server list: players find it under F8.";
// The report for an unreachable server is this heading, one reason (kStrict or kDown), advice that
// depends on the router's result, then kEither. The last begins with a space because it follows a
// full stop.
const std::string kOutside = "PEOPLE OUTSIDE YOUR HOME MAY NOT BE ABLE TO JOIN: ";
const std::string kStrict = "your network is a strict one, so only some players can be led to you";
const std::string kDown =
    "players can't be led to you right now (the introducer or your internet doesn't answer; it is tried again)";
const std::string kEither = " You and people in your home can join either way, under F8.";

// The rows show what outranks what. Unset and home ignore everything else, a `public` address
// comes before the mapping, and a mapping that lets people in comes before the status: with status
// 3 and port 30125 open, the server still counts as reachable.
TEST(ReachReport, EachRuleWithItsTexts) {
    struct Case {
        std::optional<Who> who;
        std::optional<std::string> public_address;
        bool open_port;
        // monostate is no result from the router. A MapFailure with no text reads as a router that
        // doesn't open ports by itself; one with text is quoted, with the blanks around it
        // trimmed.
        Mapping mapping;
        std::uint8_t status;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, true, std::monostate{}, 1, kNotSet},
        {Who::home, "play.example:1", true, mapping(30120, "203.0.113.7"), 1, kHomeReport},
        {Who::friends, "play.example:1", true, mapping(30120, "203.0.113.7"), 3,
         "who can join: " + kFriends + ", at your `public` address. " + kInviteHint},
        {Who::everyone, std::nullopt, true, mapping(30125, "203.0.113.7"), 3,
         "who can join: everyone. Your router lets them in (UDP port 30125). " + kListHint},
        {Who::everyone, std::nullopt, true, mapping(30121, std::nullopt), 0,
         "who can join: everyone. Your router lets them in (UDP port 30121). " + kListHint},
        {Who::friends, std::nullopt, true, MapFailure{}, 2,
         kOutside + kStrict + ", and your router doesn't open ports by itself. Turn on UPnP in its settings, or "
                              "forward UDP port 30120 to this PC there. Already forwarded it? Then all is well." +
             kEither},
        {Who::friends, std::nullopt, true, MapFailure{"  718 ConflictInMappingEntry \n"}, 3,
         kOutside + kDown + ", and your router would not open the port (718 ConflictInMappingEntry). Forward UDP "
                            "port 30120 to this PC in its settings." +
             kEither},
        {Who::everyone, std::nullopt, false, std::monostate{}, 3,
         kOutside + kDown + ", and forward UDP port 30120 to this PC on your router (open_port is off)." + kEither},
        {Who::friends, std::nullopt, true, mapping(30120, "100.72.1.1"), 2,
         kOutside + kStrict + ", and your router did its part, but your internet provider has you behind a router "
                              "of its own (a shared address), which lets no one in. Ask them for a public IPv4 "
                              "address, or use a tunnel (HOSTING.md, part 3)." +
             kEither},
        {Who::friends, std::nullopt, true, MapFailure{}, 1,
         "who can join: " + kFriends + ". Players are led to you directly; no tunnel is needed. " + kInviteHint +
             " (A few people on strict networks may still not get in: UPnP on your router, or UDP port 30120 "
             "forwarded to this PC, lets them in too.)"},
        {Who::everyone, std::nullopt, true, mapping(30120, "10.0.0.2"), 0,
         "who can join: everyone; opening the way for them..."},
    };
    Fixture f;
    for (const auto& c : cases) {
        ReachState state = f.state(c.who, c.open_port, c.public_address);
        state.mapping = c.mapping;
        state.status = c.status;
        EXPECT_EQ(report(state), c.expected);
    }
}

TEST(ReachReport, PrintedOnlyWhenNewAndWorthSaying) {
    Fixture f;
    ReachState state = f.state(Who::friends);
    state.mapping = mapping(30120, "100.72.1.1");  // a shared address: not public
    EXPECT_EQ(print_if_changed(state), std::nullopt) << "status 0 and no public mapping";
    state.status = 2;
    auto first = print_if_changed(state);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with(kOutside));
    EXPECT_EQ(print_if_changed(state), std::nullopt) << "the same report twice";
    // Status 0 alone would keep it silent, so the report below can come only from the mapping.
    state.status = 0;
    state.mapping = mapping(30120, "203.0.113.7");
    EXPECT_TRUE(print_if_changed(state)) << "a public mapping is said whatever the check says";
}

TEST(ReachPoll, NoCheckBeforeTheFirstMappingResult) {
    Fixture f;
    ReachState state = f.state(Who::friends);
    // A check is started with the mapped port, so poll starts none while the router's first answer
    // is outstanding.
    EXPECT_EQ(poll(state), std::nullopt);
    EXPECT_TRUE(f.checks.started.empty());
    EXPECT_TRUE(mapping_due(state));
    state.in_flight = true;
    // A request under way blocks another; on_mapping clears the flag when the answer arrives.
    EXPECT_FALSE(mapping_due(state));
    EXPECT_EQ(on_mapping(state, MapFailure{}), std::nullopt);  // status 0: nothing to say yet
    EXPECT_FALSE(mapping_due(state));
    // A failed mapping is tried again after 60 s: not due at 59, due at 60.
    f.clock.advance(59s);
    EXPECT_FALSE(mapping_due(state));
    f.clock.advance(1s);
    EXPECT_TRUE(mapping_due(state));
    EXPECT_EQ(poll(state), std::nullopt);
    // One start, with no port: a failure is a result too and lets the check begin.
    EXPECT_EQ(f.checks.started, (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
}

TEST(ReachPoll, TheCheckFollowsTheMapping) {
    Fixture f;
    ReachState state = f.state(Who::everyone);
    // Reported at once although the status is still 0, because the mapping is public.
    auto mapped = on_mapping(state, mapping(30122, "203.0.113.7"));
    ASSERT_TRUE(mapped);
    EXPECT_NE(mapped->find("Your router lets them in (UDP port 30122)"), std::string::npos);
    // A mapping that is held comes due again after 1200 s, against 60 s for a failure.
    f.clock.advance(1199s);
    EXPECT_FALSE(mapping_due(state));
    f.clock.advance(1s);
    EXPECT_TRUE(mapping_due(state));
    (void)poll(state);
    (void)poll(state);                             // the same mapping: the check goes on
    (void)on_mapping(state, mapping(30123, "203.0.113.7"));  // moved
    (void)poll(state);
    (void)on_mapping(state, MapFailure{"0 timeout"});  // gone
    (void)poll(state);
    // Four polls give three starts: the second poll sees the same port and leaves the check alone,
    // while a moved or lost mapping replaces it.
    EXPECT_EQ(f.checks.started, (std::vector<std::optional<std::uint16_t>>{30122, 30123, std::nullopt}));
    EXPECT_EQ(f.checks.running, 1);
    EXPECT_TRUE(f.deleted.empty()) << "a renewed mapping replaces the old without a delete";
}

TEST(ReachPoll, AFallToUnreachableWaitsAMinute) {
    Fixture f;
    // With open_port off there is no router answer to wait for, so the first poll can start a
    // check and report.
    ReachState state = f.state(Who::friends, false);
    f.checks.status = 3;
    auto at_once = poll(state);  // 0 -> 3
    ASSERT_TRUE(at_once);
    EXPECT_TRUE(at_once->starts_with(kOutside + kDown));
    f.checks.status = 1;
    EXPECT_TRUE(poll(state)) << "3 -> 1 at once";
    EXPECT_EQ(state.status, 1);
    // The fall from 1 to 3 is held back: the next poll starts the count and state.status stays 1
    // until a full minute has passed.
    f.checks.status = 3;
    EXPECT_EQ(poll(state), std::nullopt);
    f.clock.advance(59s);
    EXPECT_EQ(poll(state), std::nullopt) << "59 whole seconds";
    // 59.999 s in all, which counts as 59 because the time is cut to whole seconds; the last
    // millisecond makes it 60.
    f.clock.advance(999ms);
    EXPECT_EQ(poll(state), std::nullopt) << "still 59 whole seconds";
    f.clock.advance(1ms);
    EXPECT_TRUE(poll(state));
    EXPECT_EQ(state.status, 3);
    f.checks.status = 2;
    EXPECT_TRUE(poll(state)) << "3 -> 2 at once";
    f.checks.status = 1;
    EXPECT_TRUE(poll(state));
    f.checks.status = 3;
    EXPECT_EQ(poll(state), std::nullopt);
    // The state never left 1, so the recovery has nothing to report; it just drops the count.
    f.checks.status = 1;  // back before the minute: the count starts anew
    EXPECT_EQ(poll(state), std::nullopt);
    f.checks.status = 3;
    f.clock.advance(30s);
    EXPECT_EQ(poll(state), std::nullopt);
    f.clock.advance(30s);
    // This fall was first seen by the poll 30 s ago, so 30 s have passed. Had the earlier count
    // survived, it would stand at 60 s here and a report would come.
    EXPECT_EQ(poll(state), std::nullopt);
}

TEST(ReachWho, HomeReleasesAndStopsFriendsAsksAgain) {
    Fixture f;
    ReachState state = f.state(Who::friends);
    (void)on_mapping(state, mapping(30120, "203.0.113.7"));
    f.checks.status = 1;
    (void)poll(state);
    EXPECT_EQ(f.checks.running, 1);
    // Choosing home removes the mapping at the router, destroys the check and resets the status.
    EXPECT_EQ(set_who(state, Who::home), kHomeReport);
    EXPECT_EQ(f.deleted, std::vector<std::uint16_t>{30120});
    EXPECT_EQ(f.checks.running, 0);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(set_who(state, Who::home), kHomeReport) << "returned even when unchanged";
    // The mapping was forgotten with the first delete, so choosing home again doesn't ask the
    // router twice.
    EXPECT_EQ(f.deleted.size(), 1u);
    EXPECT_FALSE(mapping_due(state));
    (void)set_who(state, Who::friends);
    // Due at once, with no wait left over from the earlier mapping.
    EXPECT_TRUE(mapping_due(state));
    // A mapping that comes after home was chosen is removed, not kept.
    state.in_flight = true;
    (void)set_who(state, Who::home);
    EXPECT_EQ(on_mapping(state, mapping(30121, "203.0.113.7")), std::nullopt);
    EXPECT_EQ(f.deleted, (std::vector<std::uint16_t>{30120, 30121}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(state.mapping));
    // Cleared even though the mapping was thrown away; left set, it would block the next request
    // after a change back to friends.
    EXPECT_FALSE(state.in_flight);
}

TEST(ReachRelease, OnlyAHeldMappingIsRemoved) {
    Fixture f;
    ReachState state = f.state(Who::everyone);
    EXPECT_FALSE(release_mapping(state));
    (void)on_mapping(state, mapping(30124, "203.0.113.7"));
    auto deletion = release_mapping(state);
    ASSERT_TRUE(deletion);
    deletion->finish(4000ms);
    EXPECT_EQ(f.deleted, std::vector<std::uint16_t>{30124});
    // The first release emptied the state, so the second finds nothing to delete.
    EXPECT_FALSE(release_mapping(state));
}

TEST(ReachInvite, TextsAndAddresses) {
    Fixture f;
    // Made from the fingerprint alone, which is why the text can promise that the code stays the
    // same.
    const std::string code = norv_net::meet::join_code(kFingerprint);
    const std::string send = "send friends this; they type it into the F9 console in the game:\n    connect ";
    const std::string home = "people in your home just find it under F8";
    const std::string by_code = send + code +
                                "\nIt stays the same; it shows no internet address, but whoever uses it learns "
                                "yours when they join. " +
                                home;
    struct Case {
        std::optional<Who> who;
        std::optional<std::string> public_address;
        Mapping mapping;
        std::optional<std::string> listed;
        bool with_address;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::monostate{}, std::nullopt, true,
         home + ". For friends elsewhere, type `who friends` first"},
        {Who::home, "play.example:1", std::monostate{}, std::nullopt, false,
         home + ". For friends elsewhere, type `who friends` first"},
        {Who::friends, "play.example:1", std::monostate{}, std::nullopt, true, send + "play.example:1\n" + home},
        {Who::friends, std::nullopt, mapping(30122, "203.0.113.7"), std::nullopt, false, by_code},
        {Who::friends, std::nullopt, mapping(30122, "203.0.113.7"), "198.51.100.4:30120", true,
         by_code + "\nby address (don't show it on a stream): connect 203.0.113.7:30122"},
        {Who::everyone, std::nullopt, mapping(30122, "100.72.1.1"), "198.51.100.4:30120", true,
         by_code + "\nby address (don't show it on a stream): connect 198.51.100.4:30120"},
        {Who::friends, std::nullopt, mapping(30122, std::nullopt), std::nullopt, true,
         by_code + "\nyour address outside is not known"},
        {Who::friends, std::nullopt, MapFailure{}, std::nullopt, true, by_code + "\nyour address outside is not known"},
    };
    for (const auto& c : cases) {
        ReachState state = f.state(c.who, true, c.public_address);
        state.mapping = c.mapping;
        state.listed = c.listed;
        EXPECT_EQ(invite(state, c.with_address), c.expected);
    }
}

TEST(ReachAddresses, MappedThenListedThenPublic) {
    Fixture f;
    ReachState state = f.state(Who::everyone, true, "play.example:1");
    state.mapping = mapping(30122, "203.0.113.7");
    state.listed = "198.51.100.4:30120";
    EXPECT_EQ(address_line(state),
              (std::vector<std::string>{"203.0.113.7:30122", "198.51.100.4:30120", "play.example:1"}));
    // A private address is no use to players outside, so the mapping is left out of the line
    // instead of being shown.
    state.mapping = mapping(30122, "192.168.1.1");
    state.listed.reset();
    EXPECT_EQ(address_line(state), std::vector<std::string>{"play.example:1"});
}

}  // namespace
}  // namespace tavo::reach
