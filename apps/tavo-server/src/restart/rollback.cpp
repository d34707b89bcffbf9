/*
 * Follows a new build from its first start until it has proven itself, by a marker file next to
 * the program. The marker's first line names the previous program, and pending_previous adds
 * "started once" when a start begins. If the next start still finds that line, the last one never
 * reached started(), which deletes the marker, and check_previous undoes the build.
 */
#include "restart/rollback.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/files.hpp"
#include "log.hpp"
#include "restart/hand_over.hpp"
#include "restart/paths.hpp"
#include "restart/start_record.hpp"
#include "server/admin/admin.hpp"
#include "base/text.hpp"

namespace tavo::restart {

namespace fs = std::filesystem;
using norv_net::server::kOwnBuild;

namespace {

constexpr std::string_view kStartedOnce = "started once";
// A marker holds a path and a word: anything longer is not one.
constexpr std::size_t kMarkerLimit = 64 * 1024;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        // A carriage return is dropped only before a line feed: "a\r\nb\r" gives "a" and "b\r". A
        // line feed at the end adds no empty line.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        at = end + 1;
    }
    return lines;
}

std::optional<std::string> read_marker(const fs::path& program) {
    auto bytes = norv_net::files::read(unproven_path(program), kMarkerLimit, norv_net::files::Links::Refuse);
    if (!bytes) return std::nullopt;
    return std::string(norv_net::text_of(*bytes));
}

void write_text_file(const fs::path& path, std::string_view text) {
    (void)norv_net::files::replace(path, norv_net::bytes_of(text), norv_net::files::Mode::exactly(0644));
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Both paths are resolved first, so a link or a relative path to the same program matches. A path
// that can't be resolved matches nothing.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    fs::path ca = fs::canonical(a, ec_a), cb = fs::canonical(b, ec_b);
    return !ec_a && !ec_b && ca == cb;
}

}  // namespace

void pending_previous() {
    const auto& program = start_record().program;
    if (!program) return;
    auto marker = read_marker(*program);
    if (!marker) return;
    auto lines = lines_of(*marker);
    if (std::find(lines.begin(), lines.end(), kStartedOnce) != lines.end()) {
        main::print(stderr, "build " + std::to_string(kOwnBuild) + " ended before it had started, last time\n");
        // True comes back only for a build in the update folder. A rollback beside the program
        // leaves the process from within check_previous.
        if (check_previous()) end_process(75);
        // Nothing could be put back, so this start goes on, without a marker.
        remove_quietly(unproven_path(*program));
        return;
    }
    // The first line is kept because check_previous reads the previous program from it: "/opt/old"
    // becomes "/opt/old" followed by "started once".
    write_text_file(unproven_path(*program), (lines.empty() ? std::string() : lines[0]) + "\n" +
                                                 std::string(kStartedOnce) + "\n");
}

bool check_previous() {
    const auto& program = start_record().program;
    if (!program) return false;
    // Only a build that has not proven itself is undone.
    auto marker = read_marker(*program);
    if (!marker) return false;
    const fs::path unproven = unproven_path(*program);
    if (auto folder = update_folder()) {
        UpdatePaths paths = UpdatePaths::in_folder(*folder);
        // With an update folder set, the running program may still be the image's own, which this
        // branch must not mark as failed.
        if (same_file(*program, paths.program)) {
            // choose_binary only looks whether this file exists, while refuse_failed compares the
            // number in it. It is written before the marker goes, so an interruption between the
            // two doesn't lose track of the failure.
            write_text_file(paths.failed, std::to_string(kOwnBuild) + "\n");
            remove_quietly(unproven);
            main::print(stderr, "build " + std::to_string(kOwnBuild) +
                                    " didn't start: the next start uses the image's own program\n");
            return true;
        }
    }
    fs::path previous;
    // The variable takes precedence over the marker's first line, which is then not read at all.
    if (const char* named = std::getenv("TAVO_PREVIOUS")) {
        previous = named;
    } else {
        auto lines = lines_of(*marker);
        if (!norv_net::text::is_utf8(*marker) || lines.empty() || lines[0].empty()) return false;
        previous = lines[0];
    }
    std::error_code ec;
    if (!fs::is_regular_file(previous, ec)) return false;
    UpdatePaths paths = UpdatePaths::beside(*program);
    main::print(stderr,
                "build " + std::to_string(kOwnBuild) + " didn't start: going back to " + previous.string() + "\n");
    // The failed build is kept under its own name while the previous one
    // replaces it in one rename, so the program path is never empty.
    auto kept = keep_copy(*program, paths.failed);
    // Skipped when the copy failed, because the rename replaces the program and would lose the
    // failed build. refuse_failed later hashes that copy to recognise the same release.
    if (kept) fs::rename(previous, *program, ec);
    if (!kept || ec) {
        main::print(stderr, "couldn't put " + previous.string() + " back: start it by hand\n");
        return false;
    }
    // The marker belongs to the program's path, so if left it would mark the restored program as
    // unproven.
    remove_quietly(unproven);
    // When an exit has been requested, the restored program is left for the next start.
    if (exit_requested()) end_process(75);
    start_again(*program, std::nullopt);
}

void started() {
    const auto& program = start_record().program;
    // Comes before the clean-up, so the build counts as proven even when the update paths are
    // unknown.
    if (program) remove_quietly(unproven_path(*program));
    auto paths = update_dir();
    if (!paths) return;
    // Downloads of earlier checks: "{stem}.new{digits}{extension}", and its temporary
    // name where a download was cut off before it was written whole.
    const fs::path& installed = paths->program;
    const std::string extension = installed.has_extension() ? installed.extension().string() : std::string();
    std::string prefix = sibling(installed, "new").filename().string();
    // "tavo-server.new.exe" loses its extension here, which leaves the prefix "tavo-server.new".
    prefix.resize(prefix.size() - extension.size());
    fs::path folder = installed.parent_path();
    // A bare file name has an empty parent, which a directory iterator can't open.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        auto status = it->symlink_status(kind);
        if (kind || fs::is_directory(status) || fs::is_symlink(status)) continue;
        const std::string file_name = it->path().filename().string();
        std::string_view name = file_name;
        const std::string_view temporary = norv_net::files::kTemporarySuffix;
        if (name.ends_with(temporary)) name.remove_suffix(temporary.size());
        // The name must be longer than prefix and extension together, so at least one character
        // lies between them and the subtraction below can't wrap.
        if (name.size() <= prefix.size() + extension.size() || !name.starts_with(prefix) || !name.ends_with(extension))
            continue;
        std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
        // "tavo-server.new12.exe" leaves "12" and is removed; "tavo-server.newest.exe" leaves
        // "est" and stays.
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            remove_quietly(it->path());
    }
}

}  // namespace tavo::restart
