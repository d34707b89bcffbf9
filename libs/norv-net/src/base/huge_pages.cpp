#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define TAVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_ASAN 1
#endif
#endif
// Under ASan a released block may not be touched, as freed heap memory may not; elsewhere the marks do nothing.
#include <sanitizer/asan_interface.h>
#if defined(TAVO_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace norv_net::huge_pages {

namespace {

constexpr std::size_t kClasses = std::countr_zero(kChunk) - std::countr_zero(kMinBlock) + 1;
// Empty chunks kept for the next block of any size: queues that grow through the sizes together empty the chunks
// of one size as they fill those of the next, and a fresh chunk costs the kernel a clear of 2 MiB.
constexpr std::size_t kSpareChunks = 16;
// Of those, made ahead when too few were released: queues that grow together ask for chunks in bursts.
constexpr std::size_t kMadeAhead = 4;

// Null when the kernel gives no memory. The chunk comes backed by memory: its first touch may have the kernel
// compact memory for a huge page, which takes milliseconds, and that is better done before the chunk is needed.
std::byte* map_chunk() {
    // Twice the size, so that an aligned chunk lies inside; the rest goes back at once.
    void* got = mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) return nullptr;
    auto* start = static_cast<std::byte*>(got);
    auto* chunk = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(start) + kChunk - 1) & ~(kChunk - 1));
    if (chunk != start) munmap(start, std::size_t(chunk - start));
    if (std::byte* end = chunk + kChunk; end != start + 2 * kChunk) munmap(end, std::size_t(start + 2 * kChunk - end));
    // Without huge pages (a kernel that has them off) the chunk still works in small ones.
    (void)madvise(chunk, kChunk, MADV_HUGEPAGE);
    (void)madvise(chunk, kChunk, MADV_POPULATE_WRITE);
#if defined(TAVO_ASAN)
    // The leak checker looks for pointers in the heap, and the blocks hold the payloads' only ones.
    __lsan_register_root_region(chunk, kChunk);
#endif
    ASAN_POISON_MEMORY_REGION(chunk, kChunk);
    return chunk;
}

void unmap_chunk(std::byte* chunk) {
#if defined(TAVO_ASAN)
    __lsan_unregister_root_region(chunk, kChunk);
#endif
    ASAN_UNPOISON_MEMORY_REGION(chunk, kChunk);
    munmap(chunk, kChunk);
}

// Blocks of one size. A released block holds the next released one, and those are taken again before the
// chunk's untouched rest, so that releasing never allocates.
struct Chunk {
    std::byte* base;
    std::size_t size_class;
    std::size_t used = 0;
    std::size_t carved = 0;
    void* released = nullptr;
    // In the list of the chunks of its size that have a block left.
    Chunk* prev = nullptr;
    Chunk* next = nullptr;
};

class Pool {
public:
    // The spares are made by a thread of their own, so that a block asked for under a lock (an outbox's, as its
    // queue grows) finds its chunk ready. Never joined: the pool lives as long as the process.
    Pool() {
        std::thread([this] { keep_spares(); }).detach();
    }

    void* allocate(std::size_t bytes) {
        assert(std::has_single_bit(bytes) && bytes >= kMinBlock && bytes <= kChunk);
        const std::size_t size_class = class_of(bytes);
        std::lock_guard guard(lock_);
        if (!with_room_[size_class]) add_chunk(size_class);
        Chunk& chunk = *with_room_[size_class];
        void* block;
        if (chunk.released) {
            block = chunk.released;
            ASAN_UNPOISON_MEMORY_REGION(block, bytes);
            chunk.released = *static_cast<void**>(block);
        } else {
            block = chunk.base + chunk.carved++ * bytes;
            ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        }
        if (++chunk.used == kChunk / bytes) unlink(chunk);
        return block;
    }

    std::size_t size_of(const void* block) {
        std::lock_guard guard(lock_);
        return kMinBlock << chunk_of(block).size_class;
    }

    void release(void* block) {
        std::lock_guard guard(lock_);
        Chunk& chunk = chunk_of(block);
        const std::size_t bytes = kMinBlock << chunk.size_class;
        if (chunk.used-- == kChunk / bytes) link(chunk);
        if (chunk.used == 0) {
            unlink(chunk);
            std::byte* base = chunk.base;
            chunks_.erase(base);
            ASAN_POISON_MEMORY_REGION(base, kChunk);
            if (spare_count_ < kSpareChunks)
                spares_[spare_count_++] = base;
            else
                unmap_chunk(base);
            return;
        }
        *static_cast<void**>(block) = chunk.released;
        chunk.released = block;
        ASAN_POISON_MEMORY_REGION(block, bytes);
    }

    Usage usage() {
        std::lock_guard guard(lock_);
        return {chunks_.size(), spare_count_};
    }

private:
    static std::size_t class_of(std::size_t bytes) {
        return std::size_t(std::countr_zero(bytes) - std::countr_zero(kMinBlock));
    }

    void add_chunk(std::size_t size_class) {
        std::byte* base;
        if (spare_count_ > 0) {
            base = spares_[--spare_count_];
            if (spare_count_ < kMadeAhead) wanted_.notify_one();
        } else if (base = map_chunk(); !base) {
            throw std::bad_alloc();
        }
        try {
            link(chunks_.emplace(base, Chunk{base, size_class}).first->second);
        } catch (...) {
            unmap_chunk(base);
            throw;
        }
    }

    void keep_spares() {
        std::unique_lock guard(lock_);
        for (;;) {
            wanted_.wait(guard, [this] { return spare_count_ < kMadeAhead; });
            guard.unlock();
            std::byte* chunk = map_chunk();
            guard.lock();
            if (!chunk) {
                // Without memory now, try again when the next spare is taken.
                wanted_.wait(guard);
            } else if (spare_count_ < kSpareChunks) {
                spares_[spare_count_++] = chunk;
            } else {
                // Released chunks filled the spares meanwhile.
                guard.unlock();
                unmap_chunk(chunk);
                guard.lock();
            }
        }
    }

    void link(Chunk& chunk) {
        Chunk*& head = with_room_[chunk.size_class];
        chunk.prev = nullptr;
        chunk.next = head;
        if (head) head->prev = &chunk;
        head = &chunk;
    }

    void unlink(Chunk& chunk) {
        (chunk.prev ? chunk.prev->next : with_room_[chunk.size_class]) = chunk.next;
        if (chunk.next) chunk.next->prev = chunk.prev;
        chunk.prev = chunk.next = nullptr;
    }

    Chunk& chunk_of(const void* block) {
        auto* base = reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunk - 1));
        auto found = chunks_.find(base);
        assert(found != chunks_.end());
        return found->second;
    }

    std::mutex lock_;
    std::unordered_map<std::byte*, Chunk> chunks_;
    // Per block size, the chunks that have a block left.
    std::array<Chunk*, kClasses> with_room_{};
    std::array<std::byte*, kSpareChunks> spares_{};
    std::size_t spare_count_ = 0;
    // Wakes keep_spares() when a spare was taken.
    std::condition_variable wanted_;
};

// Never destroyed: arrays may be released by other statics' destructors at exit.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

void* allocate(std::size_t bytes) { return pool().allocate(bytes); }

std::size_t size_of(const void* block) { return pool().size_of(block); }

void release(void* block) noexcept { pool().release(block); }

Usage usage() { return pool().usage(); }

}  // namespace norv_net::huge_pages
