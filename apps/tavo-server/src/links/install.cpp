#include "links/install.hpp"

#include "base/error.hpp"
#include "process.hpp"
#include "base/text.hpp"

namespace tavo::links {

using norv_net::Err;
using norv_net::Result;

namespace {

constexpr std::string_view kKey = "HKCU\\Software\\Classes\\tavo";

}  // namespace

Result<void> run_reg(const std::vector<std::string>& args) {
    auto ran = process::run({"reg", args, {}, {}});
    // Two failures are kept apart: `reg` could not be run, which gives the system's error, or it
    // ran and exited with a code other than 0, which gives its own message.
    if (!ran) return Err{"reg: " + norv_net::os_error(ran.error())};
    if (ran->exit.code == 0) return {};
    return Err{std::string(norv_net::text::trim_white_space(norv_net::text::repair_utf8(ran->err)))};
}

Result<std::string> install(std::string_view what) {
    if (what != "install" && what != "uninstall") return Err{std::string("install | uninstall")};
    std::string key(kKey);
    if (what == "uninstall") {
        if (auto removed = run_reg({"delete", key, "/f"}); !removed) return Err{removed.error()};
        return std::string("tavo:// links no longer open here");
    }

    auto own = process::own_path();
    if (!own) return Err{own.error()};
    // The registry takes only Unicode.
    std::string program = norv_net::text::repair_utf8(own->string());
    // The quotes keep a program path with spaces in one piece; Windows puts the clicked link in
    // place of %1.
    std::string command = "\"" + program + "\" open \"%1\"";
    const std::vector<std::vector<std::string>> calls{
        {"add", key, "/ve", "/d", "URL:tavo", "/f"},
        {"add", key, "/v", "URL Protocol", "/d", "", "/f"},
        {"add", key + "\\shell\\open\\command", "/ve", "/d", command, "/f"},
    };
    for (const auto& args : calls) {
        if (auto added = run_reg(args); !added) return Err{added.error()};
    }
    return "tavo:// links now open with " + program + " (for this Windows user; `links uninstall` undoes it)";
}

}  // namespace tavo::links
