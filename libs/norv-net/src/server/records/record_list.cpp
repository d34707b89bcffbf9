/*
 * Reads, checks, edits and rewrites numbered lists of hex keys kept as JSON. load passes a file's
 * bytes through decode and rows_hold, and keeps the raw bytes beside the parsed rows when both
 * succeed. add and remove work in memory only: they set unsaved and raise changes. save encodes
 * the rows, compares changes with the shared written count under the lock, and hands the
 * remembered bytes to json_file::save along with the new ones.
 */
#include "server/records/record_list.hpp"

#include <cstdio>
#include <limits>
#include <set>

#include "base/json_file.hpp"
#include "proto/json_write.hpp"
#include "proto/read.hpp"
#include "proto/write_record.hpp"
#include "base/text.hpp"

// A record file holds only what the server writes: keys it does not know are refused.
namespace norv_net::proto {
template <>
struct Desc<server::Row> {
    static constexpr std::string_view name = "Row", what = "struct Row";
    static constexpr bool deny_unknown = true;
    static constexpr std::tuple fields{Field<&server::Row::number>{"number"}, Field<&server::Row::key>{"key"},
                                       Field<&server::Row::name>{"name"},     Field<&server::Row::by>{"by"},
                                       Field<&server::Row::unix>{"unix"},     Field<&server::Row::reason>{"reason"}};
};
template <>
struct Desc<server::Records> {
    static constexpr std::string_view name = "Records", what = "struct Records";
    static constexpr bool deny_unknown = true;
    static constexpr std::tuple fields{Field<&server::Records::last>{"last"}, Field<&server::Records::rows>{"rows"}};
};
}  // namespace norv_net::proto

namespace norv_net::server::record_list {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// A field passes when clean_text leaves it unchanged. The limits 32, 48 and 160 must match those
// in add, or a list saved here could be refused at its next load.
bool row_is_clean(const Row& row) {
    return row.name == text::clean_text(row.name, 32) && row.by == text::clean_text(row.by, 48) &&
           !is_blank(row.reason) && row.reason == text::clean_text(row.reason, 160);
}

// What every list read from a file, and kept by every operation, holds.
bool rows_hold(const Records& records) {
    std::uint32_t previous = 0;
    std::set<std::string_view> keys;
    for (const Row& row : records.rows) {
        // Starting from 0 refuses number 0, and the comparison refuses repeats and falling
        // numbers. Gaps are fine, as after a removal: with last at 7, rows 2, 5, 7 pass, while 5,
        // 2 or a row 8 do not.
        if (row.number <= previous || row.number > records.last) return false;
        // lower_key gives nothing for text that is not 64 hex digits, and nothing never equals the
        // key, so one comparison refuses malformed and upper-case keys alike.
        if (lower_key(row.key) != row.key || !keys.insert(row.key).second) return false;
        if (!row_is_clean(row)) return false;
        previous = row.number;
    }
    return true;
}

// Why a file was refused is not told: any fault counts as unreadable.
std::optional<Records> decode(ByteView bytes) {
    auto records = proto::read_record_text<Records>(text_of(bytes));
    if (!records) return std::nullopt;
    return std::move(*records);
}

Result<std::string> encode(const Records& records) {
    proto::JsonWriter w;
    proto::write_record(w, records);
    if (w.failed()) return Err{w.error()};
    return std::move(w).take();
}

}  // namespace

std::optional<std::string> lower_key(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::string key = text::lower_ascii(text);
    if (key.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return key;
}

RecordsFile load(const fs::path& path) {
    RecordsFile list;
    auto bytes = json_file::read(path);
    // A read that succeeds without bytes means there was no file. The path is kept, so a later
    // save can create it.
    if (bytes && !*bytes) {
        list.path = path;
        return list;
    }
    std::optional<Records> records;
    if (bytes) records = decode(**bytes);
    // Leaving the path unset makes save refuse, so a damaged file is not replaced by an empty
    // list.
    if (!records || !rows_hold(*records)) {
        list.unreadable = true;
        return list;
    }
    list.records = std::move(*records);
    list.path = path;
    list.known->bytes = std::move(**bytes);
    return list;
}

std::optional<std::uint32_t> add(RecordsFile& list, std::string_view key, std::string_view name, std::string_view by,
                                 std::string_view reason, std::uint64_t unix) {
    std::optional<std::string> lowered = lower_key(key);
    if (!lowered) return std::nullopt;
    for (const Row& row : list.records.rows) {
        if (row.key == *lowered) return std::nullopt;
    }
    // A reason is taken whole or not at all.
    if (is_blank(reason) || text::clean_text(reason, 160) != reason) return std::nullopt;
    // Tested before the increment, which would wrap to 0 and break the rising order that rows_hold
    // demands.
    if (list.records.last == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // Counting from last, not from the rows, keeps a removed number from being reused: after
    // adding 1, 2, 3 and removing 3, the next is 4.
    std::uint32_t number = ++list.records.last;
    list.records.rows.push_back(Row{number, std::move(*lowered), text::clean_text(name, 32), text::clean_text(by, 48),
                                    unix, std::string(reason)});
    list.unsaved = true;
    ++list.changes;
    return number;
}

bool remove(RecordsFile& list, std::uint32_t number) {
    auto& rows = list.records.rows;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (it->number == number) {
            rows.erase(it);
            list.unsaved = true;
            ++list.changes;
            return true;
        }
    }
    return false;
}

std::string date_of(std::uint64_t unix) {
    // Days to the proleptic Gregorian calendar in whole 400-year eras, so any
    // stored time, however far off, names its real date.
    std::uint64_t z = unix / 86400 + 719468;
    // Years are counted from 1 March, which puts a leap day at the year's end. For time 0, z is
    // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives 1970-01-01.
    std::uint64_t era = z / 146097;
    std::uint64_t doe = z - era * 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char out[40];
    std::snprintf(out, sizeof out, "%04llu-%02u-%02u", static_cast<unsigned long long>(year), month, day);
    return out;
}

Result<void> save(const RecordsFile& list) {
    if (!list.path || list.unreadable) return Err{std::string("the list was not read from its file")};
    auto bytes = encode(list.records);
    if (!bytes) return Err{std::move(bytes).error()};
    std::lock_guard hold(list.known->lock);
    // With copies at counts 4 and 5, if 5 is written first, 4 returns success without touching the
    // file. An equal count is written again.
    if (list.changes < list.known->written) return {};
    auto saved = json_file::save(*list.path, list.known->bytes, bytes_of(*bytes));
    if (saved) list.known->written = list.changes;
    return saved;
}

}  // namespace norv_net::server::record_list
