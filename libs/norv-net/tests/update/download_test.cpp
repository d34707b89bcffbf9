/*
 * Downloads signed releases from a local HTTPS stub and checks the outcome, the exact error text
 * and which requests were made. A download asks for update.json, then update.sig, then the
 * program, so the number of requests shows how far it got before it stopped. The fixture signs
 * each manifest with a fresh key and serves the three files under one path; tests then replace
 * single answers to spoil one step. The choice of base address, from a setting or from a redirect,
 * is also tested on its own through release_base and pinned_base.
 */
#include "update/download.hpp"

#include <gtest/gtest.h>

#include "https_stub.hpp"
#include "security/identity.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"
#include "security/sha256.hpp"

namespace norv_net::update {
namespace {

using test_support::HttpsStub;

constexpr std::string_view kName = "tavo-server";
// The form of this path matters: a redirect from here to releases/download/ and a tag is what pins
// the later requests to one release.
constexpr std::string_view kLatestPath = "/owner/tavo/releases/latest/download";

// A release signed with a test key, served by the stub.
struct Release {
    // The default build, 193, is one above the 192 that get() gives as the current build, so a
    // plain Release counts as newer. The constructor is implicit so that tables can write {} or
    // {192}.
    Release(std::uint32_t build = 193, std::string program = "#!/bin/sh\nexit 0\n", std::string servers = {})
        : build(build), program(std::move(program)), servers(std::move(servers)) {}
    std::uint32_t build;
    std::string program;
    std::string servers;  // the "servers" member; empty: one entry for this system
};

class Download : public ::testing::Test {
protected:
    // The client has to be given the stub's own authority file, or its requests fail. The default
    // base points at the stub as well, so tests can use it without reaching a real host.
    Download() : stub(dir.path()), key(*identity::generate()) {
        settings.http.ca_file = stub.ca_file().string();
        settings.default_base = stub.origin() + std::string(kLatestPath);
    }

    // Puts the JSON together as text because the signature covers its exact bytes. A release's own
    // servers text is inserted as it is, so it must be a whole member, or several, without a comma
    // at the end. The top-level sha256 is a dummy; the hash that counts is the one under servers.
    std::string manifest_of(const Release& release) const {
        std::string servers = release.servers.empty()
                                  ? R"("servers":{"tavo-server":")" + sha256_hex(bytes_of(release.program)) + "\"}"
                                  : release.servers;
        return R"({"build":)" + std::to_string(release.build) + R"(,"sha256":"unused",)" + servers + "}";
    }

    // Serves the three files under `path`; the manifest is returned as signed.
    std::string serve(const std::string& path, const Release& release) {
        std::string manifest = manifest_of(release);
        stub.set(path + "/update.json", {200, manifest});
        // Signs the same string that is served. A test that changes the manifest afterwards must
        // sign it again if the signature is to hold.
        stub.set(path + "/update.sig", {200, identity::sign_hex(key, bytes_of(manifest))});
        stub.set(path + "/tavo-server", {200, release.program});
        return manifest;
    }

    std::variant<Latest, ReleaseDownload, std::string> get(const std::string& base, std::uint32_t current = 192) {
        return download(settings, base, identity::public_hex(key), current, kName);
    }

    std::string base(const std::string& path = "/r") const { return stub.origin() + path; }

    // Members are built in this order: the stub needs the folder's path, and being destroyed in
    // reverse it goes before the folder is removed.
    TempDir dir;
    HttpsStub stub;
    IdentityKey key;
    DownloadSettings settings;
};

// Turns the three possible outcomes into one string, so that a table can hold an error text,
// "latest" or "downloaded" in the same column.
std::string error_of(const std::variant<Latest, ReleaseDownload, std::string>& result) {
    if (const auto* text = std::get_if<std::string>(&result)) return *text;
    return std::holds_alternative<Latest>(result) ? "latest" : "downloaded";
}

TEST(ReleaseBase, OffAnAddressOrTheBuiltInOne) {
    struct Case {
        std::optional<std::string_view> variable;
        std::string_view built_in;
        std::optional<std::string> base;
    } cases[] = {
        {"OFF", "https://b", std::nullopt},
        {" off ", "https://b", std::nullopt},
        {"\toFf\n", "https://b", std::nullopt},
        {"offx", "https://b", "offx"},
        {"https://a/x//", "https://b", "https://a/x"},
        {" https://a/ ", "", " https://a/ "},
        {std::nullopt, "https://b/", "https://b"},
        {std::nullopt, "", std::nullopt},  // no built-in base: updates are off
        {"", "", std::nullopt},
        {"\xff", "https://b", "https://b"},  // not UTF-8: as if unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable.value_or("(unset)")));
        EXPECT_EQ(release_base(c.variable, c.built_in), c.base);
    }
}

TEST_F(Download, ReleasesAsATable) {
    const std::string program = "#!/bin/sh\nexit 0\n";
    const std::string hash = sha256_hex(bytes_of(program));
    // The same hash in capitals, for the case showing that a manifest may list it that way.
    std::string upper = hash;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        Release release;
        // Runs after the good release is in place and gets the manifest as signed, so it can
        // replace one answer or sign again. Null leaves the release as it is.
        std::function<void(HttpsStub&, const std::string& manifest)> change;
        std::string result;
        // 1 means it stopped at the manifest, 2 at the signature or at what the manifest lists,
        // and 3 that the program was asked for. A build that is not newer, such as 192 or 7, ends
        // after 1, before its signature is fetched.
        std::size_t requests;
    } cases[] = {
        {"newer", {}, nullptr, "downloaded", 3},
        {"the same build", {192}, nullptr, "latest", 1},
        {"an older build", {7}, nullptr, "latest", 1},
        {"a line feed after the signature",
         {},
         [&](HttpsStub& s, const std::string& m) { s.set("/r/update.sig", {200, identity::sign_hex(key, bytes_of(m)) + "\r\n"}); },
         "downloaded", 3},
        {"one digit of the signature changed",
         {},
         [&](HttpsStub& s, const std::string& m) {
             std::string sig = identity::sign_hex(key, bytes_of(m));
             // Swaps the digit for one that is sure to differ and is still hex, so the signature
             // stays readable and only its value is wrong.
             sig[10] = sig[10] == '0' ? '1' : '0';
             s.set("/r/update.sig", {200, sig});
         },
         "the update is not signed with the release key", 2},
        {"one blank added to update.json after signing",
         {},
         [](HttpsStub& s, const std::string& m) { s.set("/r/update.json", {200, m + " "}); },
         "the update is not signed with the release key", 2},
        {"a signature that is not UTF-8",
         {},
         [](HttpsStub& s, const std::string&) { s.set("/r/update.sig", {200, "\xff"}); },
         "invalid signature encoding", 2},
        {"no servers entry", {193, program, R"("x":1)"}, nullptr, "build 193 has no signed tavo-server for this system", 2},
        {"another system's name",
         {193, program, R"("servers":{"tavo-server.exe":")" + hash + "\"}"},
         nullptr,
         "build 193 has no signed tavo-server for this system", 2},
        {"servers not an object", {193, program, R"("servers":[1])"}, nullptr,
         "build 193 has no signed tavo-server for this system", 2},
        {"an upper-case hash", {193, program, R"("servers":{"tavo-server":")" + upper + "\"}"}, nullptr, "downloaded", 3},
        {"a hash mismatch",
         {},
         [](HttpsStub& s, const std::string&) { s.set("/r/tavo-server", {200, "#!/bin/sh\nexit 1\n"}); },
         "the downloaded tavo-server is not the one the release lists", 3},
        {"a program of 128 MiB and one byte, its size unannounced",
         {},
         [](HttpsStub& s, const std::string&) { s.set("/r/tavo-server", {200, "", {}, true, kProgramLimit + 1}); },
         "tavo-server: more than 134217728 bytes", 3},
        {"an update.json over 4096 bytes as it arrives",
         {},
         [](HttpsStub& s, const std::string&) { s.set("/r/update.json", {200, std::string(4097, ' '), {}, true}); },
         "more than 4096 bytes", 1},
        {"an update.sig over 4096 bytes",
         {},
         [](HttpsStub& s, const std::string&) { s.set("/r/update.sig", {200, std::string(4097, '0')}); },
         "update.sig: more than 4096 bytes", 2},
        {"update.json missing", {}, [](HttpsStub& s, const std::string&) { s.set("/r/update.json", {404, ""}); },
         "update.json: HTTP 404", 1},
        {"update.sig refused", {}, [](HttpsStub& s, const std::string&) { s.set("/r/update.sig", {403, ""}); },
         "update.sig: HTTP 403", 2},
        {"the program gone", {}, [](HttpsStub& s, const std::string&) { s.set("/r/tavo-server", {410, ""}); },
         "tavo-server: HTTP 410", 3},
        {"a manifest that is not one",
         {},
         [](HttpsStub& s, const std::string&) { s.set("/r/update.json", {200, R"({"build":"193","sha256":""})"}); },
         "update manifest: `build` is not an unsigned 32-bit number", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the routes and the recorded requests of the case before; otherwise the request
        // count would include them.
        stub.clear();
        std::string manifest = serve("/r", c.release);
        // Must come after serve, whose answers it overrides.
        if (c.change) c.change(stub, manifest);
        auto result = get(base());
        EXPECT_EQ(error_of(result), c.result);
        EXPECT_EQ(stub.requests().size(), c.requests);
        if (const auto* got = std::get_if<ReleaseDownload>(&result)) {
            EXPECT_EQ(got->program, c.release.program);
            // The hash is reported in lower case even when the manifest lists it in capitals.
            EXPECT_EQ(got->sha256, hash);
            EXPECT_EQ(got->build, 193u);
            // The proof keeps the manifest byte for byte as served, because its signature would
            // not match a rewritten copy.
            EXPECT_EQ(got->proof.manifest, manifest);
            // Verification reads the program from a file, so it is written out first. The stored
            // proof must then pass by itself and name build 193.
            write_text(dir.path() / "program", got->program);
            EXPECT_EQ(*verify_manifest(got->proof, identity::public_hex(key), 192, kName, dir.path() / "program"), 193u);
        }
    }
}

TEST_F(Download, NoKeyAcceptsNothing) {
    serve("/r", {});
    // Calls download directly because get() passes the fixture's key. The release itself is
    // properly signed, so only the missing key can be the reason for the refusal.
    auto result = download(settings, base(), "", 192, kName);
    EXPECT_EQ(error_of(result), "the update is not signed with the release key");
}

TEST_F(Download, AskForUpdateJsonWithoutCacheAndTheOtherFilesFromTheSameBase) {
    serve("/r", {});
    // The base goes through release_base first, which cuts "/r///" to "/r"; the targets below
    // would otherwise contain the extra slashes.
    ASSERT_EQ(error_of(get(*release_base(base("/r///"), ""))), "downloaded");
    auto asked = stub.requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].target, "/r/update.json");  // another base than the built-in one: no query
    EXPECT_NE(std::find(asked[0].headers.begin(), asked[0].headers.end(), "Cache-Control: no-cache"),
              asked[0].headers.end());
    EXPECT_EQ(asked[1].target, "/r/update.sig");
    EXPECT_EQ(asked[2].target, "/r/tavo-server");
    // Only the manifest is asked for with the no-cache header; the signature request goes without
    // it.
    EXPECT_EQ(std::find(asked[1].headers.begin(), asked[1].headers.end(), "Cache-Control: no-cache"),
              asked[1].headers.end());
}

TEST_F(Download, TheDefaultBaseAsksForANewUpdateJsonEvery20Seconds) {
    // 50,000,000 slots of 20 s.
    test_support::TestClock clock{test_support::TestClock::kStart,
                                  Clock::wall_time(std::chrono::seconds(1'000'000'000))};
    settings.clock = &clock;
    // Build 192 is the current one, so each call ends at the manifest and the last recorded
    // request is the one for update.json.
    serve(std::string(kLatestPath), {192});
    std::vector<std::string> targets;
    // These are steps, not times: the calls come at 0, 19, 20 and 40 seconds. The first two share
    // slot 50000000, the third is just at the start of 50000001, and the last is in 50000002.
    for (int seconds : {0, 19, 1, 20}) {
        clock.advance(std::chrono::seconds(seconds));
        ASSERT_EQ(error_of(get(settings.default_base)), "latest");
        targets.push_back(stub.requests().back().target);
    }
    const std::string path = std::string(kLatestPath) + "/update.json?release_check=";
    EXPECT_EQ(targets, (std::vector<std::string>{path + "50000000", path + "50000000", path + "50000001",
                                                  path + "50000002"}));
    // Five seconds before 1970 the slot is held at 0 instead of going negative or wrapping to a
    // huge number.
    test_support::TestClock before_1970{test_support::TestClock::kStart, Clock::wall_time(std::chrono::seconds(-5))};
    settings.clock = &before_1970;
    ASSERT_EQ(error_of(get(settings.default_base)), "latest");
    EXPECT_EQ(stub.requests().back().target, path + "0");
}

TEST_F(Download, RedirectsAreCountedAndFollowedByHand) {
    // Ten redirects are the most that are followed; the eleventh is the first to fail.
    for (int redirects : {10, 11}) {
        SCOPED_TRACE(redirects);
        stub.clear();
        // Puts all three files under /a. The loop then replaces only the manifest's answer with a
        // redirect and leaves the signature and the program there.
        std::string manifest = serve("/a", {});
        // /a/update.json, then /hop1 ... /hop{n-1}, then the manifest.
        for (int i = 0; i < redirects; ++i) {
            std::string from = i == 0 ? "/a/update.json" : "/hop" + std::to_string(i);
            std::string to = i + 1 == redirects ? "/r/update.json" : "/hop" + std::to_string(i + 1);
            // Alternates 302 and 301, so both kinds are followed within one chain.
            stub.set(from, {i % 2 ? 301 : 302, "", {"Location: " + to}});
        }
        // Only the manifest is served under /r, so fetching the signature or the program from
        // there would fail.
        stub.set("/r/update.json", {200, manifest});
        // Not the default base: the later files still come from /a.
        EXPECT_EQ(error_of(get(base("/a"))),
                  redirects == 10 ? "downloaded" : "update.json: Number of redirects hit maximum amount");
    }
}

TEST_F(Download, TheDefaultBasePinsTheReleaseItWasRedirectedTo) {
    const std::string release = "/owner/tavo/releases/download/";
    // Only the first redirect names a release that can be pinned. The others fall back to the
    // default base: a tag of two dots, a plus sign in the tag, a query, another host name, and a
    // tag of 81 characters.
    struct Case {
        std::string redirect;  // where latest/download/update.json goes
        std::string later;     // where update.sig and the program then come from
        std::string asked;     // the path the client asks for there; empty: the redirect's
    } cases[] = {
        {stub.origin() + release + "v1.2-rc_3/update.json", release + "v1.2-rc_3", ""},
        {stub.origin() + release + "../update.json", std::string(kLatestPath), "/owner/tavo/releases/update.json"},
        {stub.origin() + release + "v1+2/update.json", std::string(kLatestPath), ""},
        {stub.origin() + release + "v1/update.json?x=1", std::string(kLatestPath), ""},
        {stub.origin("localhost") + release + "v1/update.json", std::string(kLatestPath), ""},
        {stub.origin() + release + std::string(81, 'a') + "/update.json", std::string(kLatestPath), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirect);
        stub.clear();
        Release r;
        std::string manifest = manifest_of(r);
        stub.set(std::string(kLatestPath) + "/update.json", {302, "", {"Location: " + c.redirect}});
        // Every redirect target serves the manifest; only the later files tell which base was taken.
        stub.set(c.asked.empty() ? c.redirect.substr(c.redirect.find('/', 8)) : c.asked, {200, manifest});
        // Both bases serve a good signature and program, so a wrong choice would still download
        // and shows only in the requested paths.
        for (const std::string& path : {c.later, std::string(kLatestPath)}) {
            stub.set(path + "/update.sig", {200, identity::sign_hex(key, bytes_of(manifest))});
            stub.set(path + "/tavo-server", {200, r.program});
        }
        ASSERT_EQ(error_of(get(settings.default_base)), "downloaded");
        auto asked = stub.requests();
        // The redirect costs one extra request: the manifest's address, its target, the signature
        // and the program. The files whose base is checked are therefore at 2 and 3.
        ASSERT_EQ(asked.size(), 4u);
        EXPECT_EQ(asked[2].target, c.later + "/update.sig");
        EXPECT_EQ(asked[3].target, c.later + "/tavo-server");
    }
}

TEST(PinnedBase, TheFirstAddressThatNamesOneRelease) {
    const std::string base = "https://host.example/o/tavo/releases/latest/download";
    const std::string release = "https://host.example/o/tavo/releases/download/";
    // The addresses are in the order they were visited, and the first that fits wins, so v2 is
    // taken before v3. Scheme, user, host and port must match the base, the tag must be a single
    // path segment, and the file must be update.json. "a..b" is a valid tag though "." is not, and
    // a fragment after the file name is ignored.
    struct Case {
        std::vector<std::string> addresses;
        std::optional<std::string> pinned;
    } cases[] = {
        {{base + "/update.json?release_check=1"}, std::nullopt},
        {{base + "/update.json?release_check=1", release + "v2/update.json"}, release + "v2"},
        {{release + "v2/update.json", release + "v3/update.json"}, release + "v2"},
        {{release + "a..b/update.json"}, release + "a..b"},
        {{release + "./update.json"}, std::nullopt},
        {{release + "/update.json"}, std::nullopt},
        {{release + "v/2/update.json"}, std::nullopt},
        {{"http://host.example/o/tavo/releases/download/v2/update.json"}, std::nullopt},
        {{"https://user@host.example/o/tavo/releases/download/v2/update.json"}, std::nullopt},
        {{"https://host.example:444/o/tavo/releases/download/v2/update.json"}, std::nullopt},
        {{release + "v2/update.json#x"}, release + "v2"},
        {{release + "v2/other.json"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Needs at least one address in each case, since back() on an empty vector is undefined.
        SCOPED_TRACE(c.addresses.back());
        EXPECT_EQ(pinned_base(base, c.addresses), c.pinned);
    }
    EXPECT_EQ(pinned_base("", {release + "v2/update.json"}), std::nullopt);
}

TEST_F(Download, ARefusedBuildIsNotFetched) {
    serve("/r", {});
    // Called with the build from the manifest; the text it returns becomes the download's error
    // unchanged.
    settings.refuse = [](std::uint32_t build, std::string_view) -> std::optional<std::string> {
        return "build " + std::to_string(build) + " failed here";
    };
    EXPECT_EQ(error_of(get(base())), "build 193 failed here");
    // The manifest and the signature were fetched, but the program was not.
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(Download, ARequestThatFails) {
    // The text after the file name comes from the failed connection and may differ between
    // systems, so only the start is compared. rfind with position 0 matches at the beginning or
    // not at all.
    EXPECT_EQ(error_of(get("https://127.0.0.1:1/r")).rfind("update.json: ", 0), 0u);
    // Points at a file that was never written, so the stub's certificate cannot be verified
    // although the release it serves is a good one.
    settings.http.ca_file = (dir.path() / "none.pem").string();
    serve("/r", {});
    std::string refused = error_of(get(base()));
    EXPECT_EQ(refused.rfind("update.json: ", 0), 0u) << refused;  // the stub's authority is not trusted
}

}  // namespace
}  // namespace norv_net::update
