#include "script/alloc.hpp"

#include <cstdlib>

namespace tavo::script {

void* CappedAlloc::allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto& self = *static_cast<CappedAlloc*>(ud);
    // Without a block, Lua passes the kind of object in osize, not a size.
    if (ptr == nullptr) osize = 0;
    if (nsize == 0) {
        std::free(ptr);
        self.used_ -= osize;
        return nullptr;
    }
    if (nsize > osize && nsize - osize > self.cap_ - self.used_) return nullptr;
    void* moved = std::realloc(ptr, nsize);
    if (moved == nullptr) {
        if (nsize > osize) return nullptr;
        // A shrink must not fail: the old, larger block serves.
        moved = ptr;
    }
    self.used_ = self.used_ - osize + nsize;
    return moved;
}

}  // namespace tavo::script
