#pragma once

#include <span>
#include <string_view>

// The default resources built into the program (the .cpp is made at build
// time from data/default-resources).
namespace tavo::bundled {

// One default file: its path under the resources folder ("/" between
// segments) and its bytes.
struct BundledFile {
    std::string_view path;
    std::string_view content;
};

// Every default file, in the order they are examined, written and reported.
std::span<const BundledFile> default_files();
// One line "{path} {text hash}" per version of a default file some build
// shipped, CRLF line ends.
std::string_view known_hashes();

}  // namespace tavo::bundled
