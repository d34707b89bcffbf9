// The record files beside the settings: the ban list, the invitations and the
// character-name registry. Any bytes load (an unreadable file is no crash),
// and what loads is saved and read back the same.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/records/names.hpp"
#include "server/records/record_list.hpp"
#include "server/records/whitelist.hpp"

using namespace norv_net;
using namespace norv_net::server;
namespace fs = std::filesystem;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// One folder for the whole run, removed when the fuzzer ends (kept alive until then).
const fs::path& folder() {
    // The path is a heap object that is never deleted, so it is still there when the exit handler
    // asks folder() for it.
    static const fs::path* made = [] {
        std::string pattern = (fs::temp_directory_path() / "fuzz-records-XXXXXX").string();
        // mkdtemp fills in the six X's in place, which is why the pattern is a writable string.
        auto* path = new fs::path(::mkdtemp(pattern.data()));
        std::atexit([] {
            std::error_code ec;
            // With an error code, a failed removal is dropped rather than thrown out of an exit
            // handler, which would terminate the process.
            fs::remove_all(folder(), ec);
        });
        return path;
    }();
    return *made;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// caller loads it.
void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

constexpr const char* kKey = "00000000000000000000000000000000000000000000000000000000000000aa";

void ban_list(const std::string& bytes, const std::string& reason) {
    fs::path path = folder() / "bans.json";
    put(path, bytes);
    RecordsFile list = record_list::load(path);
    if (list.unreadable) {
        // A list marked unreadable must refuse to be saved, and there are no records to compare.
        require(!record_list::save(list));
        return;
    }
    require(record_list::save(list).ok());
    RecordsFile again = record_list::load(path);
    require(!again.unreadable && again.records == list.records);

    // The ban goes into the reloaded list, so the last load is compared with that one; a refused
    // ban just ends the case.
    if (!record_list::add(again, kKey, "name", "console", reason, 0)) return;
    require(record_list::save(again).ok());
    RecordsFile added = record_list::load(path);
    require(!added.unreadable && added.records == again.records);
}

void invitations(const std::string& enabled, const std::string& bytes) {
    fs::path bans_path = folder() / "bans.json";
    put(folder() / "whitelist-enabled.json", enabled);
    put(folder() / "whitelist.json", bytes);
    Whitelist loaded = whitelist::load(bans_path);
    if (loaded.state.uncertain || loaded.state.invitations.unreadable) return;
    WhitelistState next = loaded.state;
    // Nothing here changes the invitations, so the mark is set by hand, on a copy: `loaded` stays
    // as read for the comparisons below.
    next.invitations.unsaved = true;
    require(whitelist::save(next).ok());
    Whitelist again = whitelist::load(bans_path);
    require(!again.state.uncertain && !again.state.invitations.unreadable);
    require(again.state.invitations.records == loaded.state.invitations.records);
    require(again.state.invitations_on == loaded.state.invitations_on);
}

void character_names(const std::string& bytes, const std::string& requested) {
    fs::path path = folder() / "server.character-names.json";
    put(path, bytes);
    auto registry = names::registry_load(path);
    if (!registry) return;
    auto again = names::registry_load(path);
    require(again && again->entries == registry->entries);

    // A claim is made in memory; the copy it leaves to write is what the file then holds.
    if (!names::claim(*registry, kKey, requested)) return;
    // Without a copy to write, the file must already hold the entries that the claim left in
    // memory.
    if (auto copy = names::unsaved(*registry)) require(copy->write().ok());
    auto claimed = names::registry_load(path);
    require(claimed && claimed->entries == registry->entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The provider takes integers from the end of the data and strings from the front: `extra`
    // stops at 200 bytes or at a backslash before another character, and what remains becomes the
    // file.
    int which = in.ConsumeIntegralInRange(0, 2);
    std::string extra = in.ConsumeRandomLengthString(200);
    std::string bytes = in.ConsumeRemainingBytesAsString();
    if (which == 0) ban_list(bytes, extra);
    if (which == 1) invitations(extra, bytes);
    if (which == 2) character_names(bytes, extra);
    return 0;
}
