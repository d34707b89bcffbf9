/*
 * Decides whether a bare start should ask the host questions, and if so asks them and saves the
 * answers.
 */
#include "main/wizard.hpp"

#include <ostream>

#include "config/write.hpp"
#include "config/who.hpp"

namespace tavo::main {

using norv_net::Err;
using norv_net::Result;

bool wants_wizard(std::size_t argument_count, const std::filesystem::path& settings_path, bool input_is_terminal) {
    if (argument_count != 0) return false;
    std::error_code ec;
    auto status = std::filesystem::status(settings_path, ec);
    // A file that can't be examined, say behind an unreadable folder, counts the same as a missing
    // one.
    bool examinable = !ec && std::filesystem::exists(status);
    return !examinable && input_is_terminal;
}

Result<WizardEnd> run_wizard(const std::filesystem::path& settings_path, std::istream& in, std::ostream& out) {
    out << "Welcome: this sets up your tavo server.\n";
    auto answers = who::ask(in, out, who::kDefaultName);
    // Returning before init is what keeps an abandoned wizard from writing files.
    if (!answers) return WizardEnd::ended;
    // The report of the files written is not shown: the wizard has said what it saved.
    if (auto report = config::init(".", true); !report) return Err{report.error()};
    // Saved after init, so the answers go in last; if init fails they are not saved.
    if (auto saved = config::save_who(settings_path, answers->who, answers->name); !saved) return Err{saved.error()};
    return WizardEnd::saved;
}

}  // namespace tavo::main
