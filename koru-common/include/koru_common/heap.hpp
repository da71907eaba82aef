#pragma once
// The process heap. A large load (a document of hundreds of thousands of
// rules: its text, its tree, the parsed rules, the compile's indexes) frees
// most of what it made, but the C library keeps freed memory that lies
// between live blocks for the process instead of giving it back, so the
// resident size after the load stays at its peak.

#include <cstddef>

namespace koru_common::heap {

// Gives the heap's free pages back to the system (glibc's malloc_trim; on
// other C libraries nothing). Costs a walk over the free blocks: for after a
// load, not for a hot path.
void release_free_memory() noexcept;

// Input below which a load (a document and the rule payloads it reads) frees
// too little for release_free_memory to be worth its walk: the trim's
// madvise flushes the TLB of every CPU the process runs on, once per free
// stretch of pages, and a process that starts a small engine per task (the
// latency test's, a document of a few KiB) would spend more on it than on
// the task. Above it a start keeps what it freed: a document of 320 KiB
// left 2.2 MB more resident untrimmed, one of 80 KiB 0.5 MB.
inline constexpr std::size_t kLargeLoad = std::size_t{64} << 10;

// release_free_memory after a load of `loaded_bytes` of input; nothing when
// that is under kLargeLoad.
void release_free_memory_after(std::size_t loaded_bytes) noexcept;

// Serves every block of at least `bytes` from a mapping of its own, given
// back to the system as soon as it is freed (glibc's mmap threshold, fixed;
// on other C libraries nothing). The C library otherwise raises that
// threshold to the size of the largest mapped block freed so far, so that
// after a large load the big tables of the next step come from the heap and
// their pages stay with the process once they are freed. For a process that
// loads large documents, set once at its start.
void map_large_blocks(std::size_t bytes) noexcept;

}  // namespace koru_common::heap
