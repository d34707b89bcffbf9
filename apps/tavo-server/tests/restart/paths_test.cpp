/*
 * Checks how the file names around the server program are formed and where updates are kept. One
 * set of names lies beside the program, the other in an update folder, and update_dir picks
 * between them from TAVO_UPDATE_DIR and then the start record.
 */
#include "restart/paths.hpp"

#include <gtest/gtest.h>

#include "restart/fakes.hpp"
#include "restart/start_record.hpp"

namespace tavo::restart {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// The tag goes before an extension, while the unproven marker drops the extension. "/a/" has no
// file name, so tavo-server is used in its place.
TEST(RestartPaths, SiblingsAndTheUnprovenMarker) {
    struct Case {
        fs::path path;
        std::string tag;
        fs::path sibling;
        fs::path unproven;
    } cases[] = {
        {"/a/tavo-server.exe", "previous", "/a/tavo-server.previous.exe", "/a/tavo-server.unproven"},
        {"/a/tavo-server", "new1", "/a/tavo-server.new1", "/a/tavo-server.unproven"},
        {"build", "new", "build.new", "build.unproven"},
        {"/a/", "new", "/a/tavo-server.new", "/a/tavo-server.unproven"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(sibling(c.path, c.tag), c.sibling);
        EXPECT_EQ(unproven_path(c.path), c.unproven);
    }
}

TEST(RestartPaths, BesideTheProgramOrInTheUpdateFolder) {
    EXPECT_EQ(UpdatePaths::beside("/opt/t/tavo-server"),
              (UpdatePaths{"/opt/t/tavo-server", "/opt/t/tavo-server.new", "/opt/t/tavo-server.previous",
                           "/opt/t/tavo-server.failed", std::nullopt}));
    // The folder layout has a build file for the signed proof; beside the program that field stays
    // empty.
    EXPECT_EQ(UpdatePaths::in_folder("/u"), (UpdatePaths{"/u/tavo-server", "/u/tavo-server.new",
                                                         "/u/tavo-server.previous", "/u/failed", "/u/build"}));

    replace_start_record({"/opt/t/tavo-server", {}});
    {
        ScopedEnv folder("TAVO_UPDATE_DIR", "/u");
        EXPECT_EQ(update_dir()->program, "/u/tavo-server");
    }
    {
        // An empty variable counts as unset, so the recorded program path decides.
        ScopedEnv empty("TAVO_UPDATE_DIR", "");
        EXPECT_EQ(update_dir()->program, "/opt/t/tavo-server");
    }
    ScopedEnv unset("TAVO_UPDATE_DIR", std::nullopt);
    // With neither a folder nor a recorded path there is nothing to build the names from, and an
    // error comes back.
    replace_start_record({std::nullopt, {}});
    EXPECT_EQ(update_dir().error(), "where this program is isn't known");
}

}  // namespace
}  // namespace tavo::restart
