#pragma once
// The executor a listener runs one accepted connection's whole task on.

#include <typeinfo>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace koru_listener {

// A strand for one connection. Over the runtime's io_context it wraps that
// context's executor directly: every pending wait of the connection holds a
// copy of its executor, and this form is a third of the size of a strand over
// the type-erased executor.
inline asio::any_io_executor connection_strand(const asio::any_io_executor& tasks) {
  using Strand = asio::strand<asio::any_io_executor>;
  asio::any_io_executor base = tasks;
  // A strand given as the task executor only orders the listener's own work:
  // the connection's strand runs on what it wraps.
  for (int hop = 0; hop < 4 && base.target_type() == typeid(Strand); ++hop) {
    const Strand* strand = base.target<Strand>();
    if (strand == nullptr) break;
    base = strand->get_inner_executor();
  }
  if (base.target_type() == typeid(asio::io_context::executor_type)) {
    if (const auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  }
  return asio::make_strand(tasks);
}

}  // namespace koru_listener
