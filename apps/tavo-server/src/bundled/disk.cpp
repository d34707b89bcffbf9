/*
 * Reads, writes and replaces files so that a change reaches the disk before the caller goes on. A
 * replacement is written and flushed under a temporary name beside its target, then renamed over
 * it, and the folder is flushed after. Failures come back as error texts, except in the quiet
 * removal used for cleaning up.
 */
#include "bundled/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace tavo::bundled {

namespace fs = std::filesystem;
namespace files = norv_net::files;

namespace {

// Far above any default resource: a file the host grew past it is not read whole.
constexpr std::size_t kReadLimit = 64u << 20;

// Makes the folder and those above it, each entry flushed into its parent.
Result<void> make_folders(const fs::path& folder) {
    // A relative path runs out of parents here, which ends the recursion.
    if (folder.empty()) return {};
    struct stat st;
    // stat follows links, so a link to a folder counts as one.
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Err{path_error(folder, ENOTDIR)};
    }
    if (errno != ENOENT) return Err{path_error(folder, errno)};
    if (auto made = make_folders(folder.parent_path()); !made) return made;
    // EEXIST is accepted because another process may make the folder after the check above.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return Err{path_error(folder, errno)};
    files::sync_folder(folder);
    return {};
}

}  // namespace

std::string path_error(const fs::path& path, int code) { return path.string() + ": " + norv_net::os_error(code); }

// A missing file is a success holding nothing, while an empty file is a success holding an empty
// string; callers tell the two apart.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
    auto bytes = files::read(path, kReadLimit, files::Links::Follow);
    if (!bytes) {
        if (bytes.error().missing()) return std::optional<std::string>();
        return Err{"can't read " + path.string() + ": " + bytes.error().text()};
    }
    return std::optional<std::string>(std::string(norv_net::text_of(*bytes)));
}

Result<bool> anything_at(const fs::path& path) {
    struct stat st;
    // lstat looks at the entry itself, so a link whose target is gone still counts as something
    // there.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Err{norv_net::os_error(errno)};
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    if (auto made = make_folders(path.parent_path()); !made) return made;
    // Made anew rather than truncated, so a link left at the name leads nowhere else.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{path_error(path, errno)};
    // O_EXCL makes the open fail if something took the name after the unlink.
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return Err{path_error(path, errno)};
    if (!files::write_all(fd.get(), norv_net::bytes_of(bytes)) || ::fsync(fd.get()) != 0) {
        return Err{path_error(path, errno)};
    }
    files::sync_folder(path);
    return {};
}

fs::path temp_name(const fs::path& path) {
    fs::path temp = path;
    // Appended without a separator, "a/b.lua" becomes "a/b.lua.tavo-new". Staying in the same
    // folder lets the rename swap the file in one step.
    temp += ".tavo-new";
    return temp;
}

Result<void> move_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Err{path_error(to, errno)};
    files::sync_folder(to);
    return {};
}

Result<void> write_replacing(const fs::path& path, std::string_view bytes) {
    const fs::path temp = temp_name(path);
    if (auto written = write_file(temp, bytes); !written) return written;
    if (auto moved = move_over(temp, path); !moved) {
        remove_quietly(temp);
        return moved;
    }
    return {};
}

void remove_quietly(const fs::path& path) {
    // The error_code overload reports failures here instead of throwing.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace tavo::bundled
