#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"

namespace norv_net::files {

// The permissions a replaced file gets.
struct Mode {
    ::mode_t bits;
    // true: a file that is already there keeps its own mode; `bits` is for a new one.
    bool keep_existing;

    static Mode exactly(::mode_t bits) { return {bits, false}; }
    static Mode keep_or(::mode_t bits) { return {bits, true}; }
};

// The file's bytes, at most `limit` of them, or the errno of the failure
// (ENOENT when there is no file, EISDIR for a folder).
Result<Bytes, int> read(const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Replaces the file at `path` with `bytes` whole: they are written to `path`
// with `temp_suffix` appended, flushed to the disk and renamed over the old
// file, so a crash leaves either the old file or the new one, never a torn one.
// A failure to make the temporary file names it; any later one names `path`.
NetResult<void> replace(const std::filesystem::path& path, ByteView bytes, Mode mode,
                        std::string_view temp_suffix = ".new");

// Writes all bytes to an open file; false with errno set on a failure.
bool write_all(int fd, ByteView bytes);
// Makes a finished rename in the path's folder survive a power cut.
void sync_folder(const std::filesystem::path& path);

}  // namespace norv_net::files
