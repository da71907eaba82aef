// The Xray executable of a program started with a data folder of its own:
// the version it reports, the integrity check and the connect all use the
// copy installed in that folder's "kernels", where its update installs.

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_xray.hpp"
#include "support/program_fixture.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using nlohmann::json;
using pendra_test::Home;
using pendra_test::answer;

class Kernels : public pendra_test::ProgramTest {};

TEST_F(Kernels, TheDataFoldersXrayIsTheOneUsed) {
  Home home;
  // The stand-in, marked with a version of its own, as the update leaves it.
  const auto folder = home.data() / "kernels" / "xray" / "9.9.9";
  std::ofstream(pendra_service_test::install_fake_xray(folder), std::ios::app | std::ios::binary)
      << "\nfake-xray-version=9.9.9\n";
  pendra_test::write_file(home.data() / "kernels" / "xray" / "current.txt", "9.9.9");

  auto p = start_program(home, "/status/204", json::object(), {.env = {{"XRAY_BIN_DIR", ""}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(answer(*p, "pendra_version_info")["xray_version"], "9.9.9");
  ASSERT_TRUE(pendra_test::eventually([&] { return std::filesystem::exists(home.data() / "integrity.json"); }));
  EXPECT_EQ(answer(*p, "pendra_integrity_status")["status"], "ok");

  // A node only Xray serves (VLESS over XHTTP) connects through that copy.
  const auto ids = subscribe(
      *p, "X", {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(koru_test::free_port()) +
                    "?type=xhttp&path=%2Fx&security=none#x"});
  ASSERT_EQ(ids.size(), 1u);
  const json addr = answer(*p, "pendra_connect", {{"nodeId", ids[0]}});
  ASSERT_TRUE(addr.is_string()) << p->output();
  EXPECT_EQ(answer(*p, "pendra_state")["backend"], "xray");
  peers.write("hello.txt", "through the data folder's xray");
  // (The stand-in serves SOCKS5 and CONNECT only.)
  EXPECT_EQ(pendra_test::fetch_through(addr.get<std::string>(), web().url("/file/hello.txt"), "socks5h"),
            "through the data folder's xray");
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
