// The reading of recorded Windows route listings: which lines are kept and
// which gateway each gives back.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/windows_routes.hpp"

namespace tarvo_tunnel::windows {
namespace {

using Lines = std::vector<std::string>;

std::string recorded(const std::string& name) {
  std::ifstream in("data/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowsRoutes, RoutePrintCaptureAndItsGateways) {
  const std::string output = recorded("route_print.txt");
  ASSERT_FALSE(output.empty());
  const Lines lines = captured_default_routes(output);
  EXPECT_EQ(lines, (Lines{"0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25",
                          "0.0.0.0          0.0.0.0         On-link          10.0.0.1      5",
                          "0.0.0.0          0.0.0.0     192.168.50.1   192.168.50.20     35",
                          "0.0.0.0          0.0.0.0      192.168.1.1  Default"}));
  // The gateway column, never the interface's own address; on-link rows
  // have none, and the persistent copy is not put back twice.
  EXPECT_EQ(restore_gateways(lines), (Lines{"192.168.1.1", "192.168.50.1"}));
}

TEST(WindowsRoutes, NetshCaptureAndItsGateways) {
  const std::string output = recorded("netsh_show_route.txt");
  ASSERT_FALSE(output.empty());
  const Lines lines = captured_default_routes(output);
  // Every line holding the text "0.0.0.0", 10.0.0.0/24 among them; only
  // rows with a gateway give one back.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "No       Manual    0    0.0.0.0/0                  12  192.168.1.1");  // no "\r"
  EXPECT_EQ(restore_gateways(lines), (Lines{"192.168.1.1", "10.20.0.1"}));
}

TEST(WindowsRoutes, GatewayOfOneLine) {
  struct Row {
    std::string line;
    std::optional<std::string> gateway;
  };
  const std::vector<Row> rows = {
      {"No Manual 0 0.0.0.0/0 12 192.168.1.1", "192.168.1.1"},
      {"0.0.0.0/0 via 192.168.1.1,", "192.168.1.1"},
      {"0.0.0.0/0 via 192.168.1.1 dev eth0 via 10.1.1.1", "192.168.1.1"},
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.100 25", "192.168.1.1"},
      {"0.0.0.0 0.0.0.0 On-link 10.0.0.1 5", std::nullopt},
      {"0.0.0.0/0 via", std::nullopt},
      {"No Manual 0 0.0.0.0/0 18 Tarvo", std::nullopt},
      {"No Manual 0 0.0.0.0/0 12 0.0.0.0", std::nullopt},
      {"nothing here", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(captured_route_gateway(r.line), r.gateway) << r.line;
}

TEST(WindowsRoutes, ProgramAndDriverPaths) {
  EXPECT_EQ(system_program_path("C:\\Windows", kRouteProgram), "C:\\Windows\\System32\\route.exe");
  EXPECT_EQ(system_program_path("C:\\Windows\\", kNetshProgram), "C:\\Windows\\System32\\netsh.exe");
  EXPECT_EQ(driver_library_path("C:\\Program Files\\Pendra"), "C:\\Program Files\\Pendra\\wintun.dll");
}

}  // namespace
}  // namespace tarvo_tunnel::windows
