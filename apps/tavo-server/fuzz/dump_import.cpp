// SQL dumps are outside input: the splitter and the dump translation must take
// any bytes, and the two passes of an import must cut a dump the same way
// however its reads fall.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "database/dump/splitter.hpp"
#include "database/translate/dump.hpp"

namespace {

struct Cut {
    std::vector<std::pair<std::uint64_t, std::string>> statements;
    std::string error;
};

Cut cut(std::string_view text, std::size_t chunk) {
    Cut out;
    tavo::dump::Splitter splitter;
    auto sink = [&](std::uint64_t line, std::string_view statement) -> tavo::db::DbResult<void> {
        out.statements.emplace_back(line, std::string(statement));
        (void)tavo::translate::dump_statement(statement);
        return {};
    };
    for (std::size_t at = 0; at < text.size(); at += chunk)
        if (auto fed = splitter.feed(text.substr(at, chunk), sink); !fed) {
            out.error = fed.error().text;
            return out;
        }
    if (auto done = splitter.finish(sink); !done) out.error = done.error().text;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Cut whole = cut(text, text.size() + 1);
    Cut bytes = cut(text, 1 + size % 7);
    if (whole.statements != bytes.statements || whole.error != bytes.error) std::abort();
    return 0;
}
