#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "koru_common/crypto/siphash.hpp"

namespace {

using koru_common::crypto::SipHash13;
using koru_common::crypto::siphash13;

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Made with CPython 3.11 (its bytes hash is SipHash-1-3; PYTHONHASHSEED=0
// zeroes the keys): PYTHONHASHSEED=0 /usr/bin/python3 -c
//   "print(format(hash(bytes(range(n))) & (2**64-1), '016x'))"
// Lengths around the 8-byte block edge and several blocks.
TEST(SipHash13, MatchesCPythonBytesHashUnderZeroKeys) {
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {7, 0x2f098ab0c751325aULL},
      {8, 0xead411e67ebe2eeaULL},
      {15, 0xf30eb725bb91c9eaULL},
      {64, 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(counting(c.length)), c.hash) << c.length;
  EXPECT_EQ(siphash13(std::vector<std::uint8_t>{'a'}), 0x407448d2b89b1813ULL);
}

TEST(SipHash13, PiecesHashAsTheWhole) {
  const std::vector<std::uint8_t> all = counting(64);
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    SipHash13 h;
    h.update(std::span(all).first(cut));
    for (std::size_t i = cut; i < all.size(); ++i) h.update_byte(all[i]);
    EXPECT_EQ(h.finish(), siphash13(all)) << cut;
  }
  SipHash13 text;
  text.update(std::string_view("hello world"));
  text.update_byte(0xFF);
  EXPECT_EQ(text.finish(), 0x7161eb5598bec7cfULL);
  EXPECT_EQ(text.finish(), text.finish());  // finishing leaves the state as it was
}

}  // namespace
