#include "restls/record_mask.hpp"

#include <algorithm>

#include <koru_common/crypto/blake3.hpp>

namespace koru_transport::restls {

std::pair<tls13::Bytes, bool> apply_record_mask(std::span<const std::uint8_t> record,
                                                std::span<const std::uint8_t, 32> mask_key,
                                                std::span<const std::uint8_t, 32> server_random,
                                                bool explicit_nonce_allowed) {
  tls13::Bytes out(record.begin(), record.end());
  std::array<std::uint8_t, 16> mask{};
  koru_common::crypto::blake3::Hasher::keyed(mask_key).update(server_random).finalize(mask);
  std::size_t start = 5;
  bool explicit_nonce = false;
  if (explicit_nonce_allowed && out.size() > 12) {
    const bool zero = std::all_of(out.begin() + 5, out.begin() + 13, [](std::uint8_t b) { return b == 0; });
    if (zero) {
      start = 13;
    } else {
      explicit_nonce = true;
    }
  }
  for (std::size_t i = 0; i < 16 && start + i < out.size(); ++i) out[start + i] ^= mask[i];
  return {std::move(out), explicit_nonce};
}

}  // namespace koru_transport::restls
