#pragma once
// The stand-in Xray program (TARVO_FAKE_XRAY, the test target's) put where a
// test's service or program looks for it.

#include <filesystem>

namespace pendra_service_test {

// The stand-in as `dir`/xray, executable by its owner; the folder is made
// first. Its path.
inline std::filesystem::path install_fake_xray(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto program = dir / "xray";
  std::filesystem::copy_file(TARVO_FAKE_XRAY, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

}  // namespace pendra_service_test
