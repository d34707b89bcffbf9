/*
 * Reads small files up to a size bound and replaces them only while their content is still what
 * the caller last saw. save() reads the file through read(), compares it with the caller's copy,
 * then hands the write a check that reads and compares once more.
 */
#include "base/json_file.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/files.hpp"

namespace norv_net::json_file {

namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, std::string why) { return path.string() + ": " + why; }

// A missing file matches only a missing one: it differs from an empty file, which holds zero
// bytes.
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

    // A temporary file left in the way may be another writer's: it is left as it is.
    bool changed = false;
    auto unchanged = [&] {
        auto again = read(path);
        changed = !again || !matches(*again, *before);
        return !changed;
    };
    auto written = files::write_durably(path, bytes, {.leftover = files::Leftover::Keep, .still_wanted = unchanged});
    // Tested before the write's own result, so a write given up by the check is reported as a
    // change.
    if (changed) return Err{failure(path, "changed by somebody else while it was saved")};
    // A failure after the file was replaced still counts as saved, since `known` must follow what
    // the file now holds.
    if (!written && !written.error().replaced)
        return Err{failure(written.error().where, os_error(written.error().code))};
    known = Bytes(bytes.begin(), bytes.end());
    return {};
}

}  // namespace norv_net::json_file
