#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args.hpp"
#include "cli.hpp"
#include "config/record.hpp"
#include "proto/say.hpp"
#include "base/result.hpp"

// The health check: one line per finding, each beginning "fine: ",
// "look at this: " or "broken: ". It changes nothing; it only binds and
// closes a UDP socket.
namespace tavo::check {

// Where the report's lines go: one call, one line without its line end.
using Lines = std::function<void(std::string_view line)>;
// Standard output, one write a line, without the time of day.
void print(std::string_view line);

// The `check` subcommand: the whole report; it ends early after a settings failure.
void run(Args args, const cli::Matches& matches, const Lines& out = print);

// The console's check from the blocking pool: firewall, settings on disk, default files.
void console_report(std::string settings_path, bool path_given, std::string resources, const Lines& out = print);

// What the console's check reads of the reachability state.
struct NoMappingYet {};
struct MappingFailed {};
struct Mapped {
    std::uint16_t port = 0;
};
struct RouterView {
    std::optional<Who> who;
    bool open_port = true;
    bool public_override = false;
    std::variant<NoMappingYet, MappingFailed, Mapped> mapping;
    std::string report;  // the who-can-join report text
};
// The console's check on the run loop: socket, mapping, report and clock
// lines. `requested` is the port the bind setting asked for (0: automatic).
void router_lines(const RouterView& reach, const norv_net::proto::SocketAddr& local, std::uint16_t requested,
                  const Lines& out, std::chrono::system_clock::time_point now);

std::string clock_line(std::chrono::system_clock::time_point now);

// The settings file parsed; nothing when the default one is absent; or the failure's report line.
norv_net::Result<std::optional<Config>, std::string> settings_probe(const std::filesystem::path& path, bool given);

// The bind line, and for a loopback address the line that says friends can't reach it.
std::vector<std::string> bind_lines(std::string_view bind);
// The line on a `public` address whose port can't be a port; none when it is fine or has no port.
std::optional<std::string> public_port_line(std::string_view public_address);

// A default resource file the check compares: its path under the resources
// folder and its text, none while this build carries no default resources.
struct CheckedFile {
    std::string_view path;
    std::optional<std::string_view> text;
};
std::span<const CheckedFile> checked_files();
std::string default_files_line(const std::filesystem::path& resources,
                               std::span<const CheckedFile> files = checked_files());

}  // namespace tavo::check
