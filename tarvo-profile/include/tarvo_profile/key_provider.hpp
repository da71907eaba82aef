#pragma once
// Where the profile store file's key comes from: the store asks its provider
// for the key at every seal and open and keeps no copy of its own.

#include <array>
#include <cstdint>
#include <string>

#include <koru_common/result.hpp>

#include "tarvo_profile/store_error.hpp"

namespace tarvo_profile {

// An AES-256 key.
using Key = std::array<std::uint8_t, 32>;

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // A text for diagnostics; it never shows the key.
  virtual std::string describe() const = 0;
  // The key, or an error that the store passes on unchanged.
  virtual koru_common::Result<Key, StoreError> key() const = 0;
};

}  // namespace tarvo_profile
