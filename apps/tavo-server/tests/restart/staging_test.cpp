/*
 * Covers the way from a published release to a staged program file, and the JSON form in which a
 * build's proof is kept. An HTTPS stub on the loopback serves a manifest, its signature and a
 * shell script as the program. check_update fetches them, checks the signature against the release
 * key, tries the script and returns either a staged build or the reason for none. Staged files
 * stay on disk until discard, so tests can look at them and at what a refused update leaves
 * behind.
 */
#include "restart/staging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "https_stub.hpp"
#include "restart/fakes.hpp"
#include "restart/start_record.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TestKey;

// The manifest is kept as its byte values, so the signed bytes come back exactly: { is 123, a
// quote is 34 and the final line break is 10. The signature stays a string with its quote escaped.
TEST(ProofJson, TheBuildFileForm) {
    norv_net::update::ServerProof proof{"{\"a\":1}\n", "ab\"c"};
    EXPECT_EQ(proof_json(proof), R"({"manifest":[123,34,97,34,58,49,125,10],"signature":"ab\"c"})");
    EXPECT_EQ(*read_proof(proof_json(proof)), proof);
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        {R"({"manifest":[1],"manifest":[1],"signature":""})", "duplicate field `manifest`"},
        {R"({"manifest":[1],"signature":"","signature":""})", "duplicate field `signature`"},
        {R"({"signature":""})", "missing field `manifest`"},
        {R"({"manifest":[]})", "missing field `signature`"},
        {R"({"manifest":[256],"signature":""})", "`manifest` is not an array of bytes"},
        {R"({"manifest":[-1],"signature":""})", "`manifest` is not an array of bytes"},
        {R"({"manifest":"x","signature":""})", "`manifest` is not an array of bytes"},
        {R"({"manifest":[],"signature":1})", "`signature` is not a string"},
    };
    // 256 and -1 lie just outside what a byte can hold, and a repeated field is refused even when
    // both values agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_proof(c.json).error(), c.error);
    }
    // A second value after the object is refused, while white space around it and unknown fields
    // are allowed.
    EXPECT_FALSE(read_proof(R"({"manifest":[],"signature":""} {})"));
    EXPECT_TRUE(read_proof(" {\"manifest\":[],\"signature\":\"\",\"more\":1}\n"));
}

// A release on the loopback stub; the running program a script in a folder.
class CheckUpdate : public ::testing::Test {
protected:
    CheckUpdate() : stub(dir.path()) {
        fs::create_directory(dir.path() / "bin");
        replace_start_record({program, {}});
        // The whole source is assigned before the certificate file is set, because this assignment
        // also resets the download settings. The stub's own certificate file has to be named for
        // the client to accept its connection.
        source = {stub.origin() + "/r", key.hex, {}};
        source.download.http.ca_file = stub.ca_file().string();
    }

    // Signs exactly the bytes that are served, shell line included. The default 193 is one above
    // the 192 that the tests give as the running build.
    void release(const std::string& body, std::uint32_t build = 193) {
        std::string script = "#!/bin/sh\n" + body;
        auto proof = key.proof(script, build);
        stub.set("/r/update.json", {200, proof.manifest});
        stub.set("/r/update.sig", {200, proof.signature});
        stub.set("/r/tavo-server", {200, script});
    }

    TempDir dir;
    fs::path program = dir.path() / "bin" / "tavo-server";
    norv_net::test_support::HttpsStub stub;
    TestKey key;
    ReleaseSource source;
    ScopedEnv no_folder{"TAVO_UPDATE_DIR", std::nullopt};
};

// The number of a staged file's name, "tavo-server.new{N}".
int number_of(const fs::path& staged) {
    std::smatch m;
    std::string name = staged.filename().string();
    // The whole name has to match, so the running program, its .failed copy and a name with
    // anything after the digits give -1.
    if (!std::regex_match(name, m, std::regex("tavo-server\\.new([0-9]+)"))) return -1;
    return std::stoi(m[1]);
}

TEST_F(CheckUpdate, StagesANewerBuildUnderTheNextNumber) {
    release("exit 0\n");
    UpdateOutcome first = check_update(192, source);
    ASSERT_TRUE(first.build) << first.reason;
    EXPECT_EQ(first.build->build, 193u);
    EXPECT_EQ(first.build->paths.staged.parent_path(), program.parent_path());
    EXPECT_EQ(read_text(first.build->paths.staged), "#!/bin/sh\nexit 0\n");
    // The owner must be able to run the staged file, since it is started for the probe and later
    // as the server.
    EXPECT_EQ(fs::status(first.build->paths.staged).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(first.build->paths.program, program);
    UpdateOutcome second = check_update(192, source);
    ASSERT_TRUE(second.build) << second.reason;
    // The first staged file is still there, so the second check has to take a new name instead of
    // writing over it.
    EXPECT_EQ(number_of(second.build->paths.staged), number_of(first.build->paths.staged) + 1);
    EXPECT_GE(number_of(first.build->paths.staged), 1);
    first.build->discard();
    EXPECT_FALSE(fs::exists(first.build->paths.staged));
}

TEST_F(CheckUpdate, ReasonsForNoBuild) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string reason;
    } cases[] = {
        {"updates off", [&] { source.base.reset(); }, "updates are off (TAVO_SERVER_UPDATE=off)"},
        {"the latest", [&] { release("exit 0\n", 192); }, "build 192 is the latest"},
        {"a build that won't run", [&] { release("exit 3\n"); },
         "no update: build 193 won't run here: it ended with exit code: 3"},
        {"not signed with our key", [&] {
             release("exit 0\n");
             // The release was signed with the fixture's key, so expecting a freshly made one
             // makes the signature fail while the download itself works.
             source.key = TestKey().hex;
         },
         "no update: the update is not signed with the release key"},
        {"the program unknown", [&] { replace_start_record({std::nullopt, {}}); }, "where this program is isn't known"},
        {"the failed build beside the program", [&] {
             release("exit 0\n");
             // These are the same bytes that release serves for "exit 0", so the new build is
             // recognised as the program that failed, although this file holds no build number.
             write_text(dir.path() / "bin" / "tavo-server.failed", "#!/bin/sh\nexit 0\n");
         },
         "no update: build 193 didn't start here before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases change the source, the start record and the stub, so each is put back before
        // arrange runs. The download settings are carried over because they hold the certificate
        // file.
        source = {stub.origin() + "/r", key.hex, source.download};
        replace_start_record({program, {}});
        stub.clear();
        c.arrange();
        UpdateOutcome outcome = check_update(192, source);
        EXPECT_FALSE(outcome.build);
        EXPECT_EQ(outcome.reason, c.reason);
        // Nothing staged is left behind.
        for (const auto& entry : fs::directory_iterator(dir.path() / "bin"))
            EXPECT_EQ(number_of(entry.path()), -1) << entry.path();
        // Left in place, this file would make a later case with the same script fail for the wrong
        // reason. Removing a file that isn't there does nothing.
        fs::remove(dir.path() / "bin" / "tavo-server.failed");
    }
}

// With an update folder set, the build is staged there and not beside the program. The "failed"
// file holds a build number: 193 keeps the offered 193 out, while 194 doesn't, so the comparison
// is for the same number and not for older ones.
TEST_F(CheckUpdate, InTheUpdateFolderTheFailedMarkerKeepsItsBuildOut) {
    const fs::path folder = dir.path() / "updates" / "deep";
    ScopedEnv in_folder("TAVO_UPDATE_DIR", folder.string());
    release("exit 0\n");
    UpdateOutcome staged = check_update(192, source);
    ASSERT_TRUE(staged.build) << staged.reason;
    EXPECT_EQ(staged.build->paths.staged.parent_path(), folder);  // made with its parents
    EXPECT_EQ(staged.build->paths.build, folder / "build");
    staged.build->discard();

    write_text(folder / "failed", "193\n");
    EXPECT_EQ(check_update(192, source).reason, "no update: build 193 didn't start here before");
    write_text(folder / "failed", "194\n");
    UpdateOutcome other = check_update(192, source);
    EXPECT_TRUE(other.build) << other.reason;
}

}  // namespace
}  // namespace tavo::restart
