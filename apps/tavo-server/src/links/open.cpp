/*
 * Turns a clicked join link into one line appended to the game's control file. `send_join` strips
 * the prefix, splits the rest at the first question mark, then decodes and checks the address
 * before it looks for the fingerprint. Nothing is written until both have passed, and each refusal
 * comes back as text that `open` prints.
 */
#include "links/open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/bytes.hpp"
#include "cli.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "log.hpp"
#include "base/text.hpp"

namespace tavo::links {

using norv_net::Err;
using norv_net::Result;

namespace {

constexpr std::string_view kPrefix = "tavo://join/";
constexpr std::size_t kAddressLimit = 260;

Err<std::string> not_opened(std::string_view why) { return Err{"this link was not opened: " + std::string(why)}; }

// Undoes only the escapes for the colon and the square brackets: "%5B::1%5D%3A4433" becomes
// "[::1]:4433". Any other escape stays as it stands, and its percent sign then makes `host_port`
// refuse the address.
std::string decoded(std::string_view address) {
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
        // Near the end this piece is shorter than three characters, so a cut-off escape matches
        // nothing and is copied as plain text.
        std::string_view escape = address.substr(i, 3);
        char plain = 0;
        if (escape == "%3A" || escape == "%3a") plain = ':';
        if (escape == "%5B" || escape == "%5b") plain = '[';
        if (escape == "%5D" || escape == "%5d") plain = ']';
        if (plain != 0) {
            out += plain;
            // Two characters are skipped here and the loop's own step skips the third.
            i += 2;
        } else {
            out += address[i];
        }
    }
    return out;
}

// Only these characters reach the control file, so a link can't add a line or a word of its own.
bool host_port(std::string_view address) {
    if (address.empty() || address.size() > kAddressLimit) return false;
    for (char c : address) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(".-:[]").find(c) != std::string_view::npos;
        if (!fits) return false;
    }
    // The last colon is the one before the port, as an IPv6 host has colons of its own:
    // "[::1]:4433" gives "4433".
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto port = cli::parse_u64(address.substr(colon + 1));
    return port && *port >= 1 && *port <= 65535;
}

std::optional<std::string> fingerprint(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::string out;
    for (char c : text) {
        // Capitals are folded before the test, so the control file gets the fingerprint in lower
        // case however the link spelled it.
        char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return std::nullopt;
        out += lower;
    }
    return out;
}

}  // namespace

std::filesystem::path control_file() {
    if (const char* set = std::getenv("NORV_CONTROL")) return set;
    std::filesystem::path folder;
    if (const char* local = std::getenv("LOCALAPPDATA")) folder = local;
    return folder / "norv" / "control.txt";
}

Result<std::string> send_join(std::string_view link, const std::filesystem::path& control) {
    link = norv_net::text::trim_white_space(link);
    if (!link.starts_with(kPrefix)) return not_opened("not a tavo://join/ link");
    link.remove_prefix(kPrefix.size());
    std::size_t question = link.find('?');
    if (question == std::string_view::npos) return not_opened("no fingerprint (?fp=)");
    std::string_view raw = link.substr(0, question);
    // A slash may stand between the address and the query, as in "host:4433/?fp=", and would
    // otherwise fail the port check.
    while (raw.ends_with('/'))
        raw.remove_suffix(1);
    std::string address = decoded(raw);
    // The check comes after decoding, so it sees the very characters that go into the line.
    if (!host_port(address)) return not_opened("`" + address + "` is not host:port");

    std::optional<std::string_view> fp_piece;
    std::string_view query = link.substr(question + 1);
    // Walks the pieces between ampersands and stops at the first that starts with "fp=". For
    // "a=1&fp=ab" the first piece ends at 3, the next starts at 4 and runs to the end at 9. After
    // the last piece `start` is one past the size, which ends the loop, also for an empty query.
    for (std::size_t start = 0; start <= query.size() && !fp_piece;) {
        std::size_t end = std::min(query.find('&', start), query.size());
        std::string_view piece = query.substr(start, end - start);
        if (piece.starts_with("fp=")) fp_piece = piece.substr(3);
        start = end + 1;
    }
    if (!fp_piece) return not_opened("no fingerprint (fp=)");
    auto fp = fingerprint(*fp_piece);
    if (!fp) return not_opened("the fingerprint is not 64 hex digits");

    std::error_code ec;
    // Only the folder has to exist, since the open below creates a missing file. A bare file name
    // without a folder is refused here as well.
    if (!control.has_parent_path() || !std::filesystem::is_directory(control.parent_path(), ec)) {
        return Err{"norv isn't set up here (" + control.string() +
                   " is missing): start the game with mods, then click Join again"};
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string line = "link" + std::to_string(ms < 0 ? 0 : ms) + " mod tavo join " + address + " " + *fp + "\n";

    int fd = ::open(control.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Err{control.string() + ": " + norv_net::os_error(errno)};
    // Several clicks may append at once: each line goes in with its own appending write.
    bool written = norv_net::files::write_all(fd, norv_net::bytes_of(line));
    // Saved before the close, which may set errno itself.
    int write_error = errno;
    ::close(fd);
    if (!written) return Err{norv_net::os_error(write_error)};
    return "joining " + address + ": sent to the game (it must be running, in free roam)";
}

void open(std::string_view link) {
    auto sent = send_join(link, control_file());
    main::print(sent ? stdout : stderr, (sent ? *sent : sent.error()) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(4));
}

}  // namespace tavo::links
