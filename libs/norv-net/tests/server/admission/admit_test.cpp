// Admission on fake connections: what is refused and in which order, and how player numbers are given.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <set>
#include <thread>

#include "loopback.hpp"
#include "proto/limits.hpp"
#include "security/identity.hpp"
#include "server/access.hpp"
#include "server/fake_connection.hpp"
#include "server/records/bans.hpp"
#include "server/records/names.hpp"
#include "server/server.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace norv_net::server {
namespace {

using test_support::FakeConnection;
constexpr std::uint64_t kNow = 1'800'000'000;  // when rows are added, in seconds since 1970
using test_support::Lines;

using test_support::TestClock;

// Gives a 64-character key, for example 63 times 'a' and then "7" for 7. The padding is no decimal
// digit, so different non-negative numbers give different keys.
std::string key_of(int n) {
    std::string digits = std::to_string(n);
    return std::string(64 - digits.size(), 'a') + digits;
}

// Members are built from top to bottom, so clock and lines must stand above handle, which is
// constructed from them. io comes first and so is destroyed last, after the receivers and the
// state that hold connections on its executor.
struct Admit : ::testing::Test {
    asio::io_context io;
    TestClock clock;
    Lines lines;
    ServerHandle handle{ServerStart{}, lines.sink(), clock};
    std::shared_ptr<AdminSet> admins = std::make_shared<AdminSet>();
    // Holds the receiving end of each request's channel for the whole test, because a dropped
    // receiver closes the channel. The order is that of the request() calls, so back() belongs to
    // the newest request.
    std::vector<session::OutboundReceiver> receivers;

    // Each call makes another Server over the same handle and admin set, so players admitted
    // through one are seen by the next.
    Server server() { return Server(handle, admins, JoinLimits{kOwnBuild, OldBuilds::Warn, 16}); }

    // Appends to receivers without a lock, so the thread test must build its requests before it
    // starts any thread. The limit on players travels in the request, which lets a test change the
    // room from one join to the next.
    JoinRequest request(std::string key, std::string name = "Ann", bool verified = true,
                        std::uint64_t max_players = 16) {
        JoinRequest r;
        r.name = name;
        r.raw_name = name;
        r.hello_key = std::move(key);
        r.verified = verified;
        // The first byte is the number of requests made so far, so the first challenge runs 0, 1,
        // 2 and the second 1, 2, 3. They differ from each other until the byte wraps after 256
        // requests.
        for (std::size_t i = 0; i < r.challenge.size(); ++i)
            r.challenge[i] = std::byte(i + receivers.size());
        r.connection = std::make_shared<FakeConnection>(io.get_executor());
        auto outbound = session::make_outbound(r.connection, lines.sink());
        r.outbound = std::move(outbound.sender);
        receivers.push_back(std::move(outbound.receiver));
        r.max_players = max_players;
        return r;
    }

    // The refusal, or "#n" with the number given.
    std::string admit(const Server& s, JoinRequest r) {
        auto got = s.admit_player(std::move(r));
        return got ? "#" + std::to_string(got->id) : got.error();
    }
};

// Where a case sets up two outcomes at once, the expected text is the one that must win. A listed
// word beats a ban, a ban beats admin rights and a full server, a missing invitation beats a full
// server, and a full server beats running out of numbers.
TEST_F(Admit, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(ServerState&, AdminSet&)> setup;
        std::function<void(JoinRequest&)> change;
        std::string expected;
    };
    const std::string key = key_of(7);
    auto listed = [](ServerState& st, AdminSet&) { st.rules.words.insert(names::fold_listed_word("Ann")); };
    auto banned = [key](ServerState& st, AdminSet&) {
        EXPECT_TRUE(record_list::add(st.bans, key, "Ann", "console", "spam", kNow));
    };
    auto invited_only = [](ServerState& st, AdminSet&) { st.invitations.state.invitations_on = true; };
    auto guest = [](JoinRequest& r) { r.verified = false; };
    // A limit of 0 makes the server full for the very first player, so no other records are
    // needed.
    auto full = [](JoinRequest& r) { r.max_players = 0; };
    // Runs a and then b on the same state. Both are captured by copy because the returned function
    // is stored in the table and called after this one has returned.
    auto both = [](auto a, auto b) { return [a, b](ServerState& st, AdminSet& ad) { a(st, ad); b(st, ad); }; };
    const Case cases[] = {
        {"a Fluxer name the filter catches", {},
         [](JoinRequest& r) { r.account = fluxer::Account{"12", "Big Dick", std::nullopt, std::nullopt}; },
         "Your Fluxer name is not allowed on this server: change your display name on Fluxer, then sign in again."},
        {"a listed word, banned too", both(listed, banned), {},
         "Character name required: that name is not allowed. Choose another."},
        {"banned and full", banned, full, "Banned: spam"},
        {"banned admin", both(banned, [key](ServerState&, AdminSet& a) { a.entries.insert(key); }), {}, "Banned: spam"},
        {"not invited and full", invited_only, full, "This server is for invited players only."},
        {"an admin passes the invitations", both(invited_only, [key](ServerState&, AdminSet& a) { a.entries.insert(key); }),
         {}, "#1"},
        {"a banned guest", banned, guest, "Banned: spam"},
        {"a guest where invitations are on", invited_only, guest,
         "Update tavo to join with your identity and permissions."},
        {"a guest while its key is connected",
         [key](ServerState& st, AdminSet&) {
             // The record's public key is a guest key while its hello_key is the real one, so the
             // refusal can come only from comparing hello keys. next_number moves to 2 because #1
             // is taken by this record.
             Player p;
             p.hello_key = key;
             p.set_info({1, "Ann", "guest:" + std::string(32, '0'), std::nullopt});
             st.players.emplace(1, std::move(p));
             st.next_number = 2;
         },
         guest, "Your last connection is still open here. Wait 15 seconds and join again, or update tavo."},
        {"full", {}, full, "the server is full"},
        {"full before out of numbers", [](ServerState& st, AdminSet&) { st.next_number = 0xFFFFFFFFu; }, full,
         "the server is full"},
        {"a welcome over 1 MiB",
         [](ServerState& st, AdminSet&) {
             // The hash alone is 1,048,576 bytes, the whole limit, so whatever surrounds it pushes
             // the welcome over. The expected text stops after "1048" since the exact total
             // depends on the other fields.
             st.bundles["big"] = std::make_shared<proto::Bundle>(proto::Bundle{"big", std::string(1 << 20, 'h'), {}, {}});
         },
         {}, "protocol: refusing welcome: 1048"},
        {"out of numbers", [](ServerState& st, AdminSet&) { st.next_number = 0xFFFFFFFFu; }, {},
         "out of player numbers"},
        {"a guest", {}, guest, "#1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state and the admin set outlive a case, so both are emptied first. Otherwise a ban
        // or a used number from one case would decide the next.
        with_lock(handle, [](ServerState& st) { st = ServerState{}; });
        admins->entries.clear();
        if (c.setup) with_lock(handle, [&](ServerState& st) { c.setup(st, *admins); });
        JoinRequest r = request(key);
        if (c.change) c.change(r);
        std::string got = admit(server(), std::move(r));
        // Compares just the start of the answer, which lets a case leave out a tail that varies.
        // An answer shorter than the expected text still fails.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    }
}

TEST_F(Admit, TheCharacterNameRegistryIsWrittenAfterTheLock) {
    TempDir dir;
    with_lock(handle, [&](ServerState& st) {
        // Giving the state a registry switches on the rules for character names. Without one, as
        // in the tests below, many keys can all join as "Ann".
        st.character_names = names::CharacterNames{dir.path() / "names.json", {}};
    });
    Server s = server();
    // Two characters are one too few. The refusal leaves nothing behind for this key, so the same
    // key can register "Ann" on the next line.
    EXPECT_EQ(admit(s, request(key_of(1), "xx")),
              "Character name required: choose 3-16 characters; use letters, numbers, spaces, _ or -.");
    EXPECT_EQ(admit(s, request(key_of(1), "Ann")), "#1");
    // Names are compared without regard to case, so "ANN" collides with the "Ann" held by another
    // key.
    EXPECT_EQ(admit(s, request(key_of(2), "ANN")), "Character name taken: choose a different name.");
    EXPECT_EQ(admit(s, request(key_of(3), "Ann", false)), "Update tavo to join with your identity and permissions.");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "names.json"));
    auto loaded = names::registry_load(dir.path() / "names.json");
    EXPECT_TRUE(loaded.ok());
    if (loaded) {
        // Only the admitted player was written to the file: neither the refused names nor the
        // guest left an entry.
        EXPECT_EQ(loaded->entries, (std::map<std::string, std::string>{{key_of(1), "Ann"}}));
    }
}

TEST_F(Admit, PlayerNumbers) {
    Server s = server();
    EXPECT_EQ(admit(s, request(key_of(1))), "#1");
    EXPECT_EQ(admit(s, request(key_of(2))), "#2");
    // Gone and back: the same number.
    with_lock(handle, [](ServerState& st) { st.players.erase(1); });
    EXPECT_EQ(admit(s, request(key_of(1))), "#1");
    // Guests get a new key, and so a new number, every time.
    EXPECT_EQ(admit(s, request(key_of(9), "Gus", false)), "#3");
    with_lock(handle, [](ServerState& st) { st.players.erase(3); });
    EXPECT_EQ(admit(s, request(key_of(9), "Gus", false)), "#4");
    // Out of numbers: only keys that have one still join.
    with_lock(handle, [](ServerState& st) {
        // The highest 32-bit value means that no number is left to give. It does not affect a key
        // that already has an entry in numbers, which is why key 2 gets in below.
        st.next_number = 0xFFFFFFFFu;
        st.players.erase(2);
    });
    EXPECT_EQ(admit(s, request(key_of(5))), "out of player numbers");
    EXPECT_EQ(admit(s, request(key_of(2))), "#2");
    auto numbers = with_lock(handle, [](ServerState& st) { return st.numbers.size(); });
    // The four entries are keys 1 and 2 and the two guest keys. Erasing straight from players
    // leaves the first guest's entry in place, and the refused key 5 added none.
    EXPECT_EQ(numbers, 4u);
}

TEST_F(Admit, TheSameKeyReplacesItsEarlierRecordAndKeepsItsZone) {
    Server s = server();
    // With room for one player, the second join succeeds only if the key's own old record is not
    // counted against the limit.
    EXPECT_EQ(admit(s, request(key_of(1), "Ann", true, 1)), "#1");
    with_lock(handle, [](ServerState& st) {
        st.players.at(1).zone = 5;
        st.players.at(1).joined = true;
    });
    auto again = s.admit_player(request(key_of(1), "Ann", true, 1));
    EXPECT_TRUE(again.ok());
    // EXPECT_TRUE lets the test go on after a failure, so it must leave here before reading a
    // result that holds an error.
    if (!again) return;
    EXPECT_EQ(again->id, 1u);
    EXPECT_TRUE(again->replaced.has_value());
    EXPECT_EQ(again->players, 1u);
    with_lock(handle, [&](ServerState& st) {
        // The new record takes over the zone and the joined flag set on the old one, instead of
        // starting again from the defaults.
        EXPECT_EQ(st.players.at(1).zone, 5u);
        EXPECT_TRUE(st.players.at(1).joined);
    });
}

TEST_F(Admit, TheRoomCountsOnlyTheRecordsOfOtherKeys) {
    Server s = server();
    EXPECT_EQ(admit(s, request(key_of(1), "Ann", true, 2)), "#1");
    EXPECT_EQ(admit(s, request(key_of(2), "Bob", true, 2)), "#2");
    EXPECT_EQ(admit(s, request(key_of(3), "Cy", true, 2)), "the server is full");
    EXPECT_EQ(admit(s, request(key_of(2), "Bob", true, 2)), "#2");
    // A player who left keeps its number but no longer takes a place.
    with_lock(handle, [](ServerState& st) { st.players.erase(1); });
    EXPECT_EQ(admit(s, request(key_of(3), "Cy", true, 2)), "#3");
    // Keeping a number reserves no place: #2 and #3 now fill both, so the first player has to wait
    // although its key is known.
    EXPECT_EQ(admit(s, request(key_of(1), "Ann", true, 2)), "the server is full");
    auto apart = with_lock(handle, [](ServerState& st) {
        // #2 and #3 are present. Key 1 has no record, so both count; key 2 leaves out its own
        // record, so one counts; an unknown key leaves out nobody.
        return std::vector<std::size_t>{st.players_apart_from(key_of(1)), st.players_apart_from(key_of(2)),
                                        st.players_apart_from("nobody")};
    });
    EXPECT_EQ(apart, (std::vector<std::size_t>{2, 1, 2}));
}

// The welcome lists the joined players of its zone, and its objects fill what its 1 MiB leaves once those are in:
// a length counted wrong shows as an object kept or sent later, or as a refusal with another number.
TEST_F(Admit, TheWelcomeListsItsZonesJoinedPlayersAndFillsItsMegabyteWithObjects) {
    Server s = server();
    JoinRequest annie = request(key_of(4));
    annie.account = fluxer::Account{"1234", "ann", "Annie", std::nullopt};
    std::vector<JoinRequest> residents;
    // The accented letter takes two bytes in UTF-8, so this name is longer in bytes than in
    // letters. The exact sizes tested below hold only if the server counts encoded bytes.
    residents.push_back(request(key_of(1), "An\"n \u00e9"));
    residents.push_back(request(key_of(2), "Bob"));
    residents.push_back(request(key_of(3), "Cy"));
    residents.push_back(std::move(annie));
    residents.push_back(request(key_of(5), "Gus", false));
    for (JoinRequest& r : residents)
        EXPECT_EQ(admit(s, std::move(r)).substr(0, 1), "#");
    std::vector<proto::PlayerInfo> listed;
    with_lock(handle, [&](ServerState& st) {
        for (std::uint32_t n : {1u, 3u, 4u, 5u})
            st.players.at(n).joined = true;  // #2 is still between its admission and its joined
        // With #3 in another zone and #2 not yet joined, the expected list is #1, #4 and #5. It is
        // compared as a vector, so the order by number matters too.
        st.players.at(3).zone = 7;
        st.players.refresh(3);
        for (std::uint32_t n : {1u, 4u, 5u})
            listed.push_back(st.players.at(n).info());
        for (std::uint32_t id = 1; id <= 3; ++id) {
            proto::NetObject object;
            object.id = id;
            object.owner = 1;
            object.model = 1000 * id;
            object.pos = {float(id) * 1.5f, -2, 3};
            st.objects[id] = object;
        }
        // Ids 1 to 3 were put in by hand, so the counter has to move past them or a later object
        // could be given one of them.
        st.next_object_id = 4;
    });
    // One key joins again and again: one number, the same players listed, a resource hash of the given length.
    auto admit_with_hash = [&](std::size_t length) {
        // Replaces the bundle before each join, so the length of its hash is all that changes
        // between welcomes. Each further 'h' makes the message one byte longer, which lets a case
        // aim at an exact size.
        with_lock(handle, [&](ServerState& st) {
            st.bundles["big"] = std::make_shared<proto::Bundle>(proto::Bundle{"big", std::string(length, 'h'), {}, {}});
        });
        return s.admit_player(request(key_of(9), "Joe"));
    };
    auto size_of = [](proto::ServerMsg::Welcome welcome) {
        auto encoded = proto::encode_server_msg(proto::ServerMsg{std::move(welcome)}, proto::FrameLimit::message);
        return encoded ? encoded->size() : 0;
    };
    auto small = admit_with_hash(0);
    EXPECT_TRUE(small.ok());
    if (!small) return;
    // The three listed players and the one joining make four; #2 and #3 are not counted.
    EXPECT_EQ(small->players, 4u);
    proto::ServerMsg::Welcome bare = std::get<proto::ServerMsg::Welcome>(small->welcome.value);
    EXPECT_EQ(bare.objects.size(), 3u);
    // The bytes still free when the hash is empty and all three objects are in. If that welcome
    // took 1,000 bytes, 1,047,576 would be free, and a hash of that length would fill the message
    // exactly.
    const std::size_t unused = proto::FrameLimit::message - size_of(bare);
    bare.objects.clear();
    // The limit less unused is the size with the objects, so taking off the size without them
    // leaves what the three objects cost. With 1,000 bytes before and 700 after, that is 300.
    const std::size_t objects = proto::FrameLimit::message - unused - size_of(bare);

    struct Case {
        const char* name;
        std::size_t hash_length;
        std::size_t objects;  // in the welcome; the others follow on the player's channel
        std::string refusal;  // empty: admitted
    };
    const std::string limit = std::to_string(proto::FrameLimit::message);
    // One byte too many costs a single object, because dropping it frees more than one byte. Once
    // no object is left to drop, one more byte leads to a refusal that states the exact size.
    const Case cases[] = {
        {"1 MiB with every object", unused, 3, ""},
        {"a byte over with every object", unused + 1, 2, ""},
        {"1 MiB without objects", unused + objects, 0, ""},
        {"a byte over without objects", unused + objects + 1, 0,
         "protocol: refusing welcome: " + std::to_string(proto::FrameLimit::message + 1) + " bytes (limit " + limit + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto admitted = admit_with_hash(c.hash_length);
        if (!c.refusal.empty()) {
            EXPECT_FALSE(admitted.ok());
            if (!admitted) {
                EXPECT_EQ(admitted.error(), c.refusal);
            }
            continue;
        }
        EXPECT_TRUE(admitted.ok());
        if (!admitted) continue;
        const auto& welcome = std::get<proto::ServerMsg::Welcome>(admitted->welcome.value);
        EXPECT_EQ(welcome.players, listed);
        EXPECT_EQ(welcome.objects.size(), c.objects);
        EXPECT_LE(size_of(welcome), proto::FrameLimit::message);
        std::size_t later = 0;
        // Counts every message waiting for the player just admitted, whatever its kind. Objects
        // left out of the welcome must therefore arrive here, with nothing else beside them.
        while (receivers.back().try_next())
            ++later;
        EXPECT_EQ(later, 3 - c.objects);
    }
}

TEST_F(Admit, ModCapabilitiesKeepTheAreaPageBit) {
    Server s = server();
    JoinRequest r = request(key_of(1));
    r.mod_v1 = 0xFF;
    auto admitted = s.admit_player(std::move(r));
    EXPECT_TRUE(admitted.ok());
    if (!admitted) return;
    const auto& welcome = std::get<proto::ServerMsg::Welcome>(admitted->welcome.value);
    // Of the eight bits asked for, 0x19 keeps bits 0, 3 and 4 (1 + 8 + 16). The welcome and the
    // stored record must agree on the reduced value.
    EXPECT_EQ(welcome.mod_v1, 0x19u);
    with_lock(handle, [](ServerState& st) { EXPECT_EQ(st.players.at(1).mod_v1, 0x19u); });
}

TEST_F(Admit, ThreadsRacingForTheLastPlaceGetOneAndDistinctNumbers) {
    Server s = server();
    // Fills four of five places, so the eight threads compete for one, and whichever wins must get
    // #5.
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(admit(s, request(key_of(i), "Ann", true, 5)), "#" + std::to_string(i));
    constexpr int kThreads = 8;
    std::vector<JoinRequest> requests;
    for (int i = 0; i < kThreads; ++i) {
        requests.push_back(request(key_of(100 + i), "Ann", true, 5));
    }
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    // Each thread moves from its own request and writes to its own slot, both in vectors whose
    // size no longer changes, so the test needs no lock of its own.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { got[i] = admit(s, std::move(requests[i])); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::count(got.begin(), got.end(), "#5"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "the server is full"), kThreads - 1);

    // With room for all, every one gets a number of its own.
    Server roomy = server();
    std::vector<std::vector<std::string>> each(kThreads);
    std::vector<std::vector<JoinRequest>> batches(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < 40; ++i) {
            // Each thread has a block of 100 numbers and uses 40 of them, such as 1000 to 1039 and
            // 1100 to 1139. No two requests share a key, so none can replace another's record.
            batches[t].push_back(request(key_of(1000 + t * 100 + i), "Ann", true, 1000));
        }
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (auto& r : batches[t])
                each[t].push_back(admit(roomy, std::move(r)));
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> numbers;
    for (const auto& list : each)
        for (const std::string& n : list) {
            EXPECT_EQ(n[0], '#');
            numbers.insert(n);
        }
    // A set drops duplicates, so 8 * 40 = 320 entries prove that no number was given twice.
    EXPECT_EQ(numbers.size(), std::size_t(kThreads * 40));
}

TEST(FluxerPassStep, OnlyAServerThatRequiresSignInLooksAtPasses) {
    IdentityKey issuer = *identity::generate();
    IdentityKey player = *identity::generate();
    const std::string key = identity::public_hex(player);
    TestClock clock;
    const std::uint64_t now = clock.unix_seconds();
    // Signs exactly the text it builds, so even a pass with a wrong key or account id carries a
    // valid signature. Times count from now, read once above: issued 10 s before it and expiring
    // 600 s after it.
    auto pass_for = [&](const std::string& account_id, const std::string& for_key) {
        std::string data = R"({"v":1,"account":{"id":")" + account_id +
                           R"(","username":"ann","global_name":"Annie"},"key":")" + for_key + R"(","issuer":")" +
                           identity::public_hex(issuer) + R"(","issued":)" + std::to_string(now - 10) +
                           R"(,"expires":)" + std::to_string(now + 600) + "}";
        return proto::Pass{data, identity::sign_hex(issuer, bytes_of(data))};
    };
    auto required = std::make_shared<FluxerConfig>(FluxerConfig{true, {identity::public_hex(issuer)}});
    const std::string refusal =
        "Fluxer sign-in required: this server lets in only players signed in with Fluxer. Sign in from the server "
        "browser (F8), then join again.";

    // Without a config the pass is not looked at: the result is a success that holds no account.
    // With a config, a missing pass is an error.
    auto ignored = Server::check_fluxer_pass(nullptr, key, pass_for("1234", key), clock);
    EXPECT_TRUE(ignored.ok() && !ignored->has_value());
    auto missing = Server::check_fluxer_pass(required, key, std::nullopt, clock);
    EXPECT_FALSE(missing.ok());
    if (!missing) {
        EXPECT_EQ(missing.error(), refusal);
    }
    auto good = Server::check_fluxer_pass(required, key, pass_for("1234", key), clock);
    EXPECT_TRUE(good.ok() && good->has_value());
    if (good && *good) {
        EXPECT_EQ((*good)->id, "1234");
        EXPECT_EQ((*good)->global_name, "Annie");
    }
    // The first pass was made for another key than the one joining, the second has a letter in its
    // account id. The player gets the same text as for a missing pass and does not learn which
    // check failed.
    for (const proto::Pass& bad : {pass_for("1234", std::string(64, 'b')), pass_for("12a4", key)}) {
        auto refused = Server::check_fluxer_pass(required, key, bad, clock);
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_EQ(refused.error(), refusal);
        }
    }

    // The pass runs out on the clock's wall time, not the machine's.
    const proto::Pass expiring = pass_for("1234", key);
    // After 599 s the pass has one second left and is accepted. At 600 s the clock equals the
    // expiry time and the pass is refused, so that time itself no longer counts as valid.
    clock.advance(std::chrono::seconds(599));
    EXPECT_TRUE(Server::check_fluxer_pass(required, key, expiring, clock).ok());
    clock.advance(std::chrono::seconds(1));
    auto expired = Server::check_fluxer_pass(required, key, expiring, clock);
    EXPECT_FALSE(expired.ok());
    if (!expired) {
        EXPECT_EQ(expired.error(), refusal);
    }
}

TEST_F(Admit, AFluxerPlayerIsNamedAfterItsAccount) {
    Server s = server();
    JoinRequest r = request(key_of(1), "HelloName");
    r.account = fluxer::Account{"1234", "ann", "Annie", std::nullopt};
    auto admitted = s.admit_player(std::move(r));
    EXPECT_TRUE(admitted.ok());
    if (!admitted) return;
    // The account's global name wins over both its username "ann" and the name sent in the
    // request.
    EXPECT_EQ(admitted->name, "Annie");
    with_lock(handle, [](ServerState& st) {
        EXPECT_EQ(st.players.at(1).info().fluxer, "1234");
        EXPECT_EQ(st.players.at(1).info().name, "Annie");
    });
}

}  // namespace
}  // namespace norv_net::server
