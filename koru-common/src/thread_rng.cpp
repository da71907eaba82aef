#include "koru_common/thread_rng.hpp"

#include <cstdint>

#include <openssl/rand.h>

namespace koru_common {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng([] {
    std::uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed);
    return seed;
  }());
  return rng;
}

}  // namespace koru_common
