#pragma once

#include <filesystem>
#include <iosfwd>

#include "base/result.hpp"

namespace tavo::main {

// A host who double-clicks the program gets questions instead of a server on
// defaults: only with no argument at all, no settings file that can be
// examined, and a terminal on standard input, so a scripted start never asks.
bool wants_wizard(std::size_t argument_count, const std::filesystem::path& settings_path, bool input_is_terminal);

enum class WizardEnd {
    saved,  // the answers are in the settings file: start as usual
    ended,  // the input ended at a question: nothing written
};
// Asks, writes the default files into the working folder and the answers into the settings file.
norv_net::Result<WizardEnd> run_wizard(const std::filesystem::path& settings_path, std::istream& in,
                                       std::ostream& out);

}  // namespace tavo::main
