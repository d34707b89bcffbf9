#pragma once

// The record lists that bans, invitations and refused attempts share: numbered
// rows of keys, kept in a JSON file the server rewrites whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace norv_net::server {


// One row of a record list: a ban, an invitation or a refused attempt.
struct Row {
    std::uint32_t number = 0;
    std::string key;  // 64 lower-case hex digits
    std::string name;
    std::string by;
    std::uint64_t unix = 0;
    std::string reason;

    bool operator==(const Row&) const = default;
};

// The document of a record file.
struct Records {
    std::uint32_t last = 0;  // the last number handed out
    std::vector<Row> rows;   // in the order added

    bool operator==(const Records&) const = default;
};

// The bytes last read from or written to a record file, shared by the live
// list and the copy taken for a save; its lock keeps two saves apart.
struct KnownBytes {
    std::mutex lock;
    std::optional<Bytes> bytes;
    std::uint64_t written = 0;  // the change count of the newest copy written
};

// A record list as the server holds it.
struct RecordsFile {
    Records records;
    std::optional<std::filesystem::path> path;  // none: never saved
    std::shared_ptr<KnownBytes> known = std::make_shared<KnownBytes>();
    bool unreadable = false;  // the file existed but failed to read or a check
    bool unsaved = false;     // changed since the last save
    std::uint64_t changes = 0;  // counts every change, so a save knows which copy is newer
};

namespace record_list {

// Keys are compared in one form, ASCII lower case (text::lower_ascii); this is
// the text as 64 lower-case hex digits, when it is 64 hex digits of either case.
std::optional<std::string> lower_key(std::string_view text);

// Never fails: an unreadable file gives an empty list marked unreadable, with no path.
RecordsFile load(const std::filesystem::path& path);
// The new row's number; nothing when the key is not a key or already listed,
// the reason is blank or not clean, or the numbers ran out. `unix` is the
// row's time in seconds since 1970.
std::optional<std::uint32_t> add(RecordsFile& list, std::string_view key, std::string_view name, std::string_view by,
                                 std::string_view reason, std::uint64_t unix);
bool remove(RecordsFile& list, std::uint32_t number);
// Writes the list unless it has no path, was unreadable, or the file changed
// since. Saves of copies of one list go one at a time, and a copy older than
// one already written is not written (the newer holds its changes).
Result<void> save(const RecordsFile& list);

// The UTC calendar date of a row's time, as "2025-01-31".
std::string date_of(std::uint64_t unix);

}  // namespace record_list

}  // namespace norv_net::server
