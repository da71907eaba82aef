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

}  // namespace koru_common::heap
