#include "check/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tavo::check {

using norv_net::Err;
using norv_net::Result;

namespace {

// Names Windows keeps for devices, whatever follows the first ".": a settings
// folder copied there must not open a console or a port.
bool device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (stem == device) return true;
    }
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"));
}

// The names along the path, without "." and empty ones.
std::vector<std::string> names_of(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (!name.empty() && name != ".") names.push_back(std::move(name));
    }
    return names;
}

ReadFault fault_of(int err) {
    switch (err) {
    case ENOENT:
        return ReadFault::not_found;
    case ELOOP:  // a link put in place after it was looked at
    case ENOTDIR:
        return ReadFault::invalid_input;
    default:
        return ReadFault::other;
    }
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<std::string, ReadFault> read_local_file(const std::filesystem::path& path) {
    std::string given = path.string();
    if (given.starts_with('/')) return Err{ReadFault::invalid_input};
    std::vector<std::string> names = names_of(given);
    if (names.empty()) return Err{ReadFault::not_found};

    // Each step is opened from the folder before it without following a link,
    // so no link can be swapped in between the look and the open.
    Fd current;
    int at = AT_FDCWD;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        bool last = i + 1 == names.size();
        if (name == ".." || name.find(':') != std::string::npos || device_name(name)) {
            return Err{ReadFault::invalid_input};
        }
        auto fits = [last](const struct stat& entry) { return last ? S_ISREG(entry.st_mode) : S_ISDIR(entry.st_mode); };
        struct stat seen {};
        if (::fstatat(at, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return Err{fault_of(errno)};
        if (!fits(seen)) return Err{ReadFault::invalid_input};
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        Fd next(::openat(at, name.c_str(), flags));
        if (next.get() < 0) return Err{fault_of(errno)};
        struct stat opened {};
        if (::fstat(next.get(), &opened) != 0) return Err{ReadFault::other};
        if (!fits(opened)) return Err{ReadFault::invalid_input};
        current = std::move(next);
        at = current.get();
    }

    std::string text;
    char buffer[16 * 1024];
    while (text.size() <= kLocalFileLimit) {
        ssize_t n = ::read(at, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{ReadFault::other};
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > kLocalFileLimit || !norv_net::text::is_utf8(text)) return Err{ReadFault::invalid_data};
    return text;
}

}  // namespace tavo::check
