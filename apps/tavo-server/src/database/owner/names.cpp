/*
 * Tells databases and backups apart by file name, builds the backup names and finds the age of the
 * latest backup. Names are read in two steps: split_backup_name cuts out kind and number, and
 * parse_number reads the digits. is_published_backup then demands that the number written back
 * gives the same text, and daily_numbers relies on that test. last_backup_time is more lenient
 * about the number and takes the age from the file's modification time, not from its name.
 */
#include "database/owner/names.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "database/service/service.hpp"
#include "database/sqlite/files.hpp"

namespace tavo::db {

namespace fs = std::filesystem;

namespace {

// These must match the words in the three name builders below, or the files they name would not be
// recognized as backups.
constexpr std::string_view kKinds[] = {"day", "before", "manual"};

// Decimal digits that fit in 128 bits.
std::optional<FileNumber> parse_number(std::string_view digits) {
    // Refuses a name without a number, such as "day-.db".
    if (digits.empty()) return std::nullopt;
    constexpr FileNumber kMax = ~FileNumber{0};
    FileNumber n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap unnoticed. With a limit of
        // 255 and n = 25, digit 5 passes because (255 - 5) / 10 is 25, while digit 6 gives 24 and
        // is refused.
        if (n > (kMax - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// Both views point into the name that was split and are valid as long as it is.
struct BackupName {
    std::string_view kind;
    std::string_view number;
};

// "{kind}-{number}.db", the kind before the first "-".
std::optional<BackupName> split_backup_name(std::string_view name) {
    if (!name.ends_with(".db")) return std::nullopt;
    std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view kind = name.substr(0, dash);
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return std::nullopt;
    // For "before-12.db" the dash is at 6 and end is 9, so the number is the 2 characters from 7
    // on. It may be empty or not a number at all; parse_number decides that.
    std::size_t end = name.size() - 3;
    if (end < dash + 1) return std::nullopt;
    return BackupName{kind, name.substr(dash + 1, end - dash - 1)};
}

}  // namespace

bool is_database_file(std::string_view name) {
    if (!name.ends_with(".db")) return false;
    std::string_view stem = name.substr(0, name.size() - 3);
    // "group.main.db" is judged by "main", while "group.db" has no dot left in its stem and is
    // judged by "group".
    if (stem.size() >= 6 && stem.starts_with("group.")) stem.remove_prefix(6);
    return valid_name(stem);
}

// Ownership is computed from the full file name, ".db" included, so one name belongs to one index.
std::vector<std::string> worker_database_files(const std::vector<std::string>& names, std::size_t index) {
    std::vector<std::string> kept;
    for (const std::string& name : names)
        if (is_database_file(name) && worker_of(name) == index) kept.push_back(name);
    return kept;
}

// A nanosecond count has the 128-bit type, for which std::to_string has no overload, hence
// decimal.
std::string manual_name(FileNumber nanoseconds) { return "manual-" + decimal(nanoseconds) + ".db"; }
std::string before_name(FileNumber nanoseconds) { return "before-" + decimal(nanoseconds) + ".db"; }
std::string day_name(std::uint64_t day) { return "day-" + decimal(day) + ".db"; }

bool is_published_backup(std::string_view name) {
    auto split = split_backup_name(name);
    if (!split) return false;
    auto n = parse_number(split->number);
    if (!n) return false;
    // Day numbers are kept in 64 bits; this bound lets daily_numbers narrow them without loss.
    if (split->kind == "day" && *n > std::numeric_limits<std::uint64_t>::max()) return false;
    // "day-007.db" parses as 7, which is written back as "7", so it is refused. Each accepted
    // number thus has one spelling, and day_name leads back to the same file.
    return decimal(*n) == split->number;
}

std::vector<std::uint64_t> daily_numbers(const std::vector<std::string>& names, std::uint64_t today) {
    std::vector<std::uint64_t> days;
    for (const std::string& name : names) {
        auto split = split_backup_name(name);
        if (!split || split->kind != "day" || !is_published_backup(name)) continue;
        // The number is known to parse here, since is_published_backup has just parsed it.
        auto day = static_cast<std::uint64_t>(*parse_number(split->number));
        if (day <= today) days.push_back(day);
    }
    return days;
}

Result<std::optional<std::chrono::system_clock::time_point>> last_backup_time(const fs::path& base,
                                                                              std::string_view file) {
    using Time = std::optional<std::chrono::system_clock::time_point>;
    fs::path backups = base / "backups";
    fs::path folder = backups / std::string(file);
    for (const fs::path& path : {backups, folder})
        if (auto checked = check_reparse(path); !checked) return Err{std::move(checked).error()};
    struct stat st;
    // A database without a backup folder has no backup, which is not an error; other failures are.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return Time();
        return Err{storage_error(errno)};
    }
    auto names = folder_entry_names(folder);
    if (!names) return Err{std::move(names).error()};
    Time newest;
    for (const std::string& name : *names) {
        auto split = split_backup_name(name);
        if (!split) continue;
        std::string_view number = split->number;
        // Any number names a backup here, written back or not.
        if (number.starts_with('+')) number.remove_prefix(1);
        if (!parse_number(number)) continue;
        fs::path path = folder / name;
        // A backup that vanishes between the listing and this call fails the whole lookup.
        if (::lstat(path.c_str(), &st) != 0) return Err{storage_error(errno)};
        // Folders and links do not count as backups, whatever their names.
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // Compares modification times across all three kinds, so a preimage made by a restore can
        // be the newest backup.
        if (!newest || written > *newest) newest = written;
    }
    return newest;
}

std::string last_backup_text(std::optional<std::chrono::system_clock::time_point> time,
                             std::chrono::system_clock::time_point now) {
    if (!time) return "never";
    // Whole seconds, the fraction cut off: 90.7 seconds gives 90. A file dated 5 seconds ahead
    // gives -5, which is raised to 0.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *time).count();
    return std::to_string(std::max<std::int64_t>(seconds, 0)) + " seconds ago";
}

}  // namespace tavo::db
