#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The program's texts send hosts to the repository's guides ("HOSTING.md,
// part 3"), and the guides link to each other: each of those places must be
// there, or the host is sent nowhere.
namespace tavo {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = TAVO_SOURCE_DIR;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The headings of a Markdown text, outside its code blocks.
std::vector<std::string> headings(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    bool in_code = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("```")) in_code = !in_code;
        std::smatch heading;
        if (!in_code && std::regex_match(line, heading, std::regex("#{1,6} +(.*[^ ]) *"))) found.push_back(heading[1]);
    }
    return found;
}

// The anchor a Markdown renderer gives a heading: lower case, blanks as "-", other punctuation dropped.
std::string anchor(const std::string& heading) {
    std::string out;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_')
            out += static_cast<char>(std::tolower(c));
        else if (c == ' ')
            out += '-';
    }
    return out;
}

struct Citation {
    std::string where;  // the citing file
    std::string file;   // relative to the repository
    std::string part;   // "3" for "part 3", or empty
    std::string title;  // a section named by its heading, or empty
    std::string link;   // a section named by its anchor, or empty
};

// Names a citation by what it asks for, for the failure message and the checks of what was found.
std::string asked(const Citation& c) {
    if (!c.part.empty()) return c.file + ", part " + c.part;
    if (!c.title.empty()) return c.file + ", \"" + c.title + "\"";
    if (!c.link.empty()) return c.file + "#" + c.link;
    return c.file;
}

// A guide named in prose, as the program's texts name them; a file name in
// quotes or after a "/" is a path the program uses, not a citation.
std::vector<Citation> cited_by_program() {
    const std::regex cited(R"((^|[ (])([A-Z][A-Z_]*\.md)(, part ([0-9]+)|, \\?"([^"\\]+)\\?")?)");
    std::vector<Citation> found;
    for (const char* top : {"apps", "libs"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kRoot / top)) {
            const fs::path& path = entry.path();
            std::string relative = path.lexically_relative(kRoot).generic_string();
            bool source = relative.find("/src/") != std::string::npos &&
                          (path.extension() == ".cpp" || path.extension() == ".hpp");
            if (!entry.is_regular_file() || !source) continue;
            std::string text = read_text(path);
            for (std::sregex_iterator m(text.begin(), text.end(), cited), end; m != end; ++m)
                found.push_back({relative, (*m)[2], (*m)[4], (*m)[5], ""});
        }
    }
    return found;
}

// Links from one guide of the repository's top folder to a guide or a section.
std::vector<Citation> linked_by_guides() {
    const std::regex link(R"(\]\(([A-Za-z0-9_./-]*\.md)?(#([^)\s]+))?\))");
    std::vector<Citation> found;
    for (const auto& entry : fs::directory_iterator(kRoot)) {
        if (entry.path().extension() != ".md") continue;
        std::string where = entry.path().filename().string();
        std::string text = read_text(entry.path());
        for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
            if (!(*m)[1].matched && !(*m)[2].matched) continue;
            std::string file = (*m)[1].matched ? std::string((*m)[1]) : where;
            found.push_back({where, file, "", "", (*m)[3]});
        }
    }
    return found;
}

void expect_there(const std::vector<Citation>& citations) {
    for (const Citation& c : citations) {
        SCOPED_TRACE(c.where + " cites " + asked(c));
        fs::path file = kRoot / c.file;
        ASSERT_TRUE(fs::is_regular_file(file));
        std::vector<std::string> sections = headings(read_text(file));
        auto named = [&](const std::string& heading) {
            if (!c.part.empty()) return heading.starts_with("Part " + c.part + ":");
            if (!c.title.empty()) return heading == c.title;
            return c.link.empty() || anchor(heading) == c.link;
        };
        EXPECT_TRUE(std::any_of(sections.begin(), sections.end(), named));
    }
}

std::vector<std::string> asked_all(const std::vector<Citation>& citations) {
    std::vector<std::string> all;
    for (const Citation& c : citations)
        all.push_back(asked(c));
    return all;
}

TEST(CitedFiles, EveryGuideTheProgramNamesHoldsTheSectionNamed) {
    std::vector<Citation> citations = cited_by_program();
    // The settings template and `init` alone cite these: a scan that misses them sees nothing.
    std::vector<std::string> all = asked_all(citations);
    for (const char* known : {"HOSTING.md", "HOSTING.md, part 3", "HOSTING.md, \"Fluxer sign-in\""})
        EXPECT_NE(std::find(all.begin(), all.end(), known), all.end()) << known;
    expect_there(citations);
}

TEST(CitedFiles, TheGuidesLinksLeadToTheirSections) {
    std::vector<Citation> links = linked_by_guides();
    std::vector<std::string> all = asked_all(links);
    EXPECT_NE(std::find(all.begin(), all.end(), "README.md#what-it-does-not-do-yet"), all.end());
    expect_there(links);
}

}  // namespace
}  // namespace tavo
