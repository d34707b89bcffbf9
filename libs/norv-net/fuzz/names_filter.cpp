// Player names and owner word lists are outside input: the filter and the
// cleaners must take any bytes, broken UTF-8 included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "server/records/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norv_net;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const names::NameRules rules = *names::check_names_file("Hi {name}", "badword\nz3ro", true);

    (void)names::check(input);
    (void)names::has_listed_word(rules, input);
    (void)names::valid_character_name(input);
    (void)names::fill_welcome(rules, input);
    (void)names::check_names_file(input, input, true);
    const std::optional<std::string> candidates[] = {std::string(input)};
    (void)names::collect(candidates, rules);
    (void)text::clean_text(input, 32);
    (void)text::trim_white_space(input);
    return 0;
}
