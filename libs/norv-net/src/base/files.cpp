#include "base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error.hpp"

namespace norv_net::files {

namespace fs = std::filesystem;

namespace {

std::string size_text(std::size_t n) {
    if (n >= (1 << 20) && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " bytes";
}

Err<FileError> system_error(int code) { return Err{FileError{FileError::Kind::System, code, 0}}; }

// The file a link at `path` leads to, through any further links; `path`
// itself when it is no link.
Result<fs::path, int> final_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return Err{ec.value()};
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return Err{ELOOP};
}

// Makes the temporary file, with no more than the wanted bits, so that a private file is never readable by
// others, not even for a moment.
int open_fresh(const fs::path& fresh, ::mode_t bits, Leftover leftover) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(fresh.c_str(), flags, bits);
    if (fd >= 0 || errno != EEXIST || leftover == Leftover::Keep) return fd;
    struct stat st;
    // A link there could lead anywhere: it is neither followed nor taken away.
    if (::lstat(fresh.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(fresh.c_str(), flags, bits);
}

// Writes the bytes to a new file at `fresh` and flushes them to the disk. Failing to make it names `fresh`;
// failing to fill it, `named`.
Result<void, WriteError> write_fresh(const fs::path& fresh, const fs::path& named, ByteView bytes, ::mode_t bits,
                                     bool keep, Leftover leftover) {
    int fd = open_fresh(fresh, keep ? (bits & 0600) : bits, leftover);
    if (fd < 0) return Err{WriteError{fresh, errno}};
    int err = 0;
    if (keep && ::fchmod(fd, bits) != 0) err = errno;
    if (err == 0 && (!write_all(fd, bytes) || ::fsync(fd) != 0)) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) return {};
    ::unlink(fresh.c_str());
    return Err{WriteError{named, err}};
}

// Moves `fresh` to `path` only while nothing is there.
int rename_new(const fs::path& fresh, const fs::path& path) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a hard link fails just as well on a name that is taken.
    if (::link(fresh.c_str(), path.c_str()) != 0) return errno;
    ::unlink(fresh.c_str());
    return 0;
}

}  // namespace

bool FileError::missing() const { return kind == Kind::System && code == ENOENT; }

bool FileError::folder() const { return kind == Kind::System && code == EISDIR; }

std::string FileError::text() const {
    switch (kind) {
    case Kind::System: return os_error(code);
    case Kind::Link: return "a link, not followed";
    case Kind::NotPlain: return "not a plain file";
    case Kind::TooLarge: return "larger than " + size_text(limit);
    }
    return os_error(code);
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Fd, FileError> open_plain(const fs::path& path, int flags, ::mode_t mode, Links links) {
    // Non-blocking, so that opening a pipe with no writer returns at once; a plain file ignores it.
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    Fd fd(::open(path.c_str(), flags, mode));
    if (fd.get() < 0) {
        int err = errno;
        struct stat st;
        if (err == ELOOP && links == Links::Refuse && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return Err{FileError{FileError::Kind::Link, 0, 0}};
        }
        // A pipe opened for writing with no reader.
        if (err == ENXIO) return Err{FileError{FileError::Kind::NotPlain, 0, 0}};
        return system_error(err);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return Err{FileError{FileError::Kind::NotPlain, 0, 0}};
    return fd;
}

bool write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

int sync_folder(const fs::path& path) {
    fs::path folder = path.parent_path();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return err;
}

Result<Bytes, FileError> read(const fs::path& path, std::size_t limit, Links links) {
    auto fd = open_plain(path, O_RDONLY, 0, links);
    if (!fd) return Err{std::move(fd).error()};
    return read_open(*fd, limit);
}

Result<Bytes, FileError> read_open(const Fd& fd, std::size_t limit) {
    const FileError too_large{FileError::Kind::TooLarge, 0, limit};
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > limit) return Err{too_large};
    Bytes data;
    std::byte buffer[8192];
    // One byte past the limit tells a file at the limit from one that grew past it.
    while (data.size() <= limit) {
        ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit + 1 - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    if (data.size() > limit) return Err{too_large};
    return data;
}

fs::path temporary_path(const fs::path& path) {
    fs::path fresh = path;
    fresh += kTemporarySuffix;
    return fresh;
}

Result<void, WriteError> write_durably(const fs::path& path, ByteView bytes, const WriteOptions& options) {
    fs::path target = path;
    if (options.links == Links::Follow) {
        auto followed = final_target(path);
        if (!followed) return Err{WriteError{path, followed.error()}};
        target = std::move(*followed);
    }
    const fs::path fresh = temporary_path(target);

    ::mode_t bits = options.mode.bits;
    bool keep = false;
    struct stat old;
    if (options.mode.keep_existing && ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        bits = old.st_mode & 07777;
        keep = true;
    }
    if (auto written = write_fresh(fresh, path, bytes, bits, keep, options.leftover); !written) return written;
    int err = 0;
    if (options.still_wanted && !options.still_wanted()) {
        err = ECANCELED;
    } else if (options.create) {
        err = rename_new(fresh, target);
    } else if (::rename(fresh.c_str(), target.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(fresh.c_str());
        return Err{WriteError{path, err}};
    }
    if (int synced = sync_folder(target); synced != 0) return Err{WriteError{path, synced, true}};
    return {};
}

Result<void, WriteError> replace(const fs::path& path, ByteView bytes, Mode mode, Links links) {
    WriteOptions options;
    options.mode = mode;
    options.links = links;
    auto written = write_durably(path, bytes, options);
    if (!written && written.error().replaced) return {};
    return written;
}

Result<void, WriteError> create(const fs::path& path, ByteView bytes, Mode mode) {
    WriteOptions options;
    options.mode = mode;
    options.create = true;
    auto written = write_durably(path, bytes, options);
    if (!written && written.error().replaced) return {};
    return written;
}

}  // namespace norv_net::files
