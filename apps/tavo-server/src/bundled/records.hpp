#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// The two JSON files of the default resources: `.bundled.json` in the
// resources folder and `update.json` in a backup.
namespace tavo::bundled {

// What the default files were last set up as: the build, and per path the
// text hash of the version last written or found current.
struct Record {
    std::uint32_t build = 0;
    std::map<std::string, std::string> files;

    bool operator==(const Record&) const = default;
};

// One update, kept in its backup so that it can be undone.
struct About {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::vector<std::string> replaced;
    std::vector<std::string> added;
    bool had_record = false;
    std::map<std::string, std::string> wrote;

    bool operator==(const About&) const = default;
};

norv_net::Result<Record> read_record(std::string_view text);
norv_net::Result<About> read_about(std::string_view text);
// Two-space indented, keys in their order above, paths sorted.
std::string record_text(const Record& record);
std::string about_text(const About& about);

}  // namespace tavo::bundled
