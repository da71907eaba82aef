#pragma once
// A program or peer that a test needs (a server, a tool, an interpreter with
// its modules) and that scripts/setup installs:
//
//   KORU_REQUIRE_PEER(koru_test::find_program("unbound"), "unbound is not installed");
//
// Missing, the test is skipped, saying why; under CI (CI=true), where
// scripts/setup has run, it fails instead, so that a lost peer never passes
// for a green run. A missing privilege or an absent platform feature is no
// peer: such tests go on skipping with their reason (GTEST_SKIP).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace koru_test {

// True under CI (CI=true).
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Whether Debian's interpreter, /usr/bin/python3, imports every module of
// `modules` (space-separated, e.g. "h2 cryptography"); with none, whether it
// runs at all. The tests never take another python3 from PATH: it may lack
// the packages that scripts/setup installs for Debian's.
inline bool have_python_modules(const std::string& modules = "") {
  std::string imports;
  std::string_view rest = modules;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const auto word = rest.substr(0, space);
    if (!word.empty()) imports += "import " + std::string(word) + "; ";
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  const std::string command = "/usr/bin/python3 -c '" + imports + "pass' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace koru_test

// Skips the test with `why` when `present` is false; fails it under CI.
#define KORU_REQUIRE_PEER(present, why)      \
  do {                                        \
    if (!(present)) {                         \
      if (::koru_test::in_ci()) FAIL() << why; \
      GTEST_SKIP() << why;                    \
    }                                         \
  } while (0)
