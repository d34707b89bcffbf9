/*
 * Keeps reads inside a resource folder in two stages. The path's text is checked and normalised
 * first, then the kernel resolves it beneath a folder descriptor that stays open, which also
 * covers links that the text cannot show. Bytes are read up to a limit, and the text readers add a
 * UTF-8 test on top. Joining a folder and a path uses the first stage alone and says nothing about
 * what is on disk.
 */
#include "resources/registry/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "fivem/nui.hpp"

namespace tavo::registry {

namespace {

using norv_net::Err;
namespace text = norv_net::text;

constexpr std::string_view kFivemMetadataName = ".tavo-fivem-v1";

std::string shown(std::string_view path) { return "`" + shown_path(path) + "`"; }

std::string outside_rule(std::string_view path) {
    return shown(path) + ": give a path inside the resource (no `..`, not absolute)";
}

// One letter and a colon are enough, so "c:x.lua" is refused as well as "C:\x.lua".
bool drive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The path's components joined by "/", or the refusal.
Result<std::string> inside_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\' || drive(path)) return Err{outside_rule(path)};
    std::string joined;
    bool first = true;
    // "ui\.//app.js" splits into "ui", ".", "" and "app.js" and gives "ui/app.js". The `<=` allows
    // the empty last part of a path that ends in a separator.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        // Compares whole components, so a name like "a..b" passes. A "." is refused only in first
        // place.
        if (part == ".." || (first && part == ".")) return Err{outside_rule(path)};
        if (!part.empty() && part != ".") joined += (joined.empty() ? "" : "/") + std::string(part);
        first = false;
        start = end + 1;
    }
    if (joined.empty()) return Err{outside_rule(path)};
    return joined;
}

// Takes the code by value, so errno is copied before shown_path runs and might change it.
std::string system_text(std::string_view path, int code) { return shown_path(path) + ": " + std::strerror(code); }

}  // namespace

// Text that is not UTF-8 or holds a control character, such as a line break, goes through
// text::outside; other text is returned unchanged.
std::string shown_path(std::string_view path) {
    bool plain = text::is_utf8(path);
    text::for_each_char(path, [&](char32_t c, std::string_view) { plain = plain && !text::is_control(c); });
    return plain ? std::string(path) : text::outside(path);
}

Result<std::filesystem::path> resource_path(const std::filesystem::path& folder, std::string_view path) {
    auto inside = inside_path(path);
    if (!inside) return Err{std::move(inside).error()};
    return folder / *inside;
}

// Compares the whole path, so the same name in a subfolder is not a marker. The input is lowered
// and the constants are not, so they must be written in lower case.
bool is_marker_name(std::string_view path) {
    std::string lower = text::lower_ascii(path);
    return lower == fivem::kNuiMetadataName || lower == kFivemMetadataName;
}

Result<ResourceFolder> ResourceFolder::open(const std::filesystem::path& folder) {
    // The descriptor goes on meaning this folder even if its path is later renamed or replaced.
    // O_DIRECTORY makes a plain file fail here.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err{folder.string() + ": " + std::strerror(errno)};
    return ResourceFolder(folder, norv_net::files::Fd(fd));
}

Result<std::string, ResourceFolder::ReadError> ResourceFolder::read(std::string_view path, std::size_t limit) const {
    auto inside = inside_path(path);
    if (!inside) return Err{ReadError{std::move(inside).error()}};
    std::string outside_text = shown(path) + ": outside the resource or not a file";
    // Must start zeroed: openat2 rejects values it does not expect in fields left unset.
    open_how how{};
    // A pipe opened without O_NONBLOCK would wait for a writer.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // An absolute link or one that climbs above the folder fails with EXDEV, and a magic link, as
    // found in /proc, with ELOOP. Both become the `outside` error below.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long opened = ::syscall(SYS_openat2, fd_.get(), inside->c_str(), &how, sizeof how);
    if (opened < 0) {
        if (errno == EXDEV || errno == ELOOP) return Err{ReadError{outside_text, 0, false, true}};
        return Err{ReadError{system_text(path, errno)}};
    }
    norv_net::files::Fd file(static_cast<int>(opened));
    struct stat info;
    // Asks the open descriptor, not the path, so the file checked is the one that is read.
    if (::fstat(file.get(), &info) != 0) return Err{ReadError{system_text(path, errno)}};
    if (!S_ISREG(info.st_mode)) return Err{ReadError{outside_text, 0, false, true}};
    auto size = static_cast<std::size_t>(info.st_size);
    if (size > limit) return Err{ReadError{system_text(path, EFBIG), size, true}};
    // Bounded by the limit, not by the size seen: the file may grow while it is read.
    std::string bytes(std::min(limit, size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // The buffer starts one byte larger than the file, so an unchanged file reaches its end
        // without growing it. With a limit of 100 and a file of 10 that keeps growing, it goes 11,
        // 22, 44, 88, 101; byte 101 proves the file too large.
        if (got == bytes.size()) {
            if (got > limit) break;
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{ReadError{system_text(path, errno)}};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // `size` is here what was read, limit + 1, and not the file's full length.
    if (got > limit) return Err{ReadError{system_text(path, EFBIG), got, true}};
    bytes.resize(got);
    return bytes;
}

Result<std::string, ResourceFolder::ReadError> read_text_within(const ResourceFolder& folder, std::string_view path,
                                                                std::size_t limit) {
    // A failed read is passed on unchanged. Bad UTF-8 sets neither `too_large` nor `outside`, so
    // only the text tells it apart.
    auto bytes = folder.read(path, limit);
    if (bytes && !text::is_utf8(*bytes))
        return Err{ResourceFolder::ReadError{shown_path(path) + ": stream did not contain valid UTF-8"}};
    return bytes;
}

Result<std::string> read_text(const ResourceFolder& folder, std::string_view path) {
    auto read = read_text_within(folder, path, kMaxTextBytes);
    // Keeps only the text; a caller that must know whether the file was too large needs
    // read_text_within.
    if (!read) return Err{std::move(read).error().text};
    return std::move(read).value();
}

}  // namespace tavo::registry
