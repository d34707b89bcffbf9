/*
 * Turns a resource name into the name of its SQLite database file and holds the file system checks
 * that go with it. file_name runs valid_name over the resource and over the group names it meets,
 * before either becomes part of a file name. A failed folder listing passes its errno value
 * through storage_error and io_error_words, so the text does not depend on the C library. Nothing
 * here opens a database or keeps state between calls.
 */
#include "database/sqlite/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.hpp"

namespace tavo::db {

// Lowercase only, because "Shop" and "shop" would be one file where the file system ignores case.
// Without dots and slashes a name cannot point into another folder.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 96) return false;
    auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
    if (!std::all_of(name.begin(), name.end(), allowed)) return false;
    if (name == "con" || name == "prn" || name == "aux" || name == "nul") return false;
    bool numbered_device = name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) &&
                           name[3] >= '0' && name[3] <= '9';
    return !numbered_device;
}

Result<std::string> file_name(const Settings& settings, std::string_view resource) {
    if (!settings.enabled) return Err{"database disabled"};
    if (!valid_name(resource)) return Err{"use a lowercase resource name for the database"};
    const std::string* group = nullptr;
    for (const auto& [name, members] : settings.groups) {
        if (!valid_name(name)) return Err{"bad database group"};
        for (const auto& member : members) {
            if (member != resource) continue;
            // The search goes on after a match so that a second listing of the resource is an
            // error, rather than the first group winning by its place in the settings.
            if (group) return Err{"multiple database groups"};
            group = &name;
        }
    }
    // valid_name admits no dot, so the prefix keeps the two kinds of file apart: resource "shop"
    // gets "shop.db", group "shop" gets "group.shop.db".
    if (group) return "group." + *group + ".db";
    return std::string(resource) + ".db";
}

Result<void> check_reparse(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Err{"database metadata unavailable"};
    }
    if (S_ISLNK(st.st_mode)) return Err{"database reparse point"};
    return {};
}

std::string io_error_words(int error) {
    switch (error) {
        case ENOENT: return "entity not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EEXIST: return "entity already exists";
        case EINTR: return "operation interrupted";
        case EINVAL: return "invalid input parameter";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENOTEMPTY: return "directory not empty";
        case EROFS: return "read-only filesystem or storage medium";
        case ENOSPC: return "no storage space";
        case EDQUOT: return "filesystem quota exceeded";
        case EFBIG: return "file too large";
        case EXDEV: return "cross-device link or rename";
        case EMLINK: return "too many links";
        case ELOOP: return "filesystem loop or indirection limit";
        case ENAMETOOLONG: return "filename too long";
        case EBUSY: return "resource busy";
        case ETXTBSY: return "executable file busy";
        // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would not
        // compile there.
        case EAGAIN: return "operation would block";
        case ENOMEM: return "out of memory";
        case EIO: return "input/output error";
        case EBADF: return "bad file descriptor";
        case EMFILE:
        case ENFILE: return "too many open files";
        case ENOTSUP: return "unsupported";
        default: return "other error";
    }
}

std::string storage_error(int error) { return "database storage: " + io_error_words(error); }

Result<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    std::vector<std::string> names;
    // A failed open or increment sets ec and ends the loop; the names gathered so far are then
    // dropped and the error is returned.
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        names.push_back(norv_net::text::is_utf8(name) ? std::move(name) : std::string());
    }
    if (ec) return Err{storage_error(ec.value())};
    return names;
}

}  // namespace tavo::db
