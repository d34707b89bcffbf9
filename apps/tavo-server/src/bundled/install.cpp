/*
 * Brings a folder of default resources up to the build's table without overwriting files the host
 * edited. It reads the record of the last install, finishes any backup left staged, and gives each
 * table entry an action by comparing hashes. It then stages a backup, writes all new texts under
 * temporary names, renames them into place, writes the record and turns the staged backup into
 * .previous. That order matters: until the renames start no live resource file has changed, and
 * the record tells the next run whether a staged backup belongs to a completed update.
 */
#include "bundled/install.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "bundled/disk.hpp"
#include "bundled/records.hpp"
#include "bundled/text_hash.hpp"

namespace tavo::bundled {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process and null unless set; installs call it as they reach each phase.
void (*phase_hook)(Phase) = nullptr;

void reached(Phase phase) {
    if (phase_hook) phase_hook(phase);
}

// One table entry with what was found on disk and what will be done about it. The file pointer
// refers into the caller's table, which must outlive the plan.
struct Planned {
    const BundledFile* file;
    fs::path path;
    // Empty when the file is missing. A Replace entry holds the old text, which serves both the
    // backup and the undo.
    std::optional<std::string> current;
    std::string hash;  // of the shipped text
    FileAction action = FileAction::Same;

    bool writes() const { return action == FileAction::Add || action == FileAction::Replace; }
};

// A backup left by an update is finished when that update got as far as its
// record (its build is `expected`), else refused: what it holds is unknown.
Result<void> finish_staged(const fs::path& folder, std::uint32_t expected) {
    const fs::path staged = folder / ".previous.next";
    auto there = anything_at(staged);
    if (!there) return Err{there.error()};
    if (!*there) return {};
    // A missing, unreadable or unparsable update.json leaves `about` empty and ends in the refusal
    // below. As that file is written last, its absence marks a backup that was cut short.
    auto text = read_if_present(staged / "update.json");
    std::optional<About> about;
    if (text && *text) {
        if (auto read = read_about(**text)) about = *read;
    }
    if (!about || about->to != expected) {
        return Err{"interrupted resource update: recover " + staged.string() + " manually before updating"};
    }
    const fs::path previous = folder / ".previous";
    auto old = anything_at(previous);
    if (!old) return Err{old.error()};
    // The older backup goes only after the staged one has been accepted, and must go first because
    // a rename can't replace a folder that has contents. If the run stops between the two steps,
    // the staged folder is still there for the next run to finish.
    if (*old) {
        std::error_code ec;
        fs::remove_all(previous, ec);
        if (ec) return Err{path_error(previous, ec.value())};
    }
    if (::rename(staged.c_str(), previous.c_str()) != 0) return Err{path_error(staged, errno)};
    norv_net::files::sync_folder(previous);
    return {};
}

// The first segment of a path: its resource folder, or the file itself at the top.
std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

bool recorded_under(const std::optional<Record>& record, std::string_view segment) {
    if (!record) return false;
    for (const auto& [path, hash] : record->files) {
        std::string_view p = path;
        // The slash check keeps whole segments apart: "chat" matches "chat/a.lua" but not
        // "chatter/a.lua".
        if (p == segment || (p.starts_with(segment) && p.size() > segment.size() && p[segment.size()] == '/'))
            return true;
    }
    return false;
}

// Copies the texts about to be replaced and the current record into .previous.next, and lists the
// added files, which have no old text to copy. update.json goes last, so its presence means the
// copies before it were written.
Result<void> stage_backup(const fs::path& folder, const std::vector<Planned>& plan, std::uint32_t recorded,
                          std::uint32_t build, bool had_record) {
    const fs::path staged = folder / ".previous.next";
    About about{recorded, build, {}, {}, had_record, {}};
    for (const Planned& p : plan) {
        if (!p.writes()) continue;
        if (p.action == FileAction::Replace) {
            if (auto copied = write_file(staged / p.file->path, *p.current); !copied) return copied;
            about.replaced.emplace_back(p.file->path);
        } else {
            about.added.emplace_back(p.file->path);
        }
        // The hash of the new text, not of the copy kept in the backup.
        about.wrote[std::string(p.file->path)] = p.hash;
    }
    if (had_record) {
        const fs::path record = folder / ".bundled.json";
        auto bytes = read_if_present(record);
        if (!bytes) return Err{bytes.error()};
        // A record was read at the start of this install, so finding none now is an error rather
        // than an empty backup.
        if (!*bytes) return Err{path_error(record, ENOENT)};
        if (auto copied = write_file(staged / ".bundled.json", **bytes); !copied) return copied;
    }
    return write_file(staged / "update.json", about_text(about));
}

// Takes each new file to its name; on a failure puts back those moved before it.
Result<void> rename_all(const std::vector<Planned*>& writes, bool staged, const fs::path& folder) {
    // On a failure at k, entries 0 to k - 1 already have their new text and are undone, while k
    // and later still have only temporary files, which are removed. With k = 2, entries 0 and 1
    // are put back.
    for (std::size_t k = 0; k < writes.size(); ++k) {
        auto moved = move_over(temp_name(writes[k]->path), writes[k]->path);
        if (moved) {
            if (k == 0) reached(Phase::Rename);
            continue;
        }
        bool undone = true;
        for (std::size_t i = 0; i < k; ++i) {
            const Planned& p = *writes[i];
            // An added file had nothing before it, so undoing it means deleting it; a replaced one
            // gets its old text again.
            if (p.action == FileAction::Add) {
                if (::unlink(p.path.c_str()) != 0) undone = false;
            } else if (!write_replacing(p.path, *p.current)) {
                undone = false;
            }
        }
        for (std::size_t i = k; i < writes.size(); ++i)
            remove_quietly(temp_name(writes[i]->path));
        // The staged backup is kept here because it holds the old texts for a manual recovery. The
        // record still names the earlier build, so finish_staged stops the next run until someone
        // has dealt with it.
        if (!undone) return Err{moved.error() + "; incomplete undo, recover manually"};
        if (staged) remove_quietly(folder / ".previous.next");
        return Err{moved.error() + "; nothing was updated"};
    }
    return {};
}

}  // namespace

void set_phase_hook(void (*hook)(Phase)) { phase_hook = hook; }

// With at_start set, it returns early when updates are off or the recorded build is the same or
// newer. Otherwise it goes on in those cases too, adding missing files, but existing files that
// differ are then replaced only if `update` holds.
Result<InstallReport> install_default_resources(const fs::path& folder, std::uint32_t build,
                                                std::span<const BundledFile> table, std::string_view known,
                                                bool updates_allowed, bool at_start) {
    const fs::path record_path = folder / ".bundled.json";
    auto record_bytes = read_if_present(record_path);
    if (!record_bytes) return Err{record_bytes.error()};
    std::optional<Record> old;
    if (*record_bytes) {
        auto read = read_record(**record_bytes);
        if (!read) return Err{record_path.string() + ": " + read.error()};
        old = std::move(*read);
    }
    // No record counts as build 0, so a first install by a later build is an update with a backup
    // if it writes anything.
    const std::uint32_t recorded = old ? old->build : 0;
    // Runs before the early returns below, so a leftover backup is finished or refused even when
    // there is nothing to update.
    if (auto finished = finish_staged(folder, recorded); !finished) return Err{finished.error()};

    InstallReport report;
    report.recorded_build = recorded;
    if (at_start) {
        if (!updates_allowed || recorded == build) return report;
        if (recorded > build) {
            report.newer = true;
            return report;
        }
    } else {
        report.newer = recorded > build;
    }
    // With updates allowed, recorded 4 and build 5 set both flags; 5 and 5 set only `update`, so
    // files are repaired without disturbing .previous; 6 and 5 set neither.
    const bool backup = recorded < build && updates_allowed;
    const bool update = recorded <= build && updates_allowed;

    std::vector<Planned> plan;
    plan.reserve(table.size());
    for (const BundledFile& file : table) {
        Planned p{&file, folder / file.path, std::nullopt, text_hash(file.content)};
        auto current = read_if_present(p.path);
        if (!current) return Err{current.error() + ": nothing was updated"};
        p.current = std::move(*current);
        if (!p.current) {
            p.action = FileAction::Add;
            // A default folder the host deleted stays deleted; one this build brings is added.
            std::string_view segment = first_segment(file.path);
            // Skips only when the whole segment is gone. A single file missing from a folder that
            // still exists is added again, and so is one whose folder can't be checked.
            if (at_start && recorded_under(old, segment)) {
                auto there = anything_at(folder / segment);
                if (there && !*there) p.action = FileAction::Skip;
            }
        } else {
            std::string hash = text_hash(*p.current);
            if (hash == p.hash) {
                p.action = FileAction::Same;
            } else {
                // A file is unedited when its hash is the one recorded for it or one in the known
                // list. The list also covers folders without a record.
                bool ours = false;
                if (old) {
                    auto recorded_hash = old->files.find(std::string(file.path));
                    ours = recorded_hash != old->files.end() && recorded_hash->second == hash;
                }
                ours = ours || known_hash(known, file.path, hash);
                // Hold leaves a differing file alone and out of the report; Keep also offers the
                // new text in .new.
                p.action = !update ? FileAction::Hold : ours ? FileAction::Replace : FileAction::Keep;
            }
        }
        plan.push_back(std::move(p));
    }

    // Settles the .new copies before any live file changes. A kept file gets the shipped text
    // beside it, and a file that now matches the shipped text loses a copy that is equal to it.
    for (const Planned& p : plan) {
        if (p.action != FileAction::Same && p.action != FileAction::Keep) continue;
        const fs::path copy = folder / ".new" / p.file->path;
        auto bytes = read_if_present(copy);
        if (!bytes) return Err{bytes.error()};
        const bool equal = *bytes && **bytes == p.file->content;
        if (p.action == FileAction::Keep && !equal) {
            // A copy that matches no known shipped text may hold the host's own work, so the
            // install stops instead of overwriting it.
            if (*bytes && !known_hash(known, p.file->path, text_hash(**bytes))) {
                return Err{"move " + copy.string() + " aside before updating"};
            }
            if (auto written = write_replacing(copy, p.file->content); !written) return Err{written.error()};
        } else if (p.action == FileAction::Same && equal) {
            remove_quietly(copy);
        }
    }

    // These point into `plan`, which must not grow or be reordered from here on.
    std::vector<Planned*> writes;
    for (Planned& p : plan) {
        if (p.writes()) writes.push_back(&p);
    }
    // An update that writes nothing stages nothing, so the existing .previous stays.
    const bool staged = backup && !writes.empty();
    if (staged) {
        reached(Phase::Backup);
        if (auto made = stage_backup(folder, plan, recorded, build, old.has_value()); !made) {
            remove_quietly(folder / ".previous.next");
            return Err{"couldn't back up the default resources: " + made.error() + "; nothing was updated"};
        }
    }

    reached(Phase::Write);
    // All texts are written before the first rename, so a full disk shows up while the live files
    // are still the old ones, and only temporary files need removing.
    for (std::size_t k = 0; k < writes.size(); ++k) {
        if (auto written = write_file(temp_name(writes[k]->path), writes[k]->file->content); !written) {
            for (std::size_t i = 0; i <= k; ++i)
                remove_quietly(temp_name(writes[i]->path));
            if (staged) remove_quietly(folder / ".previous.next");
            return Err{written.error() + "; nothing was updated"};
        }
    }
    if (auto renamed = rename_all(writes, staged, folder); !renamed) return Err{renamed.error()};

    // Starts from the old entries, so kept and skipped files retain the hash recorded earlier. A
    // kept file thus still differs from its record on the next run and is not taken for an
    // unedited one.
    Record fresh{report.newer ? recorded : build, old ? old->files : std::map<std::string, std::string>{}};
    for (const Planned& p : plan) {
        if (!report.newer && (p.action == FileAction::Same || p.writes())) fresh.files[std::string(p.file->path)] = p.hash;
        if (p.action == FileAction::Add) report.added.emplace_back(p.file->path);
        if (p.action == FileAction::Replace) report.replaced.emplace_back(p.file->path);
        if (p.action == FileAction::Keep) report.kept.emplace_back(p.file->path);
    }
    // Written after the renames, so it never names a build whose files are not in place. An
    // unchanged record is not rewritten.
    if (update && (!old || fresh != *old)) {
        reached(Phase::Record);
        if (auto written = write_replacing(record_path, record_text(fresh)); !written) return Err{written.error()};
    }
    if (staged) {
        reached(Phase::Finish);
        // The staged backup names this build, and the record now does too, so the check in
        // finish_staged passes.
        if (auto finished = finish_staged(folder, fresh.build); !finished) return Err{finished.error()};
    }
    return report;
}

std::optional<std::string> report_text(const InstallReport& report, const fs::path& folder, std::uint32_t build) {
    if (report.newer) {
        return "resources: " + folder.string() + " was set up by build " + std::to_string(report.recorded_build) +
               ", newer than this build " + std::to_string(build) + ": bundled files left as they are";
    }
    // Nothing to tell gives no text, so the caller can skip the line.
    if (report.added.empty() && report.replaced.empty() && report.kept.empty()) return std::nullopt;
    std::string text = "resources: build " + std::to_string(build) + "'s default resources in " + folder.string() + ":";
    // Each count ends its clause with a semicolon, whichever clause comes last; the loop at the
    // end strips a trailing one. One replaced and two added files end in "2 added".
    if (!report.replaced.empty()) {
        text += " " + std::to_string(report.replaced.size()) + " files updated (the old ones are in .previous);";
    }
    if (!report.added.empty()) text += " " + std::to_string(report.added.size()) + " added;";
    if (!report.kept.empty()) {
        text += " " + std::to_string(report.kept.size()) + " you changed were kept, with the new versions in .new: ";
        for (std::size_t i = 0; i < report.kept.size(); ++i)
            text += (i ? ", " : "") + report.kept[i];
    }
    while (text.ends_with(';')) text.pop_back();
    return text;
}

}  // namespace tavo::bundled
