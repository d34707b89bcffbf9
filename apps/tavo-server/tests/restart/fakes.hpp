#pragma once

// Fake programs for the staged-build tests: shell scripts that exit with a
// code, sleep, or write down how they were started.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "security/identity.hpp"
#include "restart/staging.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "security/sha256.hpp"

namespace tavo::restart::testing {

namespace fs = std::filesystem;

inline void write_program(const fs::path& path, std::string_view body) {
    write_text(path, "#!/bin/sh\n" + std::string(body));
    fs::permissions(path, fs::perms(0755));
}

// A program that writes its arguments, one a line, into `record`, and TAVO_PREVIOUS
// (or "unset") into `record` with ".previous" appended, then exits 0.
inline void write_recorder(const fs::path& path, const fs::path& record, std::string_view name = "") {
    write_program(path, "printf '%s\\n' " + std::string(name.empty() ? "" : "'" + std::string(name) + "' ") +
                            "\"$@\" > '" + record.string() + "'\nprintf '%s' \"${TAVO_PREVIOUS-unset}\" > '" +
                            record.string() + ".previous'\nexit 0\n");
}

// Sets a variable for the test's span; unset with none.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Releases signed with a key of the test's own.
struct TestKey {
    norv_net::IdentityKey key = *norv_net::identity::generate();
    std::string hex = norv_net::identity::public_hex(key);

    norv_net::update::ServerProof proof(std::string_view program, std::uint32_t build = 193) const {
        std::string manifest = R"({"build":)" + std::to_string(build) + R"(,"sha256":"","servers":{"tavo-server":")" +
                               norv_net::update::sha256_hex(norv_net::bytes_of(program)) + "\"}}";
        return {manifest, norv_net::identity::sign_hex(key, norv_net::bytes_of(manifest))};
    }
};

// Runs `body` in a child process with its output captured: the status is the
// child's exit code (0 when `body` returns), or -1 when a signal ended it.
inline Ran in_child(const std::function<void()>& body) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    return collect(pid, out[0], err[0]);
}

}  // namespace tavo::restart::testing
