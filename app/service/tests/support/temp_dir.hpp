#pragma once
// The service tests' folders: the shared temporary folder with a path join;
// whole-file reads and writes are the profile tests' (support/files.hpp).

#include <filesystem>
#include <string_view>

#include <koru_test/peer_process.hpp>

#include "support/files.hpp"

namespace pendra_service_test {

using tarvo_profile_test::slurp;
using tarvo_profile_test::spill;

class TempDir {
 public:
  explicit TempDir(std::string_view /*what the test calls it*/) {}
  const std::filesystem::path& path() const noexcept { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_.path() / name; }

 private:
  koru_test::TempDir dir_;
};

}  // namespace pendra_service_test
