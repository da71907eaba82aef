#pragma once
// The calling thread's random generator for choices that need no secrecy (a
// host out of several, a padding length, a connection id), seeded once per
// thread from the system's generator. Keys, nonces and anything a peer must
// not guess come from RAND_bytes instead.
//
//   std::uniform_int_distribution<std::size_t> pick(0, n - 1);
//   const std::size_t i = pick(koru_common::thread_rng());

#include <random>

namespace koru_common {

std::mt19937_64& thread_rng();

}  // namespace koru_common
