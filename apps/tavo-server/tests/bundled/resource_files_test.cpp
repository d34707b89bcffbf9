#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"
#include "temp_dir.hpp"

// The games run the default resources' client scripts and pages, never this
// program, so every script is at least read by the tool that knows its
// language, and each page is opened in a real browser.
namespace tavo {
namespace {

namespace fs = std::filesystem;

const fs::path kResources = fs::path(TAVO_SOURCE_DIR) / "data/default-resources";
const fs::path kPageStubs = fs::path(TAVO_TEST_DATA) / "pages";

std::vector<fs::path> files_ending(std::string_view extension) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(kResources))
        if (entry.is_regular_file() && entry.path().extension() == extension) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

Ran run_tool(const fs::path& tool, const std::vector<std::string>& args, const fs::path& folder) {
    return ServerProgram(args, folder, {}, false, tool).finish();
}

// Scripts are written in what both Luau and Lua 5.4 read, so the Lua 5.4
// compiler checks them as they are; page scripts are checked by Node.
TEST(DefaultResourceFiles, EveryScriptAndPageScriptParses) {
    struct Checker {
        std::string_view extension;
        fs::path tool;
        std::string flag;
    } checkers[] = {{".luau", "/usr/bin/luac5.4", "-p"}, {".js", "/usr/bin/node", "--check"}};
    for (const Checker& c : checkers) {
        auto scripts = files_ending(c.extension);
        ASSERT_FALSE(scripts.empty()) << c.extension;
        for (const fs::path& script : scripts) {
            Ran ran = run_tool(c.tool, {c.flag, script.string()}, kResources);
            EXPECT_EQ(ran.status, 0) << script << "\n" << ran.err;
        }
    }
}

// The stub stands in for the game: it posts what the game posts to the page,
// answers the page's callbacks and writes a verdict into the page.
struct PageCase {
    const char* resource;
    const char* stub;
};

const PageCase kPages[] = {
    {"chat", "chat.js"},
    {"voice", "voice.js"},
    {"peds", "menu.js"},
    {"roster", "roster.js"},
};

// Where the screenshots stay for a person to look at: in the build tree, never
// in the checkout a test was started from.
fs::path output_folder() {
    fs::path folder = fs::path(TAVO_SERVER_BINARY).parent_path() / "test-output" / "default-resource-pages";
    fs::create_directories(folder);
    return folder;
}

std::vector<std::string> browser_args(const fs::path& profile) {
    return {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--allow-file-access-from-files",
            "--user-data-dir=" + profile.string(), "--virtual-time-budget=3000", "--window-size=1280,720"};
}

// The page's own index.html with the harness before its scripts and the stub after them.
std::string page_under_test(std::string page) {
    auto head = page.find("<head>");
    auto body_end = page.rfind("</body>");
    if (head == std::string::npos || body_end == std::string::npos) return {};
    page.insert(body_end, "<script src=\"page-test-stub.js\"></script>\n");
    page.insert(head + 6, "\n<script src=\"page-test-harness.js\"></script>");
    return page;
}

TEST(DefaultResourceFiles, EveryPageRunsInABrowserAndAnswersTheGame) {
    fs::path shots = output_folder();
    for (const PageCase& c : kPages) {
        SCOPED_TRACE(c.resource);
        TempDir dir;
        fs::path ui = dir.path() / "ui";
        fs::copy(kResources / c.resource / "ui", ui, fs::copy_options::recursive);
        fs::copy_file(kPageStubs / "harness.js", ui / "page-test-harness.js");
        fs::copy_file(kPageStubs / c.stub, ui / "page-test-stub.js");
        std::string page = page_under_test(read_text(ui / "index.html"));
        ASSERT_FALSE(page.empty()) << "index.html has no <head> or </body>";
        write_text(ui / "page-test.html", page);
        std::string url = "file://" + (ui / "page-test.html").string();

        auto args = browser_args(dir.path() / "profile");
        args.push_back("--dump-dom");
        args.push_back(url + "#check");
        Ran ran = run_tool("/usr/bin/chromium", args, dir.path());
        ASSERT_EQ(ran.status, 0) << ran.err;
        auto at = ran.out.find("<pre id=\"page-test-result\"");
        ASSERT_NE(at, std::string::npos) << "the stub wrote no verdict:\n" << ran.out;
        auto text = ran.out.find('>', at) + 1;
        EXPECT_EQ(ran.out.substr(text, ran.out.find("</pre>", text) - text), "PASS");

        args = browser_args(dir.path() / "profile");
        fs::path shot = shots / (std::string(c.resource) + ".png");
        fs::remove(shot);
        args.push_back("--screenshot=" + shot.string());
        args.push_back(url);
        ran = run_tool("/usr/bin/chromium", args, dir.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_TRUE(fs::exists(shot));
    }
}

}  // namespace
}  // namespace tavo
