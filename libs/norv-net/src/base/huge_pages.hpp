#pragma once

// Memory for the large arrays that every worker walks at random, the outboxes' rings and indexes: blocks carved
// from 2 MiB chunks that the kernel is asked to back with huge pages, so that a fan-out over hundreds of
// megabytes does not take a page walk per outbox. A chunk goes back to the kernel once its last block is released.

#include <cstddef>
#include <memory>
#include <type_traits>

namespace norv_net::huge_pages {

constexpr std::size_t kChunk = std::size_t(2) << 20;
constexpr std::size_t kMinBlock = 64;

// `bytes` is a power of two from kMinBlock to kChunk; the block is aligned to it. Safe from any thread.
// Throws std::bad_alloc when the kernel gives no memory.
void* allocate(std::size_t bytes);
// What the block was allocated with.
std::size_t size_of(const void* block);
void release(void* block) noexcept;
// The chunks held from the kernel now: those with blocks, and the empty ones kept for the next.
struct Usage {
    std::size_t in_use = 0;
    std::size_t spare = 0;
};
Usage usage();

template <class T>
struct Delete {
    void operator()(T* array) const noexcept {
        std::destroy_n(array, size_of(array) / sizeof(T));
        release(array);
    }
};

template <class T>
using Array = std::unique_ptr<T[], Delete<T>>;

// `count` value-initialised elements; count * sizeof(T) is a block size as for allocate().
template <class T>
Array<T> make_array(std::size_t count) {
    static_assert(alignof(T) <= kMinBlock && std::is_nothrow_default_constructible_v<T>);
    T* array = static_cast<T*>(allocate(count * sizeof(T)));
    std::uninitialized_value_construct_n(array, count);
    return Array<T>(array);
}

}  // namespace norv_net::huge_pages
