/*
 * Swaps a staged build in for the running program and then starts it. hand_over() is the way in:
 * it calls install(), which checks the signature, keeps the old program and renames the new one
 * over it, undoing its steps when one fails. Whatever the result, some program is started next:
 * the new one, or the running one again. That start is either an exec in this process or an exit
 * with code 75 for a supervisor. Everything here blocks and ends the process, so it belongs after
 * the server has stopped.
 */
#include "restart/hand_over.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/error.hpp"
#include "base/files.hpp"
#include "log.hpp"
#include "process.hpp"
#include "restart/release.hpp"
#include "restart/start_record.hpp"
#include "server/admin/admin.hpp"
#include "base/text.hpp"

namespace tavo::restart {

namespace fs = std::filesystem;
using norv_net::Err;
using norv_net::Result;
using norv_net::server::kOwnBuild;

namespace {

std::string in_place_failure(std::uint32_t build, const std::string& why) {
    return "couldn't put build " + std::to_string(build) + " in place: " + why;
}

std::string error_text(const std::error_code& ec) { return norv_net::os_error(ec.value()); }

// Three ways out, none of which returns. Exit code 75 is used both for a supervisor and when the
// program's own path is unknown, where an exec would have nothing to run.
[[noreturn]] void start(const std::optional<fs::path>& program, const std::optional<fs::path>& previous) {
    if (exit_requested()) {
        say("exiting with code 75 for start.bat or the restart policy to start it again");
        end_process(75);
    }
    if (!program) {
        say("where this program is isn't known: start it again by hand");
        end_process(75);
    }
    start_again(*program, previous);
}

}  // namespace

// Case and outer blanks don't matter: " Exit " counts as "exit". An unset variable, or one that
// isn't valid UTF-8, counts as no.
bool exit_requested() {
    const char* value = std::getenv("TAVO_RESTART");
    if (!value || !norv_net::text::is_utf8(value)) return false;
    return norv_net::text::lower_ascii(norv_net::text::trim_white_space(value)) == "exit";
}

void say(std::string text) { main::log_line(std::move(text)); }

// _exit runs no destructors or exit handlers and doesn't flush stdio, so both streams are flushed
// by hand first.
void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

Result<void, std::error_code> keep_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A hard link can't be made over an existing name, so the old copy goes first. An error here
    // is not looked at: if the name is still taken, the link call reports it.
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    if (!ec) return {};
    // Only errors that mean a link is impossible here lead to a copy. Others, such as a full disk
    // or a missing source, go back to the caller.
    if (ec == std::errc::cross_device_link || ec == std::errc::operation_not_permitted ||
        ec == std::errc::operation_not_supported || ec == std::errc::too_many_links) {
        ec.clear();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) return {};
    }
    return Err{ec};
}

Result<std::optional<fs::path>> install(const StagedBuild& staged, std::string_view key,
                                        const std::function<bool()>& after_step) {
    const UpdatePaths& paths = staged.paths;
    // Without a callback every step goes on. A stop returns at once and undoes nothing, since it
    // plays the part of a kill.
    auto go_on = [&] { return !after_step || after_step(); };
    auto stopped = [] { return Err{std::string("stopped")}; };
    std::error_code ignored;
    if (!fs::is_regular_file(paths.staged, ignored))
        return Err{in_place_failure(staged.build, paths.staged.string() + " is gone")};
    // The staged file is checked against its signed manifest right before use, and the build
    // number in the manifest must match the one that was staged.
    auto verified = norv_net::update::verify_manifest(staged.proof, key, kOwnBuild, kProgramName, paths.staged);
    if (!verified) return Err{verified.error()};
    if (*verified != staged.build) return Err{std::string("unexpected staged build")};

    std::optional<fs::path> build_new;
    if (paths.build) {
        // The manifest is written under a temporary name and renamed only after the program is in
        // place, so a failure before that leaves the old manifest as it was.
        build_new = sibling(*paths.build, "new");
        std::string json = proof_json(staged.proof);
        auto written =
            norv_net::files::replace(*build_new, norv_net::bytes_of(json), norv_net::files::Mode::exactly(0644));
        if (!written) {
            return Err{"couldn't write " + build_new->string() + ": " + norv_net::os_error(written.error().code)};
        }
        if (!go_on()) return stopped();
    }
    auto swap_failed = [&](std::string text) {
        if (build_new) fs::remove(*build_new, ignored);
        return Err{std::move(text)};
    };

    // The program stays where it is while the previous one is made from it:
    // a kill at any moment leaves a program that runs at the program path.
    std::optional<fs::path> previous;
    // symlink_status doesn't follow links, so a link that points nowhere still counts as a program
    // to keep. With nothing at the path, `previous` stays empty.
    if (fs::exists(fs::symlink_status(paths.program, ignored))) {
        auto kept = keep_copy(paths.program, paths.previous);
        if (!kept) return swap_failed(in_place_failure(staged.build, error_text(kept.error())));
        previous = paths.previous;
        if (!go_on()) return stopped();
    }
    std::error_code ec;
    // The rename replaces the name in one step. The old program's data lives on under the previous
    // path, which is a link or copy of it. Both paths must be on one file system, or the rename
    // fails.
    fs::rename(paths.staged, paths.program, ec);
    if (ec) {
        if (previous) fs::remove(*previous, ignored);
        return swap_failed(in_place_failure(staged.build, error_text(ec)));
    }
    norv_net::files::sync_folder(paths.program);
    if (!go_on()) return stopped();

    if (build_new) {
        fs::rename(*build_new, *paths.build, ec);
        if (ec) {
            std::string failure = "couldn't write " + paths.build->string() + ": " + error_text(ec);
            fs::remove(*build_new, ignored);
            // Manifest and program must belong together, so a failed manifest rename takes the
            // program back too. Without a previous program the new one returns to its staged path
            // and is removed there, which leaves the program path empty as before.
            std::error_code undo;
            // The previous program goes back over the new one in one step.
            if (previous)
                fs::rename(*previous, paths.program, undo);
            else
                fs::rename(paths.program, paths.staged, undo);
            fs::remove(paths.staged, ignored);
            if (undo) failure += "; and couldn't put the previous program back: " + error_text(undo);
            return Err{std::move(failure)};
        }
        fs::remove(paths.failed, ignored);
        if (!go_on()) return stopped();
    }
    return previous;
}

// start() never returns, so each early branch ends the process and the code below can rely on a
// build, and then on a successful install.
void hand_over(UpdateOutcome outcome, std::string_view key) {
    const std::optional<fs::path>& running = start_record().program;
    if (!outcome.build) {
        say("restarting on build " + std::to_string(kOwnBuild) + " (" + outcome.reason + ")");
        start(running, std::nullopt);
    }
    const StagedBuild& staged = *outcome.build;
    auto installed = install(staged, key);
    if (!installed) {
        staged.discard();
        say("restarting on build " + std::to_string(kOwnBuild) + ": " + installed.error());
        start(running, std::nullopt);
    }
    const std::optional<fs::path>& previous = *installed;
    say("restarting on build " + std::to_string(staged.build) + " (signed; the previous program is kept as " +
        staged.paths.previous.string() + ")");
    // The note is written even when no program was kept, and is then empty. Failing to write it is
    // only logged; the new build starts all the same.
    std::string marker = previous ? previous->string() : std::string();
    auto noted = norv_net::files::replace(unproven_path(staged.paths.program), norv_net::bytes_of(marker),
                                          norv_net::files::Mode::exactly(0644));
    if (!noted) say("couldn't note the previous program: " + norv_net::os_error(noted.error().code));
    start(staged.paths.program, previous);
}

void start_again(const fs::path& program, const std::optional<fs::path>& previous) {
    std::vector<std::pair<std::string, std::string>> set;
    if (previous) set.emplace_back("TAVO_PREVIOUS", previous->string());
    // When there is no previous program the variable is removed, or the next program would inherit
    // the value this process was started with.
    std::vector<std::string> env = process::environment(set, previous ? std::vector<std::string>{}
                                                                         : std::vector<std::string>{"TAVO_PREVIOUS"});
    std::vector<std::string> args{program.string()};
    const auto& recorded = start_record().args;
    args.insert(args.end(), recorded.begin(), recorded.end());
    // These pointers lead into the strings of `args` and `env`, so neither vector may change from
    // here on. execve needs a null pointer at the end of both lists.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // A successful exec throws away unwritten stdio buffers, so log lines still in them would be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // The next program starts with no signal blocked, as a fresh one would.
    sigset_t none;
    // The signal mask survives execve, so signals blocked in this process would stay blocked in
    // the next.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. errno is saved first because the calls that build and print
    // the message may change it.
    const int error = errno;
    main::print(stderr, "couldn't start " + program.string() + " again: " + norv_net::os_error(error) + "\n");
    end_process(1);
}

}  // namespace tavo::restart
