#include "resources/fivem_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "script/native.hpp"

namespace tavo::resources {

namespace {

namespace fs = std::filesystem;
using norv_net::files::Fd;
using script::Text;

constexpr std::array<std::string_view, 10> kWritable = {"md",  "txt", "log", "csv",  "cfg",
                                                        "ini", "xml", "yml", "json", "yaml"};
constexpr std::string_view kTemporarySuffix = ".tavo-new";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The script's path as plain names joined by "/", or none.
std::optional<std::string> plain_relative(std::string_view path) {
    // The system would end the name at a NUL: "x.lua\0.txt" would be checked as a .txt and open x.lua.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view rest = text;
    while (rest.starts_with("./"))
        rest.remove_prefix(2);
    while (rest.starts_with("/"))
        rest.remove_prefix(1);
    if (rest.size() >= 2 && rest[1] == ':' && is_ascii_letter(rest[0])) return std::nullopt;
    std::string out;
    bool first = true;
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        if (name == "." && first) return std::nullopt;
        if (!name.empty() && name != ".") {
            if (name.front() == '.') return std::nullopt;  // "..", and hidden names such as .git
            if (!out.empty()) out += '/';
            out += name;
        }
        first = false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool inside(const fs::path& folder, const fs::path& path) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The path rule: the plain relative path whose folder, links followed, lies in the resource's folder.
std::optional<std::string> checked_relative(const fs::path& folder, std::string_view path) {
    auto relative = plain_relative(path);
    if (!relative) return std::nullopt;
    std::error_code failed;
    fs::path root = fs::canonical(folder, failed);
    if (failed) return std::nullopt;
    fs::path holder = fs::canonical((folder / *relative).parent_path(), failed);
    if (failed || !inside(root, holder)) return std::nullopt;
    return relative;
}

// Opens `path` below the folder `dir`: the kernel refuses any step out of it at
// this moment, through "..", an absolute link or a link swapped in since the check.
Fd beneath(int dir, const char* path, std::uint64_t flags, std::uint64_t mode = 0) {
    open_how how{};
    // With O_PATH the kernel refuses any flag but these.
    how.flags = flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the walk; it may be tried again.
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) return Fd(static_cast<int>(fd));
    }
    return Fd();
}

Fd open_folder(const fs::path& folder) {
    return Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool writable_kind(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string extension = norv_net::text::lower_ascii(name.substr(dot + 1));
    return std::find(kWritable.begin(), kWritable.end(), extension) != kWritable.end();
}

// Writes the new content beside the file, then renames it over the file: a
// crash leaves the old content or the new one, and a hard link to a file
// elsewhere loses only its name here, never the other file's bytes.
bool replace_in(int holder, const std::string& name, std::string_view data) {
    // A file that is there keeps its permissions; a new one gets the usual ones.
    std::optional<::mode_t> kept;
    if (Fd existing = beneath(holder, name.c_str(), O_PATH | O_NOFOLLOW); existing.get() >= 0) {
        struct stat old{};
        if (::fstat(existing.get(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
        kept = old.st_mode & 0777;
    } else if (errno != ENOENT) {
        return false;
    }
    const std::string fresh = name + std::string(kTemporarySuffix);
    // What a crash left; a folder there stays and fails the creation below.
    ::unlinkat(holder, fresh.c_str(), 0);
    Fd out = beneath(holder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kept.value_or(0644));
    if (out.get() < 0) return false;
    bool written = norv_net::files::write_all(out.get(), norv_net::bytes_of(data)) &&
                   (!kept || ::fchmod(out.get(), *kept) == 0) && ::fsync(out.get()) == 0;
    if (!written || ::renameat(holder, fresh.c_str(), holder, name.c_str()) != 0) {
        ::unlinkat(holder, fresh.c_str(), 0);
        return false;
    }
    return ::fsync(holder) == 0;
}

}  // namespace

std::optional<fs::path> fivem_path(const fs::path& folder, std::string_view path) {
    auto relative = checked_relative(folder, path);
    if (!relative) return std::nullopt;
    return folder / *relative;
}

std::optional<std::string> read_fivem_file(const fs::path& folder, std::string_view path) {
    auto relative = checked_relative(folder, path);
    if (!relative) return std::nullopt;
    Fd root = open_folder(folder);
    if (root.get() < 0) return std::nullopt;
    // Non-blocking, so that a pipe with no writer can't hold the thread; a plain file ignores it.
    Fd file = beneath(root.get(), relative->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st{};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = norv_net::files::read_open(file, kFivemFileBytes);
    if (!bytes) return std::nullopt;
    return std::string(norv_net::text_of(*bytes));
}

bool write_fivem_file(const fs::path& folder, std::string_view path, std::string_view data,
                      const std::function<void()>& checked) {
    auto relative = checked_relative(folder, path);
    if (!relative || data.size() > kFivemFileBytes) return false;
    std::size_t slash = relative->rfind('/');
    std::string name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
    std::string parent = slash == std::string::npos ? "." : relative->substr(0, slash);
    if (!writable_kind(name)) return false;
    if (checked) checked();
    Fd root = open_folder(folder);
    if (root.get() < 0) return false;
    Fd holder = beneath(root.get(), parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (holder.get() < 0) return false;
    return replace_in(holder.get(), name, data);
}

Installer fivem_files(fs::path folder) {
    return [folder = std::move(folder)](script::ScriptHost& host) -> Result<void> {
        auto read = host.register_fn("__fivem", "read", [folder](lua_State*, Text path) -> Result<std::optional<std::string>> {
            return read_fivem_file(folder, path.value);
        });
        if (!read) return read;
        return host.register_fn("__fivem", "write", [folder](lua_State*, Text path, Text data) -> Result<bool> {
            return write_fivem_file(folder, path.value, data.value);
        });
    };
}

}  // namespace tavo::resources
