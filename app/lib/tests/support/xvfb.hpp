#pragma once
// Xvfb on a free display of its own, for the tests that need an X server.
//
//   auto x = pendra_test::Xvfb::start(dir.path());
//   ASSERT_TRUE(x);   // x->display: ":N"

#include <filesystem>
#include <memory>
#include <string>

#include <koru_test/peer_process.hpp>

namespace pendra_test {

struct Xvfb {
  std::unique_ptr<koru_test::Peer> server;
  std::string display;  // ":N"
  std::filesystem::path log;
  // Null when no display came up; the servers' logs are in `dir`. `screen`
  // is Xvfb's "WxHxD" for screen 0, empty for its default.
  static std::unique_ptr<Xvfb> start(const std::filesystem::path& dir, const std::string& screen = "");
};

}  // namespace pendra_test
