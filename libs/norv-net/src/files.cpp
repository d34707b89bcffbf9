/*
 * Reads files up to a limit and replaces them through a temporary file next to the target. A
 * replacement runs in a fixed order: clear a leftover temporary, create it, set its mode, write,
 * flush, close, rename, flush the folder. After the first error the remaining steps except the
 * close are skipped, the temporary is removed and that error is reported.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace norv_net::files {

namespace fs = std::filesystem;

namespace {

NetError io_error(const fs::path& path, int err) { return NetError::io(path.string() + ": " + os_error(err)); }

}  // namespace

bool write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void sync_folder(const fs::path& path) {
    fs::path folder = path.parent_path();
    // A bare file name has an empty parent, which means the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Result<Bytes, int> read(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err{errno};
    Bytes data;
    std::byte buffer[8192];
    // A longer file is cut at the limit without an error: with 10,000, at most 8,192 bytes are
    // asked for first, then the remainder.
    while (data.size() < limit) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return Err{err};
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return data;
}

NetResult<void> replace(const fs::path& path, ByteView bytes, Mode mode, std::string_view temp_suffix) {
    fs::path fresh = path;
    fresh += std::string(temp_suffix);
    // A temporary left by a crash would make the O_EXCL open below fail.
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return Err{io_error(fresh, errno)};

    ::mode_t bits = mode.bits;
    bool keep = false;
    struct stat old;
    if (mode.keep_existing && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        bits = old.st_mode & 07777;
        keep = true;
    }
    // Created with no more than the wanted bits, so a private file is never readable by others, not even for a moment.
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep ? (bits & 0600) : bits);
    if (fd < 0) return Err{io_error(fresh, errno)};

    int err = 0;
    // The umask and the narrower creation mode may have removed bits: an old 0664 file starts as
    // 0600 and gets 0664 here, before any content is written.
    if (keep && ::fchmod(fd, bits) != 0) err = errno;
    if (err == 0 && (!write_all(fd, bytes) || ::fsync(fd) != 0)) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(fresh.c_str());
        return Err{io_error(path, err)};
    }
    sync_folder(path);
    return {};
}

}  // namespace norv_net::files
