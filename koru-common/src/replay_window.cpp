#include "koru_common/replay_window.hpp"

#include <limits>

namespace koru_common::replay_window {

void ReplayWindow::shift_up(std::uint64_t d) noexcept {
  if (d >= kSize) {
    seen_.fill(0);
    return;
  }
  // A left shift of the 2048-bit number whose bit 0 is mark 0: whole words
  // move up by d / 64, and the remaining bits carry into the next word.
  const unsigned words = static_cast<unsigned>(d / 64);
  const unsigned bits = static_cast<unsigned>(d % 64);
  if (bits == 0) {
    for (unsigned i = kWords; i-- > words;) seen_[i] = seen_[i - words];
  } else {
    for (unsigned i = kWords - 1; i > words; --i)
      seen_[i] = (seen_[i - words] << bits) | (seen_[i - words - 1] >> (64 - bits));
    seen_[words] = seen_[0] << bits;
  }
  for (unsigned i = 0; i < words; ++i) seen_[i] = 0;
}

bool ReplayWindow::check_and_update(std::uint64_t counter) noexcept {
  if (counter == std::numeric_limits<std::uint64_t>::max()) return false;
  if (counter > highest_) {
    shift_up(counter - highest_);
    set(0);
    highest_ = counter;
    return true;
  }
  const std::uint64_t back = highest_ - counter;
  if (back >= kSize || test(back)) return false;
  set(back);
  return true;
}

}  // namespace koru_common::replay_window
