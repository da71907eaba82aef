// The processor feature probe against what the kernel reports.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "koru_common/cpu_features.hpp"

using namespace koru_common;

namespace {

// Whether the kernel lists the processor flag `flag` ("flags" on x86,
// "Features" on AArch64 in /proc/cpuinfo); none when it lists no flags.
std::optional<bool> kernel_lists_flag(const std::string& flag) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream key_text(line.substr(0, colon));
    std::string key;
    key_text >> key;
    if (key != "flags" && key != "Features") continue;
    std::istringstream words(line.substr(colon + 1));
    for (std::string word; words >> word;)
      if (word == flag) return true;
    return false;
  }
  return std::nullopt;
}

}  // namespace

// The AES probe reads the processor itself; the kernel's flag list is an
// independent account of the same bit.
TEST(CpuFeatures, AesProbeAgreesWithTheKernelsFlags) {
  const std::optional<bool> listed = kernel_lists_flag("aes");
  if (!listed) GTEST_SKIP() << "/proc/cpuinfo lists no processor flags here";
  EXPECT_EQ(cpu::has_aes_instructions(), *listed);
}
