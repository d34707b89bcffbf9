#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

// Child processes: started with an argument list and standard input from
// nothing, so a child never waits on the host's console.
namespace tavo::process {

struct Spec {
    // A path, or a name without "/" looked up on PATH.
    std::string program;
    std::vector<std::string> args;
    // Set in the inherited environment.
    std::vector<std::pair<std::string, std::string>> set_env;
    // Left out of it.
    std::vector<std::string> unset_env;
};

// How a child ended: its exit code, or the signal that ended it.
struct Exit {
    std::optional<int> code;
    std::optional<int> signal;
    bool operator==(const Exit&) const = default;
};

// The inherited environment with `set` set and `unset` left out, as "NAME=value" texts.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& unset = {});

// A started child with its standard output and error connected to nothing.
// Dropping one that still runs kills it and waits for it.
class Child {
public:
    // The errno of the failure when it can't be started.
    static norv_net::Result<Child, int> start(const Spec& spec);

    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child();

    // How it ended, or nothing while it runs; the errno when asking fails.
    norv_net::Result<std::optional<Exit>, int> try_wait();
    void kill();

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;  // -1 once it has been waited for
};

struct Finished {
    Exit exit;
    std::string out;
    std::string err;
};
// Runs a child to its end with its standard output and error captured (each
// kept up to 64 KiB); the errno when it can't be started.
norv_net::Result<Finished, int> run(const Spec& spec);

// This program's own file, or the system's text of why it can't be learned.
norv_net::Result<std::filesystem::path> own_path();

}  // namespace tavo::process
