#pragma once
// The process heap. A large load (a document of hundreds of thousands of
// rules: its text, its tree, the parsed rules, the compile's indexes) frees
// most of what it made, but the C library keeps freed memory that lies
// between live blocks for the process instead of giving it back, so the
// resident size after the load stays at its peak.

namespace koru_common::heap {

// Gives the heap's free pages back to the system (glibc's malloc_trim; on
// other C libraries nothing). Costs a walk over the free blocks: for after a
// load, not for a hot path.
void release_free_memory() noexcept;

}  // namespace koru_common::heap
