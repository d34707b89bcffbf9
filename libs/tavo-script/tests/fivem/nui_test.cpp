/*
 * Checks the rules for a resource's UI page and its files. nui_asset and mime_type judge one path
 * by its text alone, while check_nui judges the page together with its assets and the client's
 * files. On success check_nui adds the assets to the client's files, along with a metadata entry
 * that names the page and says which assets are stored as Base64. expect_check carries the shared
 * comparison, including that a refusal leaves the client's files as they were.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fivem/nui.hpp"

namespace tavo::fivem {
namespace {

using Files = std::map<std::string, std::string>;

// The length limit is 240 bytes: 236 + 4 for ".css" passes and 237 + 4 does not. Windows device
// names are refused in either case, with an extension or as a folder, but only as the whole name:
// "con.js" fails, while "console.js" and "com0.js" pass.
TEST(NuiAsset, PathsThatMayAndMayNotBeWrittenOnAPlayersMachine) {
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {"html/index.htm", true},
        {"INDEX.HTML", true},
        {"html/com0.js", true},
        {"html/console.js", true},
        {"img/a.b.png", true},
        {"fonts/x.woff2", true},
        {std::string(236, 'a') + ".css", true},
        {"/html/a.js", false},
        {"html//a.js", false},
        {"html/../a.js", false},
        {".hidden/a.js", false},
        {"html/a.js.", false},
        {"html/a b.js", false},
        {"html/con.js", false},
        {"Aux/x.css", false},
        {"lpt9.css", false},
        {"COM1.png", false},
        {std::string(237, 'a') + ".css", false},
        {"html/a.exe", false},
        {"html/a", false},
        {"html/index.php", false},
        {"", false},
        {"html/", false},
        {"html/é.js", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(nui_asset(c.path), c.accepted);
    }
}

// Letter case does not matter, but the ending must match in full, so "HTML5" is not "html". In
// "a.png.txt" only "txt" counts. A name without a dot, or with nothing after it, has no type.
TEST(NuiAsset, TheTypeComesFromTheTextAfterTheLastDot) {
    struct Case {
        const char* path;
        std::optional<std::string_view> type;
    };
    const Case cases[] = {
        {"ui/INDEX.HTM", "text/html; charset=utf-8"},
        {"app.min.mjs", "text/javascript; charset=utf-8"},
        {"f.woff2", "font/woff2"},
        {"f.woff", "font/woff"},
        {"p.JPEG", "image/jpeg"},
        {"a.png.txt", "text/plain; charset=utf-8"},
        {"index.HTML5", std::nullopt},
        {"index", std::nullopt},
        {"a.php", std::nullopt},
        {"a.", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type(c.path), c.type);
    }
}

struct Check {
    std::string page;
    Files assets;
    // The client's files as they stand before the check.
    Files client;
    std::string error;  // empty: accepted
};

void expect_check(const Check& c) {
    // check_nui writes into its last argument, so it gets a copy and `c.client` stays for the
    // comparison.
    Files client = c.client;
    auto checked = check_nui(c.page, c.assets, client);
    if (c.error.empty()) {
        EXPECT_TRUE(checked) << checked.error();
    } else {
        // Leaves only this function when it fails, so a caller's loop goes on with its next case.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
        EXPECT_EQ(client, c.client) << "a refused page adds nothing";
    }
}

// Names that differ only in case count as the same file: "img/A.png" clashes with "img/a.png",
// "HTML/App.js" with the script "html/app.js", and ".TAVO-nui-v1" with the reserved name.
TEST(CheckNui, RefusesWhatNoGameCanShowSafely) {
    const std::string page = "<html></html>";
    const Check cases[] = {
        {"html/index.htm", {{"html/index.htm", page}}, {}, ""},
        {"INDEX.HTML", {{"INDEX.HTML", page}}, {}, ""},
        {"html/index.php", {{"html/index.php", page}}, {}, "NUI ui_page must be a local HTML file"},
        {"index.HTML5", {{"index.HTML5", page}}, {}, "NUI ui_page must be a local HTML file"},
        {"index", {{"index", page}}, {}, "NUI ui_page must be a local HTML file"},
        {"../index.html", {{"../index.html", page}}, {}, "NUI ui_page must be a local HTML file"},
        {"index.html",
         {{"index.html", page}, {"img/A.png", "a"}, {"img/a.png", "b"}},
         {},
         "NUI contains an unsupported, duplicate or excessive asset path"},
        {"index.html",
         {{"index.html", page}, {"a b.css", ""}},
         {},
         "NUI contains an unsupported, duplicate or excessive asset path"},
        {"index.html", {{"other.html", page}}, {}, "NUI page is missing from assets"},
        {"index.html", {{"index.html", page}}, {{".TAVO-nui-v1", "x"}}, "reserved NUI metadata filename"},
        {"index.html",
         {{"index.html", page}, {"HTML/App.js", "x"}},
         {{"html/app.js", "y"}},
         "a UI asset cannot also be a script"},
    };
    for (const Check& c : cases) {
        SCOPED_TRACE(c.page + " " + c.error);
        expect_check(c);
    }
}

TEST(CheckNui, FiveHundredAndTwelveAssetsAtMost) {
    for (std::size_t count : {std::size_t{512}, std::size_t{513}}) {
        SCOPED_TRACE(count);
        Files assets{{"index.html", "<p>"}};
        // The page is one of the files counted, so a count of 512 adds 511 more, from a1.css to
        // a511.css.
        while (assets.size() < count)
            assets.emplace("a" + std::to_string(assets.size()) + ".css", "");
        expect_check({"index.html",
                      assets,
                      {},
                      count == 512 ? "" : "NUI contains an unsupported, duplicate or excessive asset path"});
    }
}

TEST(CheckNui, TheLimitCountsPathsAndTheStoredForm) {
    // Binary bytes travel as Base64: 3 bytes become 4.
    const std::string page_path = "index.html", png_path = "a.png";
    // A multiple of 3 avoids padding, so the stored size is exact: 3000 bytes become 4000. With
    // the two paths, 10 + 5 bytes, `fixed` is 4015.
    const std::size_t png_bytes = 3 * 1000;
    const std::size_t fixed = page_path.size() + png_path.size() + png_bytes / 3 * 4;
    for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        std::string png(png_bytes, '\xff');
        // Fills the limit to the last byte, then goes one over. The exact fit passes, so the
        // metadata entry is not counted.
        std::string html(kClientFilesBytes - fixed + extra, 'h');
        expect_check(
            {page_path, {{page_path, html}, {png_path, png}}, {}, extra == 0 ? "" : "NUI asset limit exceeded"});
    }
}

TEST(CheckNui, TextStaysTextAndTheRestBecomesBase64) {
    Files client{{"client.lua", "x()"}};
    // The bytes decide, not the extension: "d.txt" ends in the middle of a UTF-8 character and
    // becomes Base64, while the SVG image is valid text and stays.
    Files assets{
        {"index.html", "<p>"}, {"a.png", "\x89PNG"}, {"b.svg", "<svg/>"}, {"c.json", "{}"}, {"d.txt", "ok\xc3"}};
    ASSERT_TRUE(check_nui("index.html", assets, client));
    // `true` in the metadata marks an asset to be decoded from Base64. The script that was there
    // before is kept and not listed.
    EXPECT_EQ(client,
              (Files{{"client.lua", "x()"},
                     {"index.html", "<p>"},
                     {"a.png", "iVBORw=="},
                     {"b.svg", "<svg/>"},
                     {"c.json", "{}"},
                     {"d.txt", "b2vD"},
                     {".tavo-nui-v1", R"({"page":"index.html","assets":{"a.png":true,"b.svg":false,"c.json":false,)"
                                      R"("d.txt":true,"index.html":false}})"}}));
}

}  // namespace
}  // namespace tavo::fivem
