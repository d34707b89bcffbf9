/*
 * Checks the JSON text of the two record types from both sides: what is written must match to the
 * byte and read back as an equal value, and damaged text must be refused. Between them the tests
 * fix the layout, the required fields and the range of the build number.
 */
#include <gtest/gtest.h>

#include "bundled/records.hpp"

namespace tavo::bundled {
namespace {

TEST(Records, WrittenIndentedInTheirKeyOrderAndReadBack) {
    // Given out of order on purpose: README.md must come first in the text, as capitals sort
    // before small letters.
    Record record{192, {{"voice/a", "h2"}, {"README.md", "h1"}}};
    const std::string text = record_text(record);
    EXPECT_EQ(text, "{\n  \"build\": 192,\n  \"files\": {\n    \"README.md\": \"h1\",\n    \"voice/a\": \"h2\"\n  }\n}\n");
    auto read = read_record(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, record);
    EXPECT_EQ(record_text(Record{7, {}}), "{\n  \"build\": 7,\n  \"files\": {}\n}\n");

    About about{191, 192, {"a/x"}, {"b/y", "b/z"}, true, {{"b/y", "h"}}};
    // The fields keep a fixed order that isn't alphabetical, unlike the file names above.
    EXPECT_EQ(about_text(about), "{\n  \"from\": 191,\n  \"to\": 192,\n  \"replaced\": [\n    \"a/x\"\n  ],\n"
                                 "  \"added\": [\n    \"b/y\",\n    \"b/z\"\n  ],\n  \"had_record\": true,\n"
                                 "  \"wrote\": {\n    \"b/y\": \"h\"\n  }\n}\n");
    auto back = read_about(about_text(about));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, about);
    // Empty lists have to be written out too, because the reader refuses a text that lacks them.
    auto empty = read_about(about_text(About{}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, About{});
}

TEST(Records, WhatIsNotOneIsRefused) {
    // 4294967296 is one more than 32 bits hold, while 4294967295 is accepted below, along with an
    // unknown extra key.
    for (std::string_view text : {
             "", "[]", "{\"files\": {}}", "{\"build\": 1}", "{\"build\": -1, \"files\": {}}",
             "{\"build\": 4294967296, \"files\": {}}", "{\"build\": 1.5, \"files\": {}}",
             "{\"build\": 1, \"files\": {\"a\": 1}}", "{\"build\": 1, \"files\": []}",
         }) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(read_record(text));
    }
    EXPECT_TRUE(read_record("{\"build\": 4294967295, \"files\": {}, \"other\": 1}"));
    // Each text has a single fault, so a refusal can't come from another field.
    for (std::string_view text : {
             "{\"from\": 1, \"to\": 2, \"replaced\": [], \"added\": [], \"wrote\": {}}",
             "{\"from\": 1, \"to\": 2, \"replaced\": [1], \"added\": [], \"had_record\": true, \"wrote\": {}}",
             "{\"from\": 1, \"to\": 2, \"replaced\": [], \"added\": [], \"had_record\": 1, \"wrote\": {}}",
             "{\"from\": 1, \"replaced\": [], \"added\": [], \"had_record\": true, \"wrote\": {}}",
         }) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(read_about(text));
    }
}

}  // namespace
}  // namespace tavo::bundled
