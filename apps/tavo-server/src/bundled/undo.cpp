/*
 * Takes back a resource update from the copies in .previous, guided by the update.json kept there.
 * Files the update replaced are restored and files it added are deleted, but only while their text
 * still matches the hash the update noted; files changed since are left and named. The record
 * follows, and update.json is removed last and only if nothing failed, so an incomplete undo can
 * be run again.
 */
#include "bundled/undo.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bundled/disk.hpp"
#include "bundled/records.hpp"
#include "bundled/text_hash.hpp"

namespace tavo::bundled {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& path : paths)
        out += (out.empty() ? "" : ", ") + path;
    return out;
}

// Nothing when the file can't be read: it then counts as not put back.
std::optional<UndoCheck> undo_check(const fs::path& folder, const About& about, const std::string& path,
                                    const std::optional<std::string>& old) {
    auto current = read_if_present(folder / path);
    if (!current) return std::nullopt;
    // An added file that is already gone needs nothing more.
    if (!*current && !old) return UndoCheck::AsBefore;
    std::optional<std::string> hash;
    if (*current) hash = text_hash(**current);
    // Looked at before the update's own hash, so that files restored by an earlier, incomplete
    // undo count as done. Hashes are compared, not bytes, so a difference in line ends alone
    // doesn't matter.
    if (hash && old && *hash == text_hash(*old)) return UndoCheck::AsBefore;
    auto wrote = about.wrote.find(path);
    // Without a noted hash nothing proves the file is the update's own. A replaced file that has
    // since been deleted also lands here and isn't created again.
    if (wrote == about.wrote.end() || !hash) return UndoCheck::Changed;
    return *hash == wrote->second ? UndoCheck::PutBack : UndoCheck::Changed;
}

}  // namespace

std::optional<std::string> undo_resource_update(const fs::path& folder, std::uint32_t build) {
    const fs::path previous = folder / ".previous";
    auto text = read_if_present(previous / "update.json");
    if (!text || !*text) return std::nullopt;
    auto about = read_about(**text);
    // An update.json that doesn't parse or belongs to another build ends the undo before any file
    // is touched.
    if (!about || about->to != build) return std::nullopt;

    std::vector<std::string> not_back, left;
    for (const std::string& path : about->replaced) {
        auto old = read_if_present(previous / path);
        // Without a backup copy there is nothing to restore, so the file on disk isn't even looked
        // at.
        if (!old || !*old) {
            not_back.push_back(path);
            continue;
        }
        auto check = undo_check(folder, *about, path, *old);
        // The write runs only for PutBack, through the short circuit; AsBefore falls through both
        // branches and is reported nowhere.
        if (!check || (*check == UndoCheck::PutBack && !write_replacing(folder / path, **old))) {
            not_back.push_back(path);
        } else if (*check == UndoCheck::Changed) {
            left.push_back(path);
        }
    }
    for (const std::string& path : about->added) {
        // An added file has no earlier text, so its state before is absence and putting it back
        // means unlinking it.
        auto check = undo_check(folder, *about, path, std::nullopt);
        if (!check || (*check == UndoCheck::PutBack && ::unlink((folder / path).c_str()) != 0)) {
            not_back.push_back(path);
        } else if (*check == UndoCheck::Changed) {
            left.push_back(path);
        }
    }

    const fs::path record = folder / ".bundled.json";
    // Done even when some files failed. If there was no record before the update, the present one
    // is deleted; ENOENT is fine, since an earlier attempt may have removed it already.
    if (about->had_record) {
        auto copy = read_if_present(previous / ".bundled.json");
        if (!copy || !*copy || !write_replacing(record, **copy)) not_back.push_back(".bundled.json");
    } else if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
        not_back.push_back(".bundled.json");
    }

    std::string line;
    if (!not_back.empty()) {
        // update.json stays, so that the next failed start tries again.
        line = "resources: couldn't put back " + joined(not_back) + " in " + folder.string() +
               ": the next failed start tries again, or copy them from .previous";
    } else {
        // This closes the undo: the next call finds no update.json and returns nothing. Files in
        // `left` don't hold it open.
        remove_quietly(previous / "update.json");
        // A `from` of 0 has no build to name, so with `to` at 7 the line says "from before build
        // 7".
        line = "resources: the default resources " +
               (about->from != 0 ? "of build " + std::to_string(about->from)
                                 : "from before build " + std::to_string(about->to)) +
               " are back in " + folder.string();
    }
    if (!left.empty()) {
        line += "; kept " + joined(left) + ", changed since the update (the versions before it are in .previous)";
    }
    return line;
}

}  // namespace tavo::bundled
