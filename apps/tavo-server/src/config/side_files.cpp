#include "config/side_files.hpp"

#include <cerrno>
#include <vector>

#include "config/write.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tavo::config {

namespace fs = std::filesystem;
namespace text = norv_net::text;

const std::string_view kAdminsHeader =
    "# The players who may run restricted commands (such as /say): a player's key\n"
    "# a line, with what follows a # ignored. On a server that requires Fluxer, a\n"
    "# line can also be a Fluxer account, fluxer:<id>, which counts from any PC.\n"
    "# `admin add <player>` and `admin remove <player>`, typed into the running\n"
    "# server, change this file.\n";

namespace {

constexpr std::size_t kNamesLimit = 65536;

using norv_net::files::FileError;

// The file as UTF-8 text; other bytes are EILSEQ.
Result<std::string, FileError> read_text(const fs::path& path) {
    auto bytes = norv_net::files::read(path, kMaxFileBytes, norv_net::files::Links::Follow);
    if (!bytes) return Err{bytes.error()};
    std::string text(norv_net::text_of(*bytes));
    if (!text::is_utf8(text)) return Err{FileError{FileError::Kind::System, EILSEQ, 0}};
    return text;
}

std::string read_error(const fs::path& path, const FileError& err) {
    if (err.kind == FileError::Kind::System && err.code == EILSEQ) {
        return path.string() + ": stream did not contain valid UTF-8";
    }
    return path.string() + ": " + err.text();
}

// Lines end in "\n", a "\r" before it is no part of the line, and the last line needs no end.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::string_view entry_of(std::string_view line) { return text::trim_white_space(line.substr(0, line.find('#'))); }


}  // namespace

fs::path admins_path(const fs::path& settings_path) { return settings_path.parent_path() / "admins.txt"; }

fs::path names_path(const fs::path& settings_path) {
    fs::path path = settings_path;
    return path.replace_filename("names.txt");
}

std::set<std::string> read_admins(const fs::path& path) {
    std::set<std::string> admins;
    auto text = read_text(path);
    if (!text) return admins;
    for (std::string_view line : lines_of(*text)) {
        std::string_view entry = entry_of(line);
        if (!entry.empty()) admins.emplace(entry);
    }
    return admins;
}

bool admin_line_matches(std::string_view line, std::string_view entry) { return entry_of(line) == entry; }

std::string clean_admin_label(std::string_view label) {
    std::string out;
    // Bytes that are not UTF-8 would make the whole file unreadable, and with it every admin in it.
    text::for_each_char(label, [&out](char32_t c, std::string_view) {
        if (text::is_control(c)) {
            out += ' ';
        } else {
            text::append_utf8(out, c);
        }
    });
    return out;
}

Result<void> add_admin(const fs::path& path, std::string_view entry, std::string_view label) {
    auto read = read_text(path);
    std::string text;
    if (read) {
        text = std::move(read).value();
    } else if (read.error().missing()) {
        text = kAdminsHeader;
    } else {
        return Err{read_error(path, read.error())};
    }
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    // The entry is cleaned like the label: a line break in it must not start a line of its own.
    text += clean_admin_label(entry) + "  # " + clean_admin_label(label) + "\n";
    return rewrite(path, text);
}

Result<void> remove_admin(const fs::path& path, std::string_view entry) {
    auto read = read_text(path);
    if (!read) {
        if (read.error().missing()) return {};
        return Err{read_error(path, read.error())};
    }
    std::string text;
    for (std::string_view line : lines_of(*read)) {
        if (admin_line_matches(line, entry)) continue;
        text += line;
        text += '\n';
    }
    return rewrite(path, text);
}

namespace {

Result<std::string> read_names_text(const fs::path& settings_path) {
    // One byte past the limit tells a file at the limit from a larger one.
    auto bytes = norv_net::files::read(names_path(settings_path), kNamesLimit, norv_net::files::Links::Follow);
    if (!bytes) {
        const FileError& e = bytes.error();
        if (e.kind == FileError::Kind::TooLarge) return Err{std::string("names.txt exceeds 64 KiB.")};
        // It is there, but no file of words: a folder, a pipe or a device.
        if (e.folder() || e.kind == FileError::Kind::NotPlain) return Err{std::string("Cannot read names.txt as UTF-8.")};
        return Err{std::string("Cannot open names.txt beside the settings file.")};
    }
    std::string text(norv_net::text_of(*bytes));
    if (!text::is_utf8(text)) return Err{std::string("Cannot read names.txt as UTF-8.")};
    return text;
}

}  // namespace

Result<norv_net::names::NameRules> load_names(const Config& config, const fs::path& settings_path) {
    bool filter = config.name_filter == true;
    std::string words;
    if (filter) {
        auto read = read_names_text(settings_path);
        if (!read) return Err{read.error()};
        words = std::move(read).value();
    }
    return norv_net::names::check_names_file(config.welcome.value_or(""), words, filter);
}

}  // namespace tavo::config
