/*
 * Answers whether the CPU has AES instructions, from CPUID on x86 and from the kernel's capability
 * bits on 64-bit ARM Linux; other targets report none.
 */
#include "koru_common/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace koru_common::cpu {
namespace {

bool probe_aes() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

}  // namespace

bool has_aes_instructions() noexcept {
  // The probe runs on the first call only; initialisation of a function-local static is
  // thread-safe.
  static const bool kHasAes = probe_aes();
  return kHasAes;
}

}  // namespace koru_common::cpu
