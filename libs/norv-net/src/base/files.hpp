#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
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
// The rest of a plain file opened for reading, at most `limit` bytes, as read() reads it.
Result<Bytes, FileError> read_open(const Fd& fd, std::size_t limit);

// What a file already at the temporary name is taken for.
enum class Leftover {
    Replace,  // what a crash left: removed, but a link there fails with ELOOP and stays
    Keep,     // perhaps another writer's: the write fails with EEXIST and leaves it
};

// How a whole file is written.
struct WriteOptions {
    Mode mode = Mode::exactly(0644);
    // Follow: a link at the path stays and its target is replaced (the temporary file then lies beside the target).
    Links links = Links::Refuse;
    Leftover leftover = Leftover::Replace;
    // The path must be free: EEXIST when anything is there by the time the new file would take its place, which
    // is then left as it is.
    bool create = false;
    // Asked once the bytes are on the disk, just before the rename; false stops the write (ECANCELED).
    std::function<bool()> still_wanted;
};

// Where writing a file failed: its temporary sibling or the file itself.
struct WriteError {
    std::filesystem::path where;
    int code = 0;
    // The new file took its place; only flushing the folder, so that this survives a power cut, failed.
    bool replaced = false;
};

// The one name under which a file's new content is written before it takes the file's place: the path with
// kTemporarySuffix appended.
inline constexpr std::string_view kTemporarySuffix = ".new";
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes the file whole and durably: the bytes go to its temporary path, are flushed to the disk and renamed over
// the old file, and the folder is flushed, so that neither a crash nor a power loss leaves an empty or torn file.
// Failing to make the temporary file names that file; any later failure, the file.
Result<void, WriteError> write_durably(const std::filesystem::path& path, ByteView bytes,
                                       const WriteOptions& options = {});
// The same, for the files that count a replaced file as written even where the folder could not be flushed.
Result<void, WriteError> replace(const std::filesystem::path& path, ByteView bytes, Mode mode,
                                 Links links = Links::Refuse);
// The same for a file that must not exist: EEXIST when anything is at `path`
// by the time the new file would take its place, which is then left as it is.
Result<void, WriteError> create(const std::filesystem::path& path, ByteView bytes, Mode mode);

// Writes all bytes to an open file; false with errno set on a failure.
bool write_all(int fd, ByteView bytes);
// Makes a finished rename in the path's folder survive a power cut; 0 or the errno.
int sync_folder(const std::filesystem::path& path);

}  // namespace norv_net::files
