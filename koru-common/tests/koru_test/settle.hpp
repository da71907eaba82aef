#pragma once
// Runs what is ready on a context until nothing is: a waiter still queued
// keeps the context busy, so run() would not return.

#include <asio/io_context.hpp>

namespace koru_test {

inline void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) io.restart();
}

}  // namespace koru_test
