#include "base/json_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/files.hpp"

namespace norv_net::json_file {

namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, std::string why) { return path.string() + ": " + why; }

bool matches(const std::optional<Bytes>& current, const std::optional<Bytes>& known) {
    if (!current || !known) return !current && !known;
    return std::ranges::equal(*current, *known);
}

}  // namespace

Result<std::optional<Bytes>> read(const fs::path& path) {
    auto data = files::read(path, kMaxBytes);
    if (data) return std::optional<Bytes>(std::move(*data));
    const files::FileError& e = data.error();
    if (e.missing()) return std::optional<Bytes>();
    if (e.folder()) return Err{failure(path, "a folder")};
    if (e.kind == files::FileError::Kind::TooLarge) return Err{failure(path, "larger than 4 MiB")};
    return Err{failure(path, e.text())};
}

Result<void> save(const fs::path& path, std::optional<Bytes>& known, ByteView bytes) {
    if (bytes.size() > kMaxBytes) return Err{failure(path, "more than 4 MiB to write")};
    auto before = read(path);
    if (!before) return Err{std::move(before).error()};
    if (!matches(*before, known)) return Err{failure(path, "changed by somebody else since it was read")};

    fs::path fresh = path;
    fresh.replace_extension("json.new");
    // A file left in the way may be another writer's: it is left as it is.
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Err{failure(fresh, os_error(errno))};

    int err = 0;
    if (!files::write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(fresh.c_str());
        return Err{failure(fresh, os_error(err))};
    }
    auto again = read(path);
    if (!again || !matches(*again, *before)) {
        ::unlink(fresh.c_str());
        return Err{failure(path, "changed by somebody else while it was saved")};
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(fresh.c_str());
        return Err{failure(path, os_error(err))};
    }
    files::sync_folder(path);
    known = Bytes(bytes.begin(), bytes.end());
    return {};
}

}  // namespace norv_net::json_file
