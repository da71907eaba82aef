#pragma once
// The calling thread's random generator for choices that need no secrecy
// (a host out of several, a padding length), seeded from the system.

#include <cstdint>
#include <random>

#include <openssl/rand.h>

namespace koru_transport {

inline std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng([] {
    std::uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed);
    return seed;
  }());
  return rng;
}

}  // namespace koru_transport
