/*
 * Runs json_string_length and put_json_string over plain, escaped, control, UTF-8 and NUL-holding
 * texts and expects the same length and bytes as JsonWriter gives.
 */
#include <gtest/gtest.h>

#include "proto/json_write.hpp"

namespace norv_net::proto {
namespace {

TEST(JsonString, LengthAndBytesFollowTheWriter) {
    for (std::string text :
         {std::string(""), std::string("plain"), std::string("q\"b\\s/"), std::string("\b\t\n\f\r\x01\x1f\x7f"),
          std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"), std::string("nul\0in", 6)}) {
        SCOPED_TRACE(text);
        JsonWriter w;
        w.string(text);
        std::string written = std::move(w).take();
        EXPECT_EQ(json_string_length(text), written.size());
        // The buffer has exactly the written size, as put_json_string gets a bare pointer and no
        // limit.
        std::string put(written.size(), '?');
        EXPECT_EQ(put_json_string(text, put.data()), written.size());
        EXPECT_EQ(put, written);
    }
}

}  // namespace
}  // namespace norv_net::proto
