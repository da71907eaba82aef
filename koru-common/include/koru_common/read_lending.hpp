#pragma once
// Reads lent in place: a stream that holds what it received in buffers of its
// own (a user-space stack's connection) lends those bytes to a copy loop,
// which writes them on from where they lie and then says how many it wrote.
// Only those count as read (and only they make room for more from the peer);
// the rest stays lent, first in line for the next loan.
//
//   if (auto* lending = dynamic_cast<ReadLending*>(&stream))
//     if (ReadLender* lender = lending->lender_now()) {
//       IoResult<ReadLender::Loan> loan = lender->lend(64 * 1024);  // never waits
//       ... a vectored write of loan->slices takes n bytes ...
//       lender->consumed(n);
//     }
//
// A wrapper stream (a read-ahead) lends through the stream under it once its
// own bytes are read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "koru_common/io_error.hpp"

namespace koru_common {

class ReadLender {
 public:
  struct Loan {
    // Valid until the next call on the lender.
    std::span<const std::span<const std::uint8_t>> slices;
    std::size_t bytes = 0;  // of all slices together
    bool end = false;       // no bytes: the stream has ended (a read would return 0)
  };
  // The most slices one loan holds.
  static constexpr std::size_t kMaxSlices = 64;

  virtual ~ReadLender() = default;
  // The bytes at hand now, at most `max`, those lent before first; never
  // waits. No bytes and no end: nothing at hand (wait for the stream's
  // readiness). A failure as a read reports it, once no lent byte is left.
  virtual IoResult<Loan> lend(std::size_t max) = 0;
  // The first `n` bytes of the last loan were written on (n at most its
  // bytes); the rest stays lent.
  virtual void consumed(std::size_t n) = 0;
};

class ReadLending {
 public:
  virtual ~ReadLending() = default;
  // The lender that serves this stream's reads now, or nullptr while it
  // cannot lend (a wrapper that still holds bytes of its own).
  virtual ReadLender* lender_now() noexcept = 0;
};

}  // namespace koru_common
