#include "restart/start_record.hpp"

namespace tavo::restart {

namespace {

// Never destroyed: an update check that is still running when the process
// ends may read it while the static objects go.
StartRecord& the_record() {
    static StartRecord* record = new StartRecord;
    return *record;
}

}  // namespace

void record_start(int argc, char** argv) {
    StartRecord& record = the_record();
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) record.program = program;
    record.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const StartRecord& start_record() { return the_record(); }

void replace_start_record(StartRecord record) { the_record() = std::move(record); }

}  // namespace tavo::restart
