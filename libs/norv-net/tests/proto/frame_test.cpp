/*
 * Checks length-prefixed message framing over an in-memory pipe: test bytes or encoded messages go
 * into the writing end, and one frame at a time comes back through a body reader for the expected
 * message set, either directly or by way of a reader task and its queue. The fixture's tests share
 * one io_context that advances only when a helper polls it, so a test can stop, look at what is
 * still buffered, and then let waiting coroutines go on. Frames stay on the stream between steps,
 * so reads have to follow the order of the writes. The last test swaps the hand-polled context for
 * a thread pool.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <future>

#include "loopback.hpp"
#include "proto/frame.hpp"
#include "proto/pipe.hpp"
#include "proto/read_client_msg.hpp"
#include "proto/read_say.hpp"
#include "proto/read_server_msg.hpp"
#include "proto/reader.hpp"

namespace norv_net::proto {
namespace {

// Runs every handler that is ready until none is left; suspended coroutines
// stay suspended.
void drain(asio::io_context& ctx) {
    for (;;) {
        // A context that ran out of work is stopped, and a stopped one returns 0 from poll at
        // once. Without the restart, work spawned after an earlier drain would not run.
        ctx.restart();
        if (ctx.poll() == 0) break;
    }
}

// Spawns the task, polls until nothing is ready, then hands out its result. The optional lets T be
// a type without a default constructor. Since the whole context is drained, other coroutines
// suspended on it advance too; the window and reader task tests count on that. The task must be
// able to finish with what is already on the pipe.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    drain(ctx);
    if (!out) ADD_FAILURE() << "the task did not finish";
    return std::move(*out);
}

// For writes whose refusal log is of no interest to the test.
const LogSink quiet = [](std::string) {};

// Stands in for a message set: the body's text, or a refusal of an empty
// body or one that starts with "x".
const BodyReader<std::string> read_text = [](std::string_view body) -> Result<std::string> {
    std::string text(body);
    if (text.empty() || text[0] == 'x') return Err{std::string("not a message: \"" + text + "\"")};
    return text;
};

// Length prefix with the low byte first, each cast keeping the low 8 bits: 261 is 0x105 and
// becomes 05 01 00 00.
Bytes header(std::uint32_t n) { return {std::byte(n), std::byte(n >> 8), std::byte(n >> 16), std::byte(n >> 24)}; }

// Builds the expected wire form by hand, independent of the writer under test. The 12 bytes of
// {"t":"away"} become 0c 00 00 00 and the text, 16 bytes in all.
Bytes frame(std::string_view body) {
    Bytes out = header(static_cast<std::uint32_t>(body.size()));
    ByteView b = bytes_of(body);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Each test gets a new instance, so context and pipe start fresh. The aliases further down only
// give the test suites their names.
struct Fixture : ::testing::Test {
    asio::io_context ctx;
    // The window must hold a whole frame, because put finishes before anything reads. The largest
    // one here is 4 + 12582913 bytes, which fits in 16 MiB.
    Pipe pipe = make_pipe(16 << 20);

    // A failed assertion leaves only this helper, not the test that called it.
    void put(ByteView bytes) { ASSERT_TRUE(run(ctx, pipe.writer->write_all(bytes))); }
    // The result has two layers: the outer one tells success from an error, the inner optional is
    // empty when the stream ended cleanly. Hence the tests check "item && *item" before they take
    // the text with "**item".
    FrameItem<std::string> read(std::uint32_t limit = FrameLimit::message) {
        return run(ctx, read_message(*pipe.reader, limit, read_text));
    }
};

using FrameRead = Fixture;

// The limit is inclusive. An oversized frame is refused from its four length bytes alone, before
// any of the body is taken.
TEST_F(FrameRead, LengthAtTheLimitIsReadAndOneMoreIsRefusedUnread) {
    struct Case {
        const char* use;
        std::uint32_t limit;
    } cases[] = {
        {"hello", FrameLimit::hello},
        {"proof", FrameLimit::proof},
        {"message", FrameLimit::message},
        {"bundle", FrameLimit::bundle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use);
        std::string body(c.limit, 'a');
        put(frame(body));
        auto item = read(c.limit);
        ASSERT_TRUE(item && *item);
        EXPECT_EQ(**item, body);

        // One byte longer than the body that was just accepted.
        body += 'a';
        put(frame(body));
        item = read(c.limit);
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error(), NetError::protocol("a message of " + std::to_string(c.limit + 1) + " bytes"));
        EXPECT_EQ(pipe.writer->buffered(), c.limit + 1u);  // the body is left on the stream
        // The refused body would otherwise be taken for the next case's length prefix.
        pipe = make_pipe(16 << 20);
    }
    // Written as plain numbers, since the loop above follows the constants and would pass with any
    // value. 12 times 1048576 is 12582912.
    EXPECT_EQ(FrameLimit::message, 1048576u);
    EXPECT_EQ(FrameLimit::bundle, 12582912u);
}

// Takes its own copy to cut. n must not exceed the size, as resize would then pad with zero bytes
// instead of cutting.
Bytes first(Bytes bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

// A finish before the four length bytes are complete counts as a clean end, even after one to
// three of them. Once the length is known, a finish is an io error. A reset is an error at each of
// the three places tried.
TEST_F(FrameRead, StreamEndsAndFailures) {
    // Success with an empty optional, which is not the same as an error.
    const FrameItem<std::string> end = std::optional<std::string>();
    // Cuts count from the start of the frame. frame("hello") has 9 bytes, so 6 of them leave "he"
    // of the body and 7 leave "hel".
    struct Case {
        const char* what;
        Bytes sent;
        bool finish;  // else the stream is reset with "reset by peer"
        FrameItem<std::string> result;
    } cases[] = {
        {"finished at once", {}, true, end},
        {"finished after 1 length byte", first(header(5), 1), true, end},
        {"finished after 2 length bytes", first(header(5), 2), true, end},
        {"finished after 3 length bytes", first(header(5), 3), true, end},
        {"finished inside the body", first(frame("hello"), 6), true,
         Err{NetError::io("the stream ended inside a message")}},
        {"finished right after the length", header(5), true, Err{NetError::io("the stream ended inside a message")}},
        {"reset before the length", {}, false, Err{NetError::io("reset by peer")}},
        {"reset inside the length", first(header(5), 2), false, Err{NetError::io("reset by peer")}},
        {"reset inside the body", first(frame("hello"), 7), false, Err{NetError::io("reset by peer")}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Finish and reset both end a stream for good, so each case needs its own.
        pipe = make_pipe();
        put(c.sent);
        if (c.finish)
            pipe.writer->finish();
        else
            pipe.writer->reset("reset by peer");
        auto item = read();
        // Stops here on a mismatch, so that below c.result is known to hold the same side, value
        // or error, as item.
        ASSERT_EQ(item.ok(), c.result.ok());
        if (item)
            EXPECT_EQ(*item, *c.result);
        else
            EXPECT_EQ(item.error(), c.result.error());
    }
}

// Each read takes exactly one frame, however the bytes were grouped when written, and passes its
// body on unchanged.
TEST_F(FrameRead, BodiesGoWholeToTheReaderOfTheSet) {
    // Two frames in one write, the first with white space after its JSON
    // (the reader of the set decides about it), then an empty body and one
    // that the reader refuses.
    Bytes two = frame("{\"t\":\"respawned\"}\n  \t\r");
    Bytes second = frame("{\"t\":\"away\"}");
    two.insert(two.end(), second.begin(), second.end());
    put(two);
    put(frame(""));
    put(frame("xyz"));
    put(frame("{}"));
    // Lets the last read report the end; on an open stream it would stay suspended.
    pipe.writer->finish();

    auto item = read();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "{\"t\":\"respawned\"}\n  \t\r");
    item = read();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "{\"t\":\"away\"}");
    // A length of zero is not the end of the stream. The reader gets an empty text and its refusal
    // comes back as a message error.
    item = read();
    ASSERT_FALSE(item);
    // to_string puts the kind of the error before its text, while the comparison further down
    // looks at kind and text through NetError::message.
    EXPECT_EQ(item.error().to_string(), "message: not a message: \"\"");
    // A body the reader refuses leaves the stream at a frame boundary.
    item = read();
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), NetError::message("not a message: \"xyz\""));
    item = read();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "{}");
    item = read();
    ASSERT_TRUE(item);
    EXPECT_FALSE(*item);
}

TEST_F(FrameRead, EachSetThroughItsReader) {
    // What one end writes, the other reads back equal, for every set.
    ClientMsg hello = ClientMsg::Hello{"Ann", "ab", 11, 192, std::nullopt, true, std::nullopt, true, Pass{"d", "s"}};
    ServerMsg left = ServerMsg::Left{7};
    Say want = Say::Want{"abc", {asio::ip::make_address("2001:db8::1"), 30120}};
    Bundle bundle = Bundle::make("chat", {"a.lua"}, {{"a.lua", "print(1)\n"}});
    // The four frames wait on one stream. The length prefix does not say which set a body belongs
    // to, so the reads below must use the matching readers in this same order.
    ASSERT_TRUE(run(ctx, write_message(*pipe.writer, hello, quiet)));
    ASSERT_TRUE(run(ctx, write_message(*pipe.writer, left, quiet)));
    ASSERT_TRUE(run(ctx, write_message(*pipe.writer, want, quiet)));
    ASSERT_TRUE(run(ctx, write_bundle(*pipe.writer, bundle, quiet)));
    auto c = run(ctx, read_message<ClientMsg>(*pipe.reader, FrameLimit::hello, read_client_msg));
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(**c, hello);
    auto s = run(ctx, read_message<ServerMsg>(*pipe.reader, FrameLimit::message, read_server_msg));
    ASSERT_TRUE(s && *s);
    EXPECT_EQ(**s, left);
    auto m = run(ctx, read_message<Say>(*pipe.reader, FrameLimit::message, read_say));
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, want);
    auto b = run(ctx, read_message<Bundle>(*pipe.reader, FrameLimit::bundle, read_bundle));
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, bundle);
}

// White space after the JSON is accepted and anything else there is refused, both by
// read_client_msg and not by the framing. The refusals consume their frames, so the next read
// still finds a length prefix.
TEST_F(FrameRead, BodyRulesOfTheClientReader) {
    put(frame("{\"t\":\"respawned\"}\n  "));
    put(frame("{\"t\":\"respawned\"}x"));
    put(frame(""));
    auto read_client = [&] {
        return run(ctx, read_message<ClientMsg>(*pipe.reader, FrameLimit::message, read_client_msg));
    };
    auto item = read_client();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, ClientMsg(ClientMsg::Respawned{}));
    item = read_client();
    ASSERT_FALSE(item);
    // {"t":"respawned"} is 17 bytes long, which puts the x in column 18.
    EXPECT_EQ(item.error().to_string(), "message: trailing characters at line 1 column 18");
    item = read_client();
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().to_string(), "message: EOF while parsing a value at line 1 column 0");
}

using FrameWrite = Fixture;

// Compares the raw bytes on the stream with a frame built by hand, so a mistake shared by writer
// and reader would still show.
TEST_F(FrameWrite, MessagesGoOutAsLengthAndBody) {
    struct Case {
        const char* what;
        // The cases write different types through different functions; wrapping each in a callable
        // gives them one signature for the loop.
        std::function<asio::awaitable<NetResult<void>>(SendStream&)> write;
        std::string body;
    } cases[] = {
        {"ClientMsg", [](SendStream& s) { return write_message(s, ClientMsg::Respawned{}, quiet); }, "{\"t\":\"respawned\"}"},
        {"ServerMsg", [](SendStream& s) { return write_message(s, ServerMsg::Left{7}, quiet); }, "{\"t\":\"left\",\"id\":7}"},
        {"Say", [](SendStream& s) { return write_message(s, Say::Hosting{}, quiet); }, "{\"say\":\"hosting\"}"},
        {"Bundle",
         [](SendStream& s) {
             return write_bundle(s, Bundle{"a", "b", {}, {}}, quiet);
         },
         "{\"name\":\"a\",\"hash\":\"b\",\"scripts\":[],\"files\":{}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pipe = make_pipe();
        ASSERT_TRUE(run(ctx, c.write(*pipe.writer)));
        pipe.writer->finish();
        // Larger than the longest frame here, the bundle's 4 + 47 bytes, so surplus bytes would
        // show up in the comparison too.
        Bytes got(64);
        std::size_t n = *run(ctx, pipe.reader->read_some(got));
        got.resize(n);
        EXPECT_EQ(got, frame(c.body));
    }
}

// Refusals happen before the first byte goes out. Nothing is read in this test until the reader is
// dropped, so the buffered count is the sum of everything written so far.
TEST_F(FrameWrite, RefusedMessagesWriteNothingAndStreamFailuresAreIo) {
    // 1 MiB for messages, 12 MiB for a bundle: one byte over is refused.
    ClientMsg big = ClientMsg::Command{std::string(FrameLimit::message - 24, 'a')};
    // Encoding with no practical limit measures the real size, so the test fails here if the JSON
    // around the text ever changes length.
    ASSERT_EQ(encode_client_msg(big, SIZE_MAX)->size(), FrameLimit::message + 1);
    test_support::Lines told;
    const LogSink log = told.sink();
    auto wrote = run(ctx, write_message(*pipe.writer, big, log));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), NetError::protocol("refusing command: 1048577 bytes (limit 1048576)"));
    // The sender's log hears of it, in the refusal's own words.
    EXPECT_EQ(told.all(), std::vector<std::string>{"refusing command: 1048577 bytes (limit 1048576)"});

    // An empty bundle with these names is 47 bytes and the entry "f":"" adds 6. With 12582912 - 52
    // letters that makes 12582913.
    Bundle bundle{"a", "b", {}, {{"f", std::string(FrameLimit::bundle - 52, 'a')}}};
    ASSERT_EQ(encode_bundle(bundle, SIZE_MAX)->size(), FrameLimit::bundle + 1);
    wrote = run(ctx, write_bundle(*pipe.writer, bundle, log));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), NetError::protocol("refusing norv_net::proto::Bundle: 12582913 bytes (limit 12582912)"));
    // One letter less is exactly the limit and goes out. The count then shows one frame only, so
    // neither refused message left a length prefix or part of a body behind.
    bundle.files["f"].pop_back();
    EXPECT_TRUE(run(ctx, write_bundle(*pipe.writer, bundle, log)));
    EXPECT_EQ(pipe.writer->buffered(), 4 + FrameLimit::bundle);

    // The byte ff cannot occur in UTF-8, so encoding itself fails. That is a message error, not
    // the protocol error of a size refusal, and the stream stays as it was.
    wrote = run(ctx, write_message(*pipe.writer, ClientMsg::Command{"\xff"}, log));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().kind, NetError::Kind::Message);
    EXPECT_EQ(told.all().size(), 2u);  // the command and the bundle: a text the writer can't write is no size refusal
    EXPECT_EQ(pipe.writer->buffered(), 4 + FrameLimit::bundle);

    // Dropping the reading end is how the peer stops the stream. The next frame's 16 bytes would
    // fit in the window, so the failure comes from the stop and not from a lack of room.
    pipe.reader.reset();
    wrote = run(ctx, write_message(*pipe.writer, ClientMsg::Away{}, log));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), NetError::io("the stream was stopped by the peer"));
}

TEST_F(FrameWrite, WriterWaitsForTheWindowToOpen) {
    pipe = make_pipe(10);
    std::optional<NetResult<void>> wrote;
    const ClientMsg away = ClientMsg::Away{};
    // Spawned directly, because run expects its task to finish and this one must stay suspended.
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { wrote = co_await write_message(*pipe.writer, away, quiet); },
        asio::detached);
    drain(ctx);
    EXPECT_FALSE(wrote);  // 16 bytes do not fit a window of 10
    // The part that fits is sent ahead: the length and the first 6 bytes of the body.
    EXPECT_EQ(pipe.writer->buffered(), 10u);
    // Taking bytes opens the window, and the drain inside this read also resumes the writer, so
    // both sides are done when it returns.
    auto item = read();
    ASSERT_TRUE(wrote && *wrote);
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, "{\"t\":\"away\"}");
}

using ReaderTask = Fixture;

// The task reads ahead into the queue on its own, and next hands out the items in stream order.
// After the end, next keeps returning the end instead of waiting.
TEST_F(ReaderTask, QueuesMessagesThenTheEnd) {
    for (const char* body : {"one", "two", "three"})
        put(frame(body));
    pipe.writer->finish();
    // The task owns the reading end from here on, so the fixture's read can't be used any more.
    auto queue = spawn_reader(ctx.get_executor(), std::move(pipe.reader), read_text);
    for (const char* body : {"one", "two", "three"}) {
        auto item = run(ctx, queue->next());
        ASSERT_TRUE(item && *item);
        EXPECT_EQ(**item, body);
    }
    for (int i = 0; i < 2; ++i) {  // the end, and the end again
        auto item = run(ctx, queue->next());
        ASSERT_TRUE(item);
        EXPECT_FALSE(*item);
    }
}

TEST_F(ReaderTask, StopsAtTheFirstError) {
    put(frame("one"));
    // A length with no body of its own. A task that went on after the error would take the
    // following frame's bytes for it.
    put(header(FrameLimit::message + 1));
    put(frame("never read"));
    auto queue = spawn_reader(ctx.get_executor(), std::move(pipe.reader), read_text);
    auto item = run(ctx, queue->next());
    ASSERT_TRUE(item && *item);
    item = run(ctx, queue->next());
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), NetError::protocol("a message of 1048577 bytes"));
    // The error is handed out once; after it the queue reports the end.
    item = run(ctx, queue->next());
    ASSERT_TRUE(item);
    EXPECT_FALSE(*item);
    // The last frame is still there whole, its length and the 10 bytes of its text.
    EXPECT_EQ(pipe.writer->buffered(), 4 + 10u);
}

// The queue's budget is checked between messages: the task reads another one only while the queued
// bytes leave room, so the total can pass the 1200 by part of a message.
TEST_F(ReaderTask, FullQueueStopsReadingUntilTheConsumerTakes) {
    const std::string body(400, 'b');
    for (int i = 0; i < 10; ++i)
        put(frame(body));
    const std::size_t frame_size = 404;
    auto queue = spawn_reader(ctx.get_executor(), std::move(pipe.reader), read_text, 1200);
    drain(ctx);
    // Each message takes its 400 bytes and the queue's entry: two leave room, at three the task stops reading.
    const std::size_t three = queue->queued_bytes();
    // Three bodies alone make exactly 1200, so the excess is what the entries cost. The upper
    // bound keeps that under 200 bytes each, which also keeps two messages below the budget.
    EXPECT_GT(three, 1200u);
    EXPECT_LT(three, 1800u);
    EXPECT_EQ(pipe.writer->buffered(), 7 * frame_size);
    // A second drain changes nothing, so the task is really suspended and was not just caught
    // midway.
    drain(ctx);
    EXPECT_EQ(pipe.writer->buffered(), 7 * frame_size);

    auto item = run(ctx, queue->next());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(queue->queued_bytes(), three);  // took one, read one more
    // Ten frames less the first three and the one that filled the gap.
    EXPECT_EQ(pipe.writer->buffered(), 6 * frame_size);

    // Released, the queue's messages are discarded and the task stops
    // without reading on: the stream is let go, and the writer hears of it.
    queue.reset();
    drain(ctx);
    EXPECT_EQ(pipe.writer->buffered(), 6 * frame_size);
    auto wrote = run(ctx, pipe.writer->write_all(frame("late")));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), "the stream was stopped by the peer");
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator, which stands in for malloc's, counts for itself.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The heap the process uses now, as the allocator counts it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The budget holds for what the messages take in memory: tiny frames cost far more than their bodies.
TEST_F(ReaderTask, TheBudgetCountsTheMemoryOfSmallMessages) {
    // 60,000 frames of 16 bytes are 960,000 bytes, so put finishes without a reader.
    pipe = make_pipe(64 << 20);
    Bytes frames;
    for (int i = 0; i < 60'000; ++i) {
        Bytes one = frame("{\"t\":\"away\"}");
        frames.insert(frames.end(), one.begin(), one.end());
    }
    put(frames);
    // Assigning an empty vector gives the memory back, where clear would keep it. The baseline is
    // taken after that.
    frames = Bytes();
    const std::size_t before = heap_in_use();
    // No budget is passed, so this runs with the default one.
    auto queue = spawn_reader<ClientMsg>(ctx.get_executor(), std::move(pipe.reader), read_client_msg);
    drain(ctx);
    const std::size_t held = heap_in_use() - before;
    EXPECT_GT(pipe.writer->buffered(), 0u);  // the queue filled before the stream ran dry
    EXPECT_GE(queue->queued_bytes(), reader_queue_bytes);
    // The extra 1 MiB leaves room for the message that crosses the budget and for the allocator's
    // own overhead.
    EXPECT_LT(held, reader_queue_bytes + (1 << 20)) << held;
}

// Here the task is suspended in a read when its queue goes away, and that alone does not wake it.
// The first frame is still accepted; on its arrival the task finds the queue gone and lets the
// stream go, so the second write fails.
TEST_F(ReaderTask, ReleasedWhileWaitingItStopsAtTheNextItem) {
    auto queue = spawn_reader(ctx.get_executor(), std::move(pipe.reader), read_text);
    drain(ctx);
    queue.reset();
    put(frame("one"));
    drain(ctx);
    auto wrote = run(ctx, pipe.writer->write_all(frame("two")));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), "the stream was stopped by the peer");
}

TEST(ReaderTaskThreads, ManyFramesAcrossThreadsArriveInOrder) {
    // Writer, reader task and consumer on a pool of threads, with a window
    // and a queue small enough that each side waits on the other many times.
    asio::thread_pool pool(4);
    // Frames are 13 to 16 bytes long, so only about four fit in the window at a time.
    Pipe pipe = make_pipe(64);
    auto queue = spawn_reader(pool.get_executor(), std::move(pipe.reader), read_text, 100);
    constexpr int count = 2000;
    // Carries the number of messages that came in the right order out of the pool to the test's
    // thread.
    std::promise<int> in_order;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i)
                if (!co_await write_frame(*pipe.writer, "message " + std::to_string(i))) co_return;
            pipe.writer->finish();
        },
        asio::detached);
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            int n = 0;
            for (;;) {
                auto item = co_await queue->next();
                // Stops at an error, at the end of the stream or at the first message out of
                // order. Only an undisturbed run reaches the end with n equal to count.
                if (!item || !*item || **item != "message " + std::to_string(n)) break;
                ++n;
            }
            in_order.set_value(n);
        },
        asio::detached);
    auto done = in_order.get_future();
    // A deadlock between the three sides fails the test here instead of hanging it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(done.get(), count);
    // The coroutines refer to this function's locals, so the pool has to finish them before those
    // go out of scope.
    pool.join();
}

}  // namespace
}  // namespace norv_net::proto
