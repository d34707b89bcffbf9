/*
 * Decides which program a container start should run: the image's own or a newer one downloaded
 * into the update folder. Each test fills a folder with a program, a signed build file and perhaps
 * a failed marker, then compares the chosen path and the message. The downloaded program is chosen
 * when its proof, hash, build number, marker and trial run all pass; otherwise the image's program
 * is. The last test runs the real binary's subcommand, where the path goes to standard output and
 * the reason to standard error.
 */
#include "restart/pick_binary.hpp"

#include <gtest/gtest.h>

#include "restart/fakes.hpp"
#include "restart/paths.hpp"
#include "restart/staging.hpp"
#include "restart/start_record.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TestKey;
using testing::write_program;

// The cases follow the checks one by one, each failing a single one, with good builds between them
// to show the limit. An empty folder is the normal state before a first download, so it gives no
// message.
TEST(PickBinary, FolderStatesAsATable) {
    TestKey key;
    // Leaves a file named after itself with ".probed" added when it is run, which shows later
    // whether the probe took place.
    const std::string good = "touch \"$0.probed\"\nexit 0\n";
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> arrange;
        bool downloaded;  // the folder's program is chosen
        std::string message;
    } cases[] = {
        {"an empty folder", [](const fs::path&) {}, false, ""},
        {"no build file", [&](const fs::path& d) { write_program(d / "tavo-server", good); }, false,
         "no signed server manifest: running the image's build 192"},
        {"a build file that is no proof",
         [&](const fs::path& d) {
             write_program(d / "tavo-server", good);
             write_text(d / "build", "{}");
         },
         false, "no signed server manifest: running the image's build 192"},
        {"a build file of 65,537 bytes",
         [&](const fs::path& d) {
             write_program(d / "tavo-server", good);
             std::string json = proof_json(key.proof(read_text(d / "tavo-server")));
             // Pads the valid proof with spaces to one byte over the limit. Spaces after JSON
             // don't change its meaning, so the size alone makes this file fail.
             write_text(d / "build", json + std::string(65537 - json.size(), ' '));
         },
         false, "no signed server manifest: running the image's build 192"},
        {"a build file of 65,536 bytes",
         [&](const fs::path& d) {
             write_program(d / "tavo-server", good);
             std::string json = proof_json(key.proof(read_text(d / "tavo-server")));
             // The same proof at exactly 65,536 bytes is still read, so the limit is inclusive.
             write_text(d / "build", json + std::string(65536 - json.size(), ' '));
         },
         true, "running the downloaded build 193"},
        {"the program one byte off",
         [&](const fs::path& d) {
             // The proof is made for the program without the extra space, so its text needs the
             // "#!/bin/sh" line that write_program adds. The program itself would still run; the
             // hash is what stops it.
             write_text(d / "build", proof_json(key.proof("#!/bin/sh\n" + good)));
             write_program(d / "tavo-server", good + " ");
         },
         false, "tavo-server does not match its signed hash: running the image's build 192"},
        {"build 192",
         [&](const fs::path& d) {
             write_program(d / "tavo-server", good);
             // Validly signed, but 192 is the build already running, and an equal number is not
             // newer.
             write_text(d / "build", proof_json(key.proof(read_text(d / "tavo-server"), 192)));
         },
         false, "not a newer signed build: running the image's build 192"},
        {"a failed marker with a good probe",
         [&](const fs::path& d) {
             write_program(d / "tavo-server", good);
             write_text(d / "build", proof_json(key.proof(read_text(d / "tavo-server"))));
             // The marker names the same build as the proof, so this build is refused although it
             // would run.
             write_text(d / "failed", "193\n");
         },
         false, "the downloaded build 193 failed to start: running the image's build 192"},
        {"a program that doesn't run",
         [&](const fs::path& d) {
             write_program(d / "tavo-server", "exit 3\n");
             write_text(d / "build", proof_json(key.proof(read_text(d / "tavo-server"))));
         },
         false, "the downloaded build 193 doesn't run (it ended with exit code: 3): running the image's build 192"},
        {"a good build",
         [&](const fs::path& d) {
             write_program(d / "tavo-server", good);
             write_text(d / "build", proof_json(key.proof(read_text(d / "tavo-server"))));
         },
         true, "running the downloaded build 193"},
    };
    const fs::path image = "/usr/bin/tavo-server";
    // The recorded path is what "the image's program" means to choose_binary, and no file has to
    // exist there for this test.
    replace_start_record({image, {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.arrange(dir.path());
        Pick pick = choose_binary(dir.path().string(), key.hex);
        EXPECT_EQ(pick.program, c.downloaded ? dir.path() / "tavo-server" : image);
        EXPECT_EQ(pick.message.value_or(""), c.message);
        // Passing over a marked build is not enough: it must not be started at all, or its
        // ".probed" file would be here.
        if (c.name == "a failed marker with a good probe") {
            EXPECT_FALSE(fs::exists(dir.path() / "tavo-server.probed")) << "the probe is not run";
        }
    }
}

// The folder holds a good signed build throughout, so choosing the image shows that an unset or
// empty variable keeps the folder from being looked at. Without a recorded path the image is the
// bare name tavo-server.
TEST(PickBinary, TheFolderFromTheVariableAndTheImageWithoutARecord) {
    TempDir dir;
    TestKey key;
    write_program(dir.path() / "tavo-server", "exit 0\n");
    write_text(dir.path() / "build", proof_json(key.proof(read_text(dir.path() / "tavo-server"))));
    replace_start_record({std::nullopt, {}});
    {
        ScopedEnv unset("TAVO_UPDATE_DIR", std::nullopt);
        EXPECT_EQ(choose_binary(std::nullopt, key.hex), (Pick{"tavo-server", std::nullopt}));
    }
    {
        ScopedEnv empty("TAVO_UPDATE_DIR", "");
        EXPECT_EQ(choose_binary(std::nullopt, key.hex), (Pick{"tavo-server", std::nullopt}));
    }
    ScopedEnv folder("TAVO_UPDATE_DIR", dir.path().string());
    EXPECT_EQ(choose_binary(std::nullopt, key.hex),
              (Pick{dir.path() / "tavo-server", "running the downloaded build 193"}));
}

// The binary checks against its own release key, not the test's key, so a proof that is otherwise
// in order is refused. A script can take the path from standard output without the message mixed
// in.
TEST(PickBinary, TheSubcommandPrintsTheImageWhenThisBuildTrustsNoRelease) {
    TempDir dir;
    TestKey key;
    write_program(dir.path() / "tavo-server", "exit 0\n");
    write_text(dir.path() / "build", proof_json(key.proof(read_text(dir.path() / "tavo-server"))));
    Ran ran = run_program({"pick-binary", dir.path().string()}, dir.path());
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, fs::canonical(TAVO_SERVER_BINARY).string() + "\n");
    EXPECT_EQ(ran.err, "the update is not signed with the release key: running the image's build 192\n");
    // An empty folder says nothing on standard error.
    TempDir empty;
    ran = run_program({"pick-binary", empty.path().string()}, empty.path());
    EXPECT_EQ(ran.err, "");
    // With no folder argument and an empty variable the subcommand still prints the image's path.
    ran = run_program({"pick-binary"}, empty.path(), {"TAVO_UPDATE_DIR="});
    EXPECT_EQ(ran.out, fs::canonical(TAVO_SERVER_BINARY).string() + "\n");
    EXPECT_EQ(ran.err, "");
}

}  // namespace
}  // namespace tavo::restart
