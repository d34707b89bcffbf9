// The settings text: any text is read or refused with a refusal that can be
// shown, and a key set by the line editor reads back as the value it was given.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/record.hpp"
#include "config/write.hpp"

using tavo::Config;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// The refusal's text form stands on its own: a message at its end, line by line.
void shown(const tavo::SettingsError& error) {
    std::string text = error.to_string();
    require(text.ends_with("\n"));
    require(text.find(error.message) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    bool set_who = in.ConsumeBool();
    tavo::Who who = in.PickValueInArray({tavo::Who::home, tavo::Who::friends, tavo::Who::everyone});
    std::string name = in.ConsumeRandomLengthString(64);
    std::string text = in.ConsumeRemainingBytesAsString();

    auto config = Config::parse(text);
    if (!config) shown(config.error());

    std::string edited = set_who ? tavo::config::set_toml_key(text, "who", tavo::who_name(who))
                                 : tavo::config::set_toml_key(text, "name", name);
    require(edited.empty() || edited.ends_with("\n"));
    auto again = Config::parse(edited);
    if (!again) {
        shown(again.error());
        return 0;
    }
    if (set_who) {
        require(again->who == who);
    } else {
        require(again->list.name == name);
    }
    return 0;
}
