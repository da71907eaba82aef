// The restls mask over the first encrypted record: where it starts with and
// without an explicit nonce, and that it undoes itself.

#include <gtest/gtest.h>

#include "restls/record_mask.hpp"

namespace {

using namespace koru_transport;
using tls13::Bytes;

TEST(RestlsMask, MasksTheFirstPayloadBytesAfterAnyZeroNonce) {
  std::array<std::uint8_t, 32> key{}, random{};
  key[0] = 1;
  random[0] = 2;
  Bytes rec = {23, 3, 3, 0, 40};
  rec.insert(rec.end(), 40, 0);
  auto [zero_nonce, flag0] = restls::apply_record_mask(rec, key, random, true);
  EXPECT_FALSE(flag0);
  EXPECT_EQ(Bytes(zero_nonce.begin() + 5, zero_nonce.begin() + 13), Bytes(8, 0));
  EXPECT_NE(Bytes(zero_nonce.begin() + 13, zero_nonce.begin() + 29), Bytes(16, 0));
  EXPECT_EQ(Bytes(zero_nonce.begin() + 29, zero_nonce.end()), Bytes(16, 0));
  rec[12] = 1;
  auto [nonce, flag1] = restls::apply_record_mask(rec, key, random, true);
  EXPECT_TRUE(flag1);
  EXPECT_EQ(Bytes(nonce.begin() + 21, nonce.end()), Bytes(rec.begin() + 21, rec.end()));
  // Masking twice gives the record back; without explicit nonces it starts at 5.
  auto [once, f2] = restls::apply_record_mask(rec, key, random, false);
  auto [twice, f3] = restls::apply_record_mask(once, key, random, false);
  EXPECT_EQ(twice, rec);
  EXPECT_FALSE(f2 || f3);
  EXPECT_NE(Bytes(once.begin() + 5, once.begin() + 21), Bytes(rec.begin() + 5, rec.begin() + 21));
}

}  // namespace
