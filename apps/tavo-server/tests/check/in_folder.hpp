#pragma once

#include <unistd.h>

#include <filesystem>

#include "temp_dir.hpp"

// A fresh folder made the current one for a test, the old one back afterwards.
class InFolder {
public:
    InFolder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~InFolder() { std::filesystem::current_path(old_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::filesystem::path old_;
};
