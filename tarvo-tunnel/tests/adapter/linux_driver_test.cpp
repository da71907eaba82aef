// What the Linux platform does without a device of its own: an absent TUN
// control device makes the adapter unavailable, and the DNS step goes to
// resolvectl only while systemd-resolved runs.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "adapter/linux_driver.hpp"
#include "support/fakes.hpp"
#include "tarvo_tunnel/adapter.hpp"

namespace tarvo_tunnel {
namespace {

class NamedDevice final : public AdapterDevice {
 public:
  const std::string& name() const override { return name_; }
  StepResult set_mtu(std::uint32_t) override { return {}; }
  StepResult set_address(std::string_view) override { return {}; }
  StepResult set_netmask(std::string_view) override { return {}; }
  StepResult set_gateway(std::string_view) override { return {}; }

 private:
  std::string name_ = "tarvo";
};

TEST(LinuxDriver, WithoutTheControlDeviceTheAdapterIsUnavailable) {
  koru_common::runtime::Runtime rt(1);
  auto adapter = make_tun_adapter("/nonexistent/net/tun");
  EXPECT_FALSE(adapter->is_available());
  EXPECT_EQ(test::run(rt, adapter->status()),
            (TunStatus{std::nullopt, std::nullopt, false, AdapterState::Inactive}));
  auto created = test::run(rt, adapter->create());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "wintun driver missing");
}

TEST(LinuxDriver, DnsGoesToResolvectlOnlyWhileResolvedRuns) {
  koru_common::runtime::Runtime rt(1);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-resolved-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const auto socket = dir / "io.systemd.Resolve";
  auto runner = std::make_shared<test::FakeRunner>();
  LinuxDriverOptions options;
  options.control_device = "/nonexistent/net/tun";
  options.resolved_socket = socket.string();
  options.runner = runner;
  auto driver = make_linux_driver(options);
  auto device = std::make_shared<NamedDevice>();

  ASSERT_TRUE(test::run(rt, driver->set_dns_servers(device, {"10.0.0.1"})));
  EXPECT_TRUE(runner->calls().empty());

  std::ofstream(socket) << "";
  ASSERT_TRUE(test::run(rt, driver->set_dns_servers(device, {"10.0.0.1"})));
  EXPECT_EQ(runner->calls(), std::vector<std::string>{"dns tarvo 10.0.0.1"});
  EXPECT_EQ(runner->programs(), std::vector<std::string>{"/usr/bin/resolvectl"});

  runner->fail("dns tarvo 10.0.0.1",
               "/usr/bin/resolvectl exited 1: Failed to set DNS configuration: Link tarvo not known");
  auto failed = test::run(rt, driver->set_dns_servers(device, {"10.0.0.1"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "/usr/bin/resolvectl exited 1: Failed to set DNS configuration: Link tarvo not known");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvo_tunnel
