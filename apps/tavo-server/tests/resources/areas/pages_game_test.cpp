// A game that shows a map joins over QUIC on 127.0.0.1, with the resources
// thread running beside the game server: it gets one empty area page, and
// one more when it connects again.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "resources/thread/thread.hpp"
#include "server/join_server.hpp"
#include "server/players.hpp"
#include "temp_dir.hpp"
#include "weather/cycle.hpp"

namespace tavo::resources {
namespace {

namespace proto = norv_net::proto;
using namespace std::chrono_literals;
using norv_net::test_support::JoinServer;
using norv_net::test_support::TestGame;

// The pages a game was sent, read off its stream until it ends.
struct Pages {
    std::mutex lock;
    std::vector<proto::Page> got;

    std::size_t count() {
        std::lock_guard guard(lock);
        return got.size();
    }
};

asio::awaitable<void> read_pages(std::shared_ptr<TestGame> game, std::shared_ptr<Pages> pages) {
    for (;;) {
        auto item = co_await game->next();
        if (!item || !*item) co_return;
        if (const auto* page = std::get_if<proto::ServerMsg::ModPage>(&(**item).value)) {
            std::lock_guard guard(pages->lock);
            pages->got.push_back(page->page);
        }
    }
}

TEST(PagesGame, AMapCapableGameGetsOneEmptyPagePerConnection) {
    JoinServer s;
    TempDir dir;
    auto log = std::make_shared<norv_net::test_support::Lines>();
    ThreadSetup setup{s.handle,
                      dir.path(),
                      std::make_shared<norv_net::server::AdminSet>(),
                      std::make_shared<weather::Weather>([] { return std::uint64_t{1}; }),
                      [log](std::string line) { log->sink()(std::move(line)); },
                      [](const std::string&, const ThreadParts&) -> Result<Resource> {
                          return norv_net::Err{std::string("no resources here")};
                      },
                      [](std::promise<void> done) { done.set_value(); }};
    ResourcesSender sender = start_thread(std::move(setup));

    EXPECT_TRUE(s.run([&]() -> asio::awaitable<void> {
        auto first = std::make_shared<Pages>();
        auto ann = std::make_shared<TestGame>(co_await s.game());
        proto::ClientMsg::Hello hello = ann->hello("Ann");
        hello.mod_v1 = norv_net::server::kAreaPages;
        EXPECT_TRUE(norv_net::test_support::as<proto::ServerMsg::Welcome>(co_await ann->join(hello)));
        asio::co_spawn(s.io, read_pages(ann, first), asio::detached);
        EXPECT_TRUE(co_await s.until([&] { return first->count() == 1; }));
        // Several place passes later there is still that one page.
        co_await s.settle(1500ms);
        EXPECT_EQ(first->count(), 1u);
        if (first->count() != 1) co_return;
        EXPECT_TRUE(first->got[0].records.empty());
        EXPECT_EQ(first->got[0].seq, 1u);

        // The same key on a new connection replaces the first and gets its own page.
        auto again = std::make_shared<Pages>();
        auto back = std::make_shared<TestGame>(co_await s.game(ann->identity()));
        EXPECT_TRUE(norv_net::test_support::as<proto::ServerMsg::Welcome>(co_await back->join(hello)));
        asio::co_spawn(s.io, read_pages(back, again), asio::detached);
        EXPECT_TRUE(co_await s.until([&] { return again->count() == 1; }));
        co_await s.settle(1500ms);
        EXPECT_EQ(again->count(), 1u);
        EXPECT_EQ(first->count(), 1u);
    }));
    s.handle.set_hook(nullptr);
    EXPECT_TRUE(stop_all(sender, 10s));
}

}  // namespace
}  // namespace tavo::resources
