// The log events of the configuration build: exact texts, order, levels,
// targets and fields. The listener-entry and rematch-target warnings are
// tested where the load makes them (listeners_test, load_config_test).

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include "load/build_diagnostics.hpp"

namespace {

namespace bd = koru_config::build_diagnostics;
namespace log = koru_common::log;

std::vector<std::string> messages(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) out.push_back(r.message);
  return out;
}

TEST(TunDiagnostics, StackWordsAndIgnoredKeys) {
  log::Capture cap;
  for (const char* stack : {"MIXED", "gVisor", "mips", "lwip", "System", "other"})
    bd::warn_tun_stack_replaced(stack);
  bd::warn_tun_outbound_interface_ignored();
  bd::warn_tun_inet6_address_ignored();
  bd::warn_tun_listener_stack_replaced("t", "Mixed");
  bd::warn_tun_listener_inet6_address_ignored("t");
  EXPECT_EQ(
      messages(cap),
      (std::vector<std::string>{
          "tun.stack: mixed is system here — kernel TCP, and UDP parsed in the pump rather than by a "
          "userspace "
          "stack",
          "tun.stack: gvisor is not available; using the userspace (lwip) stack",
          "tun.stack: mips is not available; using the userspace (lwip) stack",
          "tun.outbound-interface: only used when auto-route captures all traffic ('auto-route: true'); "
          "ignored",
          "tun.inet6-address: only used when auto-route captures all traffic ('auto-route: true'); ignored "
          "(the "
          "device stays IPv4-only)",
          "listeners[t].stack: mixed is system here — kernel TCP, and UDP parsed in the pump rather than by "
          "a "
          "userspace stack",
          "listeners[t].inet6-address: only used when auto-route captures all traffic ('auto-route: true' or "
          "'global'); ignored (the device stays IPv4-only)"}));
}

TEST(OtherDiagnostics, FieldsTargetsAndLevels) {
  const log::Level before = log::level();
  log::set_level(log::Level::Debug);
  log::Capture cap;
  bd::info_global_selector_created("DIRECT");
  bd::warn_group_parse_failed("g", "bad");
  bd::warn_provider_fetch_failed_using_cache("sub", "proxy-provider 'sub': timed out",
                                             "/d/provider_sub.yaml");
  const std::vector<std::string> causes{"connect failed", "refused"};
  bd::warn_direct_fetch_fallback("proxy dial failed", causes);
  bd::debug_reserved_provider_header("Content-Length");
  bd::debug_reserved_provider_header("a\"b");
  bd::info_ech_config_fetched("p", "q.example", 70);
  bd::info_geodata_auto_updated("/d/geoip.dat", 12);
  log::set_level(before);

  const auto records = cap.records();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].line(),
            "INFO koru_config: Auto-created GLOBAL selector with all proxies primary=DIRECT");
  EXPECT_EQ(records[1].message, "Failed to parse proxy group 'g': bad");
  EXPECT_EQ(records[2].target, "koru_config::proxy_provider");
  EXPECT_EQ(records[2].message,
            "proxy-provider 'sub': HTTP provider fetch failed (timed out); using the cache at "
            "/d/provider_sub.yaml");
  EXPECT_EQ(*records[2].field("provider"), "sub");
  EXPECT_EQ(*records[2].field("error"), "proxy-provider 'sub': timed out");
  EXPECT_EQ(records[3].target, "koru_config::internal_http");
  EXPECT_EQ(records[3].message, "proxy dial failed: connect failed: refused; falling back to a direct fetch");
  EXPECT_EQ(records[4].level, log::Level::Debug);
  EXPECT_EQ(records[4].message, "ignoring reserved provider header \"Content-Length\"");
  EXPECT_EQ(records[5].message, "ignoring reserved provider header \"a\\\"b\"");
  EXPECT_EQ(records[6].target, "koru_config::ech_dns");
  EXPECT_EQ(*records[6].field("len"), "70");
  EXPECT_EQ(*records[6].field("query"), "q.example");
  EXPECT_EQ(records[7].target, "koru_config::geodata");
  EXPECT_EQ(records[7].message, "auto-update: /d/geoip.dat updated (12 bytes)");

  EXPECT_TRUE(bd::is_reserved_provider_header("HOST"));
  EXPECT_TRUE(bd::is_reserved_provider_header("Proxy-Authorization"));
  EXPECT_FALSE(bd::is_reserved_provider_header("x-token"));
}

// A level the set level filters out is still formatted for a live capture:
// what reads the load's events back (koru-cli check) sees every one.
TEST(OtherDiagnostics, FilteredLevelsStillReachACapture) {
  const log::Level before = log::level();
  log::set_level(log::Level::Error);
  log::Capture cap;
  bd::warn_tun_stack_replaced("mixed");
  bd::warn_group_parse_failed("g", "bad");
  bd::debug_reserved_provider_header("te");
  log::set_level(before);
  EXPECT_EQ(messages(cap),
            (std::vector<std::string>{
                "tun.stack: mixed is system here — kernel TCP, and UDP parsed in the pump rather than by a "
                "userspace stack",
                "Failed to parse proxy group 'g': bad", "ignoring reserved provider header \"te\""}));
}

}  // namespace
