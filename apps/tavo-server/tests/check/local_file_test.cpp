/*
 * Builds a small tree of files, links and a pipe in a fresh current folder, then reads paths from
 * it with read_local_file. Each row expects either the file's text or one ReadFault: not_found for
 * what isn't there, invalid_input for a path or kind of file that is refused, invalid_data for
 * contents that are too long or not UTF-8. The tree must be complete before the loop, since the
 * refused files are there on purpose.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "check/local_file.hpp"
#include "in_folder.hpp"

namespace tavo::check {
namespace {

namespace fs = std::filesystem;

TEST(LocalFile, PathRulesLinksAndLimits) {
    InFolder here;
    fs::create_directories("sub/deeper");
    write_text("sub/deeper/a.toml", "x = 1\n");
    write_text("plain.toml", "x = 1\n");
    write_text("full.txt", std::string(kLocalFileLimit, 'a'));
    // One byte past the limit is refused outright, not cut to the limit.
    write_text("over.txt", std::string(kLocalFileLimit + 1, 'a'));
    // In UTF-8 the byte e9 must be followed by two continuation bytes, so a line end after it is
    // invalid.
    write_text("latin1.txt", "caf\xe9\n");
    // Really there, so its refusal is due to the name. COM9 and sub/Lpt1.txt are not there and are
    // refused all the same.
    write_text("con.toml", "x = 1\n");
    // The target can be read by its own name, so a fault here comes from the link.
    fs::create_symlink("plain.toml", "link.toml");
    // Tests a link in the middle of a path, not just at its end.
    fs::create_directory_symlink("sub", "sublink");
    // Expected as invalid_input, not not_found: the link itself is judged, not the missing target.
    fs::create_symlink("nowhere", "dangling.toml");
    // Nothing writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo("pipe.toml", 0600), 0);
    const std::string absolute = (here.path() / "plain.toml").string();

    struct Case {
        // Single dots and doubled slashes are passed over, but ".." is refused even where the path
        // would stay inside the folder.
        std::string path;
        std::optional<ReadFault> fault;  // none: read
        // Compared only when the read succeeds, so the fault rows leave it empty.
        std::string text;
    } cases[] = {
        {"plain.toml", {}, "x = 1\n"},
        {"./sub/./deeper/a.toml", {}, "x = 1\n"},
        {"sub//deeper/a.toml", {}, "x = 1\n"},
        {"full.txt", {}, std::string(kLocalFileLimit, 'a')},
        {"over.txt", ReadFault::invalid_data, ""},
        {"latin1.txt", ReadFault::invalid_data, ""},
        {"missing.toml", ReadFault::not_found, ""},
        {"nosuch/a.toml", ReadFault::not_found, ""},
        {"nosuch/con.toml", ReadFault::not_found, ""},  // the walk stops at the first fault
        {"", ReadFault::not_found, ""},
        {absolute, ReadFault::invalid_input, ""},
        {"sub/../plain.toml", ReadFault::invalid_input, ""},
        {"c:plain.toml", ReadFault::invalid_input, ""},
        {"con.toml", ReadFault::invalid_input, ""},
        {"sub/Lpt1.txt", ReadFault::invalid_input, ""},
        {"COM9", ReadFault::invalid_input, ""},
        {"conout$.x", ReadFault::invalid_input, ""},
        {"lpt10.txt", ReadFault::not_found, ""},  // only four letters make a device name
        {"console.toml", ReadFault::not_found, ""},
        {"link.toml", ReadFault::invalid_input, ""},
        {"dangling.toml", ReadFault::invalid_input, ""},
        {"sublink/deeper/a.toml", ReadFault::invalid_input, ""},
        {"sub", ReadFault::invalid_input, ""},
        {"plain.toml/x", ReadFault::invalid_input, ""},
        {"pipe.toml", ReadFault::invalid_input, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = read_local_file(c.path);
        if (c.fault) {
            // Stops the test here, because error() may not be called on a result that holds a
            // value.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.fault);
        } else {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, c.text);
        }
    }
}

}  // namespace
}  // namespace tavo::check
