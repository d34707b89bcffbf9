#include "bundled/table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "bundled/text_hash.hpp"

namespace tavo::bundled {
namespace {

// The build made the table and its hashes; the program hashes the same way.
TEST(EmbeddedTable, EveryFileIsKnownByItsOwnTextHash) {
    std::set<std::string_view> paths;
    for (const BundledFile& file : default_files()) {
        SCOPED_TRACE(std::string(file.path));
        EXPECT_TRUE(paths.insert(file.path).second);
        EXPECT_TRUE(known_hash(known_hashes(), file.path, text_hash(file.content)));
    }
    std::size_t lines = 0;
    for (char c : known_hashes())
        lines += c == '\n';
    EXPECT_EQ(lines, default_files().size());
}

}  // namespace
}  // namespace tavo::bundled
