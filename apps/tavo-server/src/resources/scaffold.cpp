/*
 * Creates a starter resource from a small table of built-in files. The name is checked first, then
 * the folders are made, and each file is created through descriptors of folders that proved to be
 * real directories. A failure at any step ends the run and leaves what was already made in place,
 * so a second run with the same name is refused at the folder.
 */
#include "resources/scaffold.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tavo::resources {

namespace {

using norv_net::Err;
using norv_net::files::Fd;

// The folder scan has the same limit of its own; a longer name allowed here would give a resource
// the scan skips.
constexpr std::size_t kMaxName = 48;

struct ScaffoldFile {
    std::string_view name;
    std::string_view content;
};
// The manifest text names the two scripts above it, so a renamed script must change in both
// places. It comes last, after the scripts it lists exist.
constexpr std::array<ScaffoldFile, 3> kFiles{{
    {"server.luau", "-- Put server commands here.\n"},
    {"client.luau", "-- Put client display code here.\n"},
    {"resource.toml", "server_scripts = [\"server.luau\"]\nclient_scripts = [\"client.luau\"]\n"},
}};

// Dots and slashes are left out, so a name such as .. or a/b can't lead out of the resources
// folder.
bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The names a resource may have: Windows device names would open a device, and
// voice and weapons are the default resources whose names carry powers.
bool good_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (char c : name)
        if (!name_char(c)) return false;
    // Compared in lower case, so Voice and CON are refused too.
    std::string lower = norv_net::text::lower_ascii(name);
    for (std::string_view taken : {"voice", "weapons", "con", "prn", "aux", "nul"})
        if (lower == taken) return false;
    // Matches com0 to com9 and lpt0 to lpt9; com10 has five characters and passes.
    bool numbered = lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
                    lower[3] <= '9';
    return !numbered;
}

std::string system_text(const std::filesystem::path& path, int code) {
    return path.string() + ": " + std::strerror(code);
}

// The folder's own attributes, read without following a link.
Result<void> ordinary_folder(const struct stat& info) {
    // A link would fail the directory test as well; asking first gives it its own message.
    if (S_ISLNK(info.st_mode)) return Err{std::string("refusing a reparse point")};
    if (!S_ISDIR(info.st_mode)) return Err{std::string("expected an ordinary directory")};
    return {};
}

// A descriptor of `name` in the folder `at` (or the working folder), once it proved an ordinary directory;
// later steps work relative to it, so no link put there after the check is followed.
Result<Fd> open_folder(int at, const std::filesystem::path& name, const std::filesystem::path& shown) {
    // The lookup uses at and name; shown is the path for error texts alone.
    struct stat info;
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Err{system_text(shown, errno)};
    if (auto ordinary = ordinary_folder(info); !ordinary) return Err{std::move(ordinary).error()};
    // The folder could be swapped between the check and this open. With these flags the open fails
    // on a link or a non-directory.
    Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) return Err{std::string("refusing a reparse point")};
        return Err{system_text(shown, errno)};
    }
    return fd;
}

}  // namespace

// Each step starts from the descriptor of the one before: parent, then folder, then file. Both
// descriptors stay open until the file is written.
Result<void> create_file_in(const std::filesystem::path& parent, std::string_view folder, std::string_view file,
                            std::string_view content) {
    auto outer = open_folder(AT_FDCWD, parent, parent);
    if (!outer) return Err{std::move(outer).error()};
    std::filesystem::path inner_path = parent / folder;
    auto inner = open_folder(outer->get(), std::string(folder), inner_path);
    if (!inner) return Err{std::move(inner).error()};
    std::filesystem::path path = inner_path / file;
    // O_EXCL makes the call fail when the name exists in any form, so existing content is never
    // truncated.
    Fd out(
        ::openat(inner->get(), std::string(file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return Err{system_text(path, errno)};
    if (!norv_net::files::write_all(out.get(), norv_net::bytes_of(content))) return Err{system_text(path, errno)};
    // Success is reported only after the content was flushed, so a late write error still reaches
    // the caller.
    if (::fsync(out.get()) != 0) return Err{system_text(path, errno)};
    return {};
}

Result<void> new_resource(const std::filesystem::path& base, std::string_view name) {
    if (!good_name(name))
        return Err{std::string("use 1-48 ASCII letters, digits, - or _; no device names, voice or weapons")};
    std::filesystem::path resources = base / "resources";
    // An existing resources entry is fine here; whether it is a real directory is settled by the
    // open below. Only one level is made, so base must exist.
    if (::mkdir(resources.c_str(), 0755) != 0 && errno != EEXIST) return Err{system_text(resources, errno)};
    auto folder = open_folder(AT_FDCWD, resources, resources);
    if (!folder) return Err{std::move(folder).error()};
    // Here an existing folder is an error, which keeps a resource already there untouched.
    if (::mkdirat(folder->get(), std::string(name).c_str(), 0755) != 0)
        return Err{system_text(resources / name, errno)};
    for (const ScaffoldFile& f : kFiles)
        if (auto made = create_file_in(resources, name, f.name, f.content); !made) return made;
    return {};
}

}  // namespace tavo::resources
