#pragma once
// light_strand: the strand a connection's or a stack's tasks run on. Apart
// from task.hpp so that a file can make one without seeing task::spawn's
// joinable form (which would then win over the detached one in
// task_local.hpp).

#include <asio/any_io_executor.hpp>

namespace koru_common::task {

// A new strand over the io_context that `executor` runs on, when it is that
// context's executor or a strand (or strands) over it; else a new strand over
// `executor`. The type-erased executor holds a strand over the io_context's
// own executor in place, so that its copies (every wait and resumption of a
// coroutine makes some) allocate nothing; a strand over a type-erased
// executor is too large for that and lives on the heap, shared.
asio::any_io_executor light_strand(const asio::any_io_executor& executor);

}  // namespace koru_common::task
