// The console reader taking one long line from a pipe, as a paste or a file piped in gives it: the time grows
// with the line's length, not with its square.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "console/reader.hpp"

namespace {

void BM_ConsoleLongLine(benchmark::State& state) {
    const std::string line = std::string(std::size_t(state.range(0)) << 20, 'x') + "\n";
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        auto [sender, receiver] = tavo::main::console_channel(std::make_shared<norv_net::sync::Wake>());
        std::thread reader(tavo::main::console_thread, std::move(sender), fds[0]);
        for (std::size_t at = 0; at < line.size();) {
            ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        auto item = receiver.try_next();
        if (!item || !item->line || item->line->size() + 1 != line.size()) state.SkipWithError("the line was lost");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}
BENCHMARK(BM_ConsoleLongLine)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
