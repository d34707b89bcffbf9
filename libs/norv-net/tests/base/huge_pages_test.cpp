#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/huge_pages.hpp"

namespace norv_net {
namespace {

using huge_pages::kChunk;

std::size_t chunks_for(std::size_t blocks, std::size_t bytes) {
    const std::size_t per_chunk = kChunk / bytes;
    return (blocks + per_chunk - 1) / per_chunk;
}

// The empty chunks the pool keeps for the next blocks at most, and of those the ones it makes ahead.
constexpr std::size_t kKept = 16;
constexpr std::size_t kMadeAhead = 4;

// Blocks of a size are aligned to it, never overlap, are taken again once released, and the chunks go back to the
// kernel with their last blocks (but for the few kept), also when the blocks are released out of order.
TEST(HugePages, BlocksAreDisjointReusedAndTheirChunksGoBack) {
    struct Case {
        std::size_t bytes, blocks;
    } cases[] = {
        {64, kChunk / 64 + 3},
        {4096, 2 * (kChunk / 4096) + 1},
        {128 * 1024, 100},
        {kChunk, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const huge_pages::Usage before = huge_pages::usage();
        std::vector<std::byte*> blocks;
        for (std::size_t i = 0; i < c.blocks; ++i) {
            auto* block = static_cast<std::byte*>(huge_pages::allocate(c.bytes));
            std::memset(block, int(i & 0xff), c.bytes);
            blocks.push_back(block);
        }
        const std::size_t peak = huge_pages::usage().in_use;
        EXPECT_GE(peak, chunks_for(c.blocks, c.bytes));
        EXPECT_LE(peak, before.in_use + chunks_for(c.blocks, c.bytes));
        std::vector<std::byte*> sorted = blocks;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sorted[i]) % c.bytes, 0u);
            if (i > 0) {
                EXPECT_GE(sorted[i] - sorted[i - 1], std::ptrdiff_t(c.bytes));
            }
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(huge_pages::size_of(blocks[i]), c.bytes);
            EXPECT_EQ(blocks[i][c.bytes - 1], std::byte(i & 0xff));
        }

        // Every other one released and taken again: no new chunk.
        for (std::size_t i = 0; i < blocks.size(); i += 2)
            huge_pages::release(blocks[i]);
        for (std::size_t i = 0; i < blocks.size(); i += 2)
            blocks[i] = static_cast<std::byte*>(huge_pages::allocate(c.bytes));
        EXPECT_EQ(huge_pages::usage().in_use, peak);

        // From the middle outwards, so that chunks empty in another order than they filled.
        std::rotate(blocks.begin(), blocks.begin() + std::ptrdiff_t(blocks.size() / 2), blocks.end());
        for (std::byte* block : blocks)
            huge_pages::release(block);
        const huge_pages::Usage after = huge_pages::usage();
        EXPECT_EQ(after.in_use, before.in_use);
        EXPECT_LE(after.spare, kKept);
    }
}

// The kept chunks are made ahead by the pool's own thread and come backed by memory, so that a block asked for under
// a lock does not wait for the kernel to clear (or compact) memory for it.
TEST(HugePages, KeptChunksAreMadeAheadAndBackedBeforeTheirFirstUse) {
    huge_pages::release(huge_pages::allocate(kChunk));
    for (int i = 0; i < 10000 && huge_pages::usage().spare < kMadeAhead; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(huge_pages::usage().spare, kMadeAhead);

    void* block = huge_pages::allocate(kChunk);
    std::vector<unsigned char> pages(kChunk / std::size_t(sysconf(_SC_PAGESIZE)));
    ASSERT_EQ(mincore(block, kChunk, pages.data()), 0);
    EXPECT_EQ(std::size_t(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })),
              pages.size());
    huge_pages::release(block);
}

TEST(HugePages, ArraysStartValueInitialisedAndDestroyTheirElements) {
    auto shared = std::make_shared<int>(7);
    {
        auto owners = huge_pages::make_array<std::shared_ptr<int>>(8);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(owners[i], nullptr);
            owners[i] = shared;
        }
        EXPECT_EQ(shared.use_count(), 9);
    }
    EXPECT_EQ(shared.use_count(), 1);

    // A block taken again (and first written over) starts zeroed as well.
    for (int round = 0; round < 2; ++round) {
        auto words = huge_pages::make_array<std::uint64_t>(16);
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(words[i], 0u);
            words[i] = ~std::uint64_t(0);
        }
    }
}

// The point of the chunks: the kernel may back them with huge pages (unless it has them off).
TEST(HugePages, ChunksAreEligibleForHugePages) {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string setting;
    std::getline(enabled, setting);
    if (setting.empty() || setting.find("[never]") != std::string::npos) GTEST_SKIP() << "no huge pages here";

    auto block = huge_pages::make_array<std::uint64_t>(kChunk / 8);
    const auto at = reinterpret_cast<std::uintptr_t>(block.get());
    EXPECT_EQ(at % kChunk, 0u);
    std::ifstream smaps("/proc/self/smaps");
    std::optional<bool> eligible;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
        } else if (inside && line.starts_with("THPeligible:")) {
            eligible = line.find('1') != std::string::npos;
        }
    }
    ASSERT_TRUE(eligible.has_value()) << "no THPeligible line for the chunk";
    EXPECT_TRUE(*eligible);
}

}  // namespace
}  // namespace norv_net
