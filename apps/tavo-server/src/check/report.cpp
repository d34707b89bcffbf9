/*
 * Produces the lines of three reports: run checks the settings before a start, console_report
 * looks again at the files on disk, and router_lines describes the port, the mapping and what the
 * introducer said. Every line opens with "fine", "look at this" or "broken" and goes to the
 * caller's `out` as soon as it is known. The first two share settings_probe, whose error is itself
 * a finished line.
 */
#include "check/report.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "check/firewall.hpp"
#include "base/clock.hpp"
#include "check/local_file.hpp"
#include "log.hpp"
#include "config/prepare.hpp"
#include "config/world_text.hpp"
#include "proto/read_say.hpp"
#include "site.hpp"

namespace tavo::check {

using norv_net::Err;
using norv_net::Result;

namespace {

// For IPv4 the whole 127 block counts, for IPv6 just the one loopback address; an IPv4 loopback
// address mapped into IPv6 does not.
bool is_loopback(const norv_net::proto::SocketAddr& address) {
    auto ip = address.address();
    return ip.is_v4() ? ip.to_v4().to_bytes()[0] == 127 : ip.to_v6() == asio::ip::address_v6::loopback();
}

// Binds a UDP socket to the address and closes it at once: 0, or the errno of the failure.
int try_bind(const norv_net::proto::SocketAddr& address) {
    // The family comes from the address, since an IPv6 address can't be bound on an IPv4 socket.
    int fd = ::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // errno is saved before the close, which could overwrite it.
    int failed = ::bind(fd, address.data(), static_cast<socklen_t>(address.size())) == 0 ? 0 : errno;
    ::close(fd);
    return failed;
}

// The order decides which line wins: with `who` unset or home the other flags aren't looked at,
// and a public override hides the one about the router.
std::string reach_line(const Args& args) {
    if (!args.who || *args.who == Who::home) {
        return "look at this: outside introductions off; choose who friends if intended";
    }
    if (args.public_) return "look at this: public override; verify its route separately";
    if (args.no_open_port) {
        return "look at this: automatic router opening disabled; check introductions after start";
    }
    return "look at this: router and introductions pending; type check after start";
}

}  // namespace

void print(std::string_view line) {
    // One write a line: the console's report runs beside the server's log lines.
    main::print(stdout, std::string(line) + "\n");
}

std::string clock_line(std::chrono::system_clock::time_point now) {
    // floor drops the fraction, so half a second past 23:59:59 on the last day is still inside the
    // range.
    auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // 2026-01-01 00:00:00 to 2099-12-31 23:59:59 UTC.
    if (seconds >= 1'767'225'600 && seconds <= 4'102'444'799) {
        return "fine: clock within 2026-2099 only; check automatic time sync if joins fail";
    }
    return "look at this: clock outside 2026-2099; check date and time sync";
}

// Three outcomes: a finished line as the error, an empty optional when there is no file and none
// was asked for, or the parsed settings. `given` matters only for a missing file, which is an
// error if the path was named on purpose.
Result<std::optional<Config>, std::string> settings_probe(const std::filesystem::path& path, bool given) {
    auto text = read_local_file(path);
    if (!text) {
        if (text.error() != ReadFault::not_found) {
            return Err{
                std::string("look at this: settings unreadable here; check a local relative UTF-8 file up to 128 KiB")};
        }
        if (given) return Err{std::string("broken: requested settings missing; check --config")};
        return std::optional<Config>();
    }
    auto config = Config::parse(*text);
    if (!config) {
        std::string near;
        if (const auto& span = config.error().span) {
            // Capped at the text's size, because the count below must not run past its end.
            std::size_t end = std::min(span->first, text->size());
            near = " near line " + std::to_string(1 + std::count(text->begin(), text->begin() + end, '\n'));
        }
        return Err{"broken: settings" + near + "; check spelling, types and quotes"};
    }
    return std::optional<Config>(std::move(config).value());
}

std::optional<std::string> public_port_line(std::string_view public_address) {
    std::size_t colon = public_address.rfind(':');
    // Only text with exactly one colon is taken as host and port. Without a colon there is no port
    // to check, and with several, as in an IPv6 address, the last one may not start a port;
    // neither gets a line.
    if (colon == std::string_view::npos || public_address.substr(0, colon).find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    auto port = cli::parse_u64(public_address.substr(colon + 1));
    // "host:70000" fails here, as does a port that isn't a number.
    if (port && *port <= 65535) return std::nullopt;
    return "broken: check the public port number";
}

std::vector<std::string> bind_lines(std::string_view bind) {
    auto address = norv_net::proto::parse_socket_addr(bind);
    // A bind without a port fails the first parse and is tried again with 30120; a host name fails
    // both and is reported, not looked up.
    if (!address) address = norv_net::proto::parse_socket_addr(std::string(bind) + ":30120");
    if (!address) return {"look at this: use a numeric bind for the UDP check; no name lookup performed"};
    // With port 0 the system picks a port at each bind, so a trial would say nothing about the one
    // the server gets later.
    if (address->port() == 0) return {"look at this: automatic port; type check after start for the chosen UDP port"};

    std::string port = std::to_string(address->port());
    int failed = try_bind(*address);
    std::vector<std::string> lines{
        failed == 0 ? "fine: UDP " + port + " bound and released; not reserved or tested from outside"
        : failed == EADDRINUSE
            ? "look at this: UDP " + port + " in use; choose another port or verify the actual one after start"
            : "look at this: cannot bind UDP " + port + "; check the local interface, port and permissions"};
    // Added whether or not the trial bind worked, as it concerns the address, not the port.
    if (is_loopback(*address)) lines.push_back("look at this: bind is local to this PC; check bind for friends");
    return lines;
}

// `args` is a copy because the settings file is merged into it. The order matters: the file is
// applied first, and the checks of time, weather, public address, bind and resources then see the
// merged values.
void run(Args args, const cli::Matches& matches, const Lines& out) {
    out(clock_line(norv_net::steady_clock().wall_now()));
    out(firewall_line());

    auto settings = settings_probe(args.config, matches.was_given("config"));
    if (!settings) {
        out(settings.error());
        // Stops here, since the later checks would judge flags and defaults without the file's
        // values.
        return;
    }
    if (!*settings) {
        out("fine: no default settings file; checking flags and defaults");
    } else {
        args.apply_file(matches, std::move(**settings));
        out("fine: settings parsed; flags override file values");
    }
    // Comes after the merge, because `who` and `list` may be set by the file, and before
    // reach_line, which reads the settled `who`.
    args.who = main::settle_list_site(args.who, args.list, site::default_site()).who;

    // Only takes what parse_hh_mm writes; the report uses nothing but its success.
    norv_net::proto::World world{};
    if (!main::parse_hh_mm(args.time, world)) out("broken: set time to HH:MM, for example 12:00");
    if (args.weather && !main::parse_weather(*args.weather)) out("broken: check weather; try cycle");
    if (args.public_) {
        if (auto line = public_port_line(*args.public_)) out(*line);
    }
    for (const auto& line : bind_lines(args.bind))
        out(line);
    out(reach_line(args));
    out(default_files_line(args.resources));
}

// Parses the settings file afresh and drops the result, so it shows whether the file on disk is
// readable without changing the running server.
void console_report(std::string settings_path, bool path_given, std::string resources, const Lines& out) {
    out(firewall_line());
    auto settings = settings_probe(settings_path, path_given);
    if (!settings) {
        out(settings.error());
    } else if (!*settings) {
        out("fine: optional settings absent; verify launch flags");
    } else {
        out("fine: settings on disk parse; restart to apply edits");
    }
    out(default_files_line(resources));
}

void router_lines(const RouterView& reach, const norv_net::proto::SocketAddr& local, std::uint16_t requested,
                  const Lines& out, std::chrono::system_clock::time_point now) {
    std::string port = std::to_string(local.port());
    if (is_loopback(local)) {
        // Comes first: on a loopback address a differing port wouldn't matter to anyone outside.
        out("look at this: UDP " + port + " on this PC only; check bind");
    } else if (requested != 0 && requested != local.port()) {
        out("look at this: UDP " + std::to_string(requested) + " unavailable; check forwarding for active UDP " + port);
    } else {
        out("fine: listening on UDP " + port + "; use this port for local rules");
    }

    // Whether a mapping is to be expected at all. It only decides if NoMappingYet reads as
    // waiting; a mapping that exists is reported regardless.
    bool wanted = reach.open_port && !reach.public_override && reach.who && *reach.who != Who::home;
    if (const auto* mapped = std::get_if<Mapped>(&reach.mapping)) {
        out("fine: router reported a mapping on UDP " + std::to_string(mapped->port) +
            "; confirm outside access separately");
    } else if (std::holds_alternative<NoMappingYet>(reach.mapping) && wanted) {
        out("look at this: awaiting router reply; retry shortly");
    } else {
        out("look at this: no automatic mapping recorded; check who, open_port and manual forwarding");
    }

    const std::string& report = reach.report;
    // Recognises the report by its exact wording, here and below. Text that is empty or phrased
    // differently falls to the "unconfirmed" line, so a change of wording has to be made here too.
    if (report.starts_with("who can join:") && report.find(". Players are led to you directly;") != std::string::npos) {
        out("fine: introducer reports a direct route; confirm with a friend");
    } else if (report.starts_with("PEOPLE OUTSIDE YOUR HOME MAY NOT BE ABLE TO JOIN: your network is a strict one")) {
        out("look at this: strict network; check forwarding for the active UDP port");
    } else {
        out("look at this: outside access unconfirmed; check who and any public override, then retry");
    }

    out(clock_line(now));
}

}  // namespace tavo::check
