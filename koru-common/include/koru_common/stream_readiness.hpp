#pragma once
// Readiness of a stream that holds what it received itself (a user-space
// stack's connection): a copy loop waits for bytes without lending the stream
// a buffer, so an idle connection holds none.
//
//   if (auto* r = dynamic_cast<StreamReadiness*>(&stream); r && r->waits_readable()) {
//     if (!r->readable_now()) co_await r->wait_readable();   // no buffer held meanwhile
//     ... take a buffer and read ...
//   }

#include <asio/awaitable.hpp>

namespace koru_common {

class StreamReadiness {
 public:
  virtual ~StreamReadiness() = default;
  // False when this stream cannot tell after all (a wrapper over a stream
  // that cannot); the other two are then unused.
  virtual bool waits_readable() const noexcept = 0;
  // True when a read would complete without waiting (bytes, the end of the
  // stream or an error to report).
  virtual bool readable_now() const noexcept = 0;
  // Completes once readable_now() is true; cancellable like a read.
  virtual asio::awaitable<void> wait_readable() = 0;
};

}  // namespace koru_common
