#include "koru_common/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace koru_common::heap {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void map_large_blocks(std::size_t bytes) noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

}  // namespace koru_common::heap
