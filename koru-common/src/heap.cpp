#include "koru_common/heap.hpp"

// Under a sanitizer its own allocator serves every block and glibc's heap is
// never used: its trim would walk a heap that is not set up (two threads
// trimming at once crash there), and its options would steer nothing.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KORU_GLIBC_HEAP 1
#include <malloc.h>
#endif

namespace koru_common::heap {

void release_free_memory() noexcept {
#if defined(KORU_GLIBC_HEAP)
  ::malloc_trim(0);
#endif
}

void release_free_memory_after(std::size_t loaded_bytes) noexcept {
  if (loaded_bytes >= kLargeLoad) release_free_memory();
}

void map_large_blocks(std::size_t bytes) noexcept {
#if defined(KORU_GLIBC_HEAP)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

}  // namespace koru_common::heap
