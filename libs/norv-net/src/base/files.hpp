#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace norv_net::files {

// The permissions a replaced file gets.
struct Mode {
    ::mode_t bits;
    // true: a file that is already there keeps its own mode; `bits` is for a new one.
    bool keep_existing;

    static Mode exactly(::mode_t bits) { return {bits, false}; }
    static Mode keep_or(::mode_t bits) { return {bits, true}; }
};

// Whether a link at the path itself is followed. The files the server keeps
// (keys, records) are never read through one; the host's own settings files
// may be links the host made on purpose.
enum class Links { Refuse, Follow };

// Why a file was not opened or read.
struct FileError {
    enum class Kind {
        System,     // `code` is the errno: ENOENT when there is no file, EISDIR for a folder
        Link,       // a link at the path, not followed
        NotPlain,   // a pipe, a device or a socket: reading could block or never end
        TooLarge,   // more than `limit` bytes
    };
    Kind kind = Kind::System;
    int code = 0;
    std::size_t limit = 0;

    bool missing() const;
    bool folder() const;
    std::string text() const;
};

// The file's bytes: at most `limit` of them, never from a pipe or device, and
// judged on the opened handle, so a file swapped in after a check is never
// read in place of the one checked.
Result<Bytes, FileError> read(const std::filesystem::path& path, std::size_t limit, Links links = Links::Refuse);

// An open descriptor, closed when dropped.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a plain file (`flags` besides those that keep links, pipes and
// terminals out), or says why not.
Result<Fd, FileError> open_plain(const std::filesystem::path& path, int flags, ::mode_t mode = 0,
                                 Links links = Links::Refuse);

// Where writing a file failed: its temporary sibling or the file itself.
struct WriteError {
    std::filesystem::path where;
    int code = 0;
};

// Replaces the file at `path` with `bytes` whole: they are written to `path`
// with `temp_suffix` appended, flushed to the disk and renamed over the old
// file, so a crash leaves either the old file or the new one, never a torn one.
// With Links::Follow a link at `path` stays and its target is replaced (the
// temporary file then lies beside the target).
Result<void, WriteError> replace(const std::filesystem::path& path, ByteView bytes, Mode mode,
                                 std::string_view temp_suffix = ".new", Links links = Links::Refuse);
// The same for a file that must not exist: EEXIST when anything is at `path`
// by the time the new file would take its place, which is then left as it is.
Result<void, WriteError> create(const std::filesystem::path& path, ByteView bytes, Mode mode,
                                std::string_view temp_suffix = ".new");

// Writes all bytes to an open file; false with errno set on a failure.
bool write_all(int fd, ByteView bytes);
// Makes a finished rename in the path's folder survive a power cut.
void sync_folder(const std::filesystem::path& path);

}  // namespace norv_net::files
