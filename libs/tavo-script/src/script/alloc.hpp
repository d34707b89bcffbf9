#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::script {

// The allocator a state is made with: it refuses growth past the cap, so a
// script that allocates too much gets Lua's memory error instead of the
// machine's memory. A shrink or a free never fails, as Lua requires.
class CappedAlloc {
public:
    explicit CappedAlloc(std::uint64_t cap) : cap_(cap) {}

    // lua_Alloc; `ud` is the CappedAlloc.
    static void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

    std::uint64_t used_memory() const { return used_; }
    std::uint64_t cap() const { return cap_; }

private:
    std::uint64_t cap_;
    std::uint64_t used_ = 0;
};

}  // namespace tavo::script
