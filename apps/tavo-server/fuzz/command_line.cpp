// The command line: every parse ends in a result, help (status 0) or a usage
// error (status 2), and whatever the parser accepts the program takes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.hpp"
#include "cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tavo::cli::Definition definition = tavo::Args::definition();
    FuzzedDataProvider in(data, size);
    std::vector<std::string> words;
    while (in.remaining_bytes() > 0 && words.size() < 64)
        words.push_back(in.ConsumeRandomLengthString(64));

    auto parsed = tavo::cli::parse(definition, words);
    if (!parsed) {
        int status = parsed.error().status;
        if (status != 0 && status != 2) std::abort();
        return 0;
    }
    auto args = tavo::Args::from_parsed(*parsed);
    if (!args) std::abort();
    args->apply_file(*parsed, tavo::Config{});
    return 0;
}
