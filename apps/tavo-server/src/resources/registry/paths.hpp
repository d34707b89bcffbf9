#pragma once

// Paths inside a resource folder, and reading what they name. A resource is
// outside input: every read is opened beneath the folder, so no link or `..`
// can reach a file elsewhere (a key, admins.txt) and send it to every player.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"

namespace tavo::registry {

using norv_net::Result;

// The folder joined with the path, which must stay inside it: no empty,
// absolute, drive or root path, no leading "." component, no ".." anywhere.
// "/" and "\" both separate; empty and later "." components are left out.
Result<std::filesystem::path> resource_path(const std::filesystem::path& folder, std::string_view path);

// True for the names of the generated client files, ASCII case ignored.
bool is_marker_name(std::string_view path);

// The most a server script or a data file may hold.
inline constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

// A resource folder held open, so that every read resolves beneath the same folder.
class ResourceFolder {
public:
    static Result<ResourceFolder> open(const std::filesystem::path& folder);
    const std::filesystem::path& path() const { return path_; }

    // Why a read failed; `size` is the file's size when it was over the limit.
    struct ReadError {
        std::string text;
        std::size_t size = 0;
        bool too_large = false;
        // Outside the folder, or not a regular file.
        bool outside = false;
    };
    // At most `limit` bytes of a regular file beneath the folder (links that stay inside it are followed).
    Result<std::string, ReadError> read(std::string_view path, std::size_t limit) const;

private:
    ResourceFolder(std::filesystem::path path, norv_net::files::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    norv_net::files::Fd fd_;
};

// The whole file as UTF-8 text, at most kMaxTextBytes.
Result<std::string> read_text(const ResourceFolder& folder, std::string_view path);
// The same within `limit` bytes.
Result<std::string, ResourceFolder::ReadError> read_text_within(const ResourceFolder& folder, std::string_view path,
                                                                std::size_t limit);

// A path as written, unless it holds what could forge or garble a log line.
std::string shown_path(std::string_view path);

}  // namespace tavo::registry
