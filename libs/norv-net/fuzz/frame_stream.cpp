// The frame stream of a connection: bytes cut into reads of sizes the input
// picks, ended cleanly or by a reset. Three ways of reading it must agree item
// for item: frame by frame, through the reader task, and through the
// in-memory pipe.

#include <fuzzer/FuzzedDataProvider.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "proto/frame.hpp"
#include "proto/pipe.hpp"
#include "proto/read_client_msg.hpp"
#include "proto/reader.hpp"

using namespace norv_net;
using namespace norv_net::proto;

namespace {

using Item = FrameItem<ClientMsg>;

constexpr const char* kReset = "the stream was reset";

// The stream's bytes handed out in the reads the input chose, then its end.
struct Script {
    Bytes bytes;
    std::vector<std::size_t> reads;  // none: everything at once
    bool reset = false;

    std::size_t read_size(std::size_t n) const { return reads.empty() ? bytes.size() : reads[n % reads.size()]; }
};

class ScriptedStream : public RecvStream {
public:
    explicit ScriptedStream(const Script& script) : script_(script) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> into) override {
        std::size_t left = script_.bytes.size() - at_;
        if (left == 0) {
            if (script_.reset) co_return Err{std::string(kReset)};
            co_return std::size_t{0};
        }
        std::size_t n = std::min({into.size(), left, script_.read_size(reads_++)});
        std::memcpy(into.data(), script_.bytes.data() + at_, n);
        at_ += n;
        co_return n;
    }

private:
    const Script& script_;
    std::size_t at_ = 0;
    std::size_t reads_ = 0;
};

bool last(const Item& item) { return !item || !*item; }

asio::awaitable<void> read_each(RecvStream& stream, std::vector<Item>& out) {
    const BodyReader<ClientMsg> reader = read_client_msg;
    for (;;) {
        out.push_back(co_await read_message<ClientMsg>(stream, FrameLimit::message, reader));
        if (last(out.back())) co_return;
    }
}

asio::awaitable<void> take_all(MessageQueue<ClientMsg>& queue, std::vector<Item>& out) {
    for (;;) {
        out.push_back(co_await queue.next());
        if (last(out.back())) co_return;
    }
}

// Writes the script into the pipe in its pieces; a reset waits until the
// reader has taken every byte, as the scripted stream fails only after them.
asio::awaitable<void> feed(PipeWriter& writer, const Script& script, const bool& reader_done) {
    auto executor = co_await asio::this_coro::executor;
    ByteView rest = script.bytes;
    for (std::size_t n = 0; !rest.empty(); ++n) {
        std::size_t piece = std::min(rest.size(), std::max<std::size_t>(script.read_size(n), 1));
        if (!co_await writer.write_all(rest.first(piece))) co_return;
        rest = rest.subspan(piece);
    }
    if (!script.reset) {
        writer.finish();
        co_return;
    }
    while (writer.buffered() > 0 && !reader_done)
        co_await asio::post(executor, asio::use_awaitable);
    writer.reset(kReset);
}

void require(bool ok) {
    if (!ok) std::abort();
}

bool same(const Item& a, const Item& b) {
    if (a.ok() != b.ok()) return false;
    if (!a) return a.error() == b.error();
    if (a->has_value() != b->has_value()) return false;
    return !a->has_value() || **a == **b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Script script;
    script.reset = in.ConsumeBool();
    std::size_t cuts = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < cuts; ++i)
        script.reads.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 300));
    script.bytes = in.ConsumeRemainingBytes<std::byte>();

    asio::io_context io;
    std::vector<Item> direct, tasked, piped;
    ScriptedStream once(script);
    asio::co_spawn(io, read_each(once, direct), asio::detached);
    auto queue = spawn_reader<ClientMsg>(io.get_executor(), std::make_unique<ScriptedStream>(script), read_client_msg);
    asio::co_spawn(io, take_all(*queue, tasked), asio::detached);
    Pipe pipe = make_pipe(4096);
    bool pipe_done = false;
    asio::co_spawn(io, feed(*pipe.writer, script, pipe_done), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await read_each(*pipe.reader, piped);
            pipe_done = true;
            pipe.reader.reset();  // a writer still waiting for room hears that nobody reads
        },
        asio::detached);
    io.run();

    require(!direct.empty() && last(direct.back()));
    require(direct.size() == tasked.size() && direct.size() == piped.size());
    for (std::size_t i = 0; i < direct.size(); ++i)
        require(same(direct[i], tasked[i]) && same(direct[i], piped[i]));
    return 0;
}
