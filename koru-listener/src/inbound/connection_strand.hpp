#pragma once
// The executor a listener runs one accepted connection's whole task on.

#include <asio/any_io_executor.hpp>

#include <koru_common/light_strand.hpp>

namespace koru_listener {

// A strand for one connection. Over the runtime's io_context it wraps that
// context's executor directly: every pending wait of the connection holds a
// copy of its executor, and this form is a third of the size of a strand over
// the type-erased executor.
inline asio::any_io_executor connection_strand(const asio::any_io_executor& tasks) {
  return koru_common::task::light_strand(tasks);
}

}  // namespace koru_listener
