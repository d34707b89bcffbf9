#pragma once

#include <cstddef>
#include <memory>
#include <string>


#include "proto/stream.hpp"

namespace norv_net::proto {

struct PipeState;

// The writing end of an in-memory stream.
class PipeWriter : public SendStream {
public:
    explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
    ~PipeWriter() override;  // resets the stream unless it was finished

    asio::awaitable<Result<void>> write_all(ByteView bytes) override;
    // The reader sees the end once it has taken every byte.
    void finish();
    // The reader's next read fails with the text, whatever is still queued.
    void reset(std::string text);
    // Bytes written and not yet read.
    std::size_t buffered() const;

private:
    std::shared_ptr<PipeState> state_;
};

// The reading end of an in-memory stream.
class PipeReader : public RecvStream {
public:
    explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
    ~PipeReader() override;  // the writer's next write fails

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> into) override;

private:
    std::shared_ptr<PipeState> state_;
};

struct Pipe {
    std::unique_ptr<PipeWriter> writer;
    std::unique_ptr<PipeReader> reader;
};

// A stream held in memory, with a window like a QUIC stream's flow control:
// the writer waits while `window` bytes are unread. Both ends may be used
// from any thread.
Pipe make_pipe(std::size_t window = 1 << 20);

}  // namespace norv_net::proto
