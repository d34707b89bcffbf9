#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tavo::check {

// Why a local file was not read. Only a missing entry is told apart by the
// report; the others say which rule refused the file.
enum class ReadFault {
    not_found,
    invalid_input,  // a path or an entry the rules refuse
    invalid_data,   // too big, or not UTF-8
    other,
};

constexpr std::size_t kLocalFileLimit = 128 * 1024;

// A small text file inside the current folder: a relative path without "..",
// no name with ":" or a device name, no link and nothing but folders on the
// way, a regular file at the end, at most 128 KiB of UTF-8.
norv_net::Result<std::string, ReadFault> read_local_file(const std::filesystem::path& path);

}  // namespace tavo::check
