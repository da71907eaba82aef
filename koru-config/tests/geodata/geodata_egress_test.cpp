// The download egress chosen by name: built-in targets, proxies and groups of
// the adapter map, and the order in which the two are tried.

#include <gtest/gtest.h>

#include "geodata/geodata_egress.hpp"
#include <memory>
#include <string>

#include "proxies/proxy_test_util.hpp"

namespace {

using koru_common::AdapterType;
using koru_config::AdapterRegistry;
using koru_config::EgressTarget;
using koru_config::resolve_egress_target;

AdapterRegistry map_of(std::initializer_list<std::pair<const char*, AdapterType>> entries) {
  AdapterRegistry map;
  for (const auto& [name, type] : entries) map[name] = std::make_shared<proxy_test::FakeOutbound>(name, type);
  return map;
}

TEST(GeodataEgress, NamesResolveInOrder) {
  const AdapterRegistry adapters = map_of({{"DIRECT", AdapterType::Shadowsocks},
                                           {"direct", AdapterType::Vmess},
                                           {"Proxy", AdapterType::Selector},
                                           {"GLOBAL", AdapterType::Selector},
                                           {"hk-node-with-a-long-name", AdapterType::Trojan}});
  const AdapterRegistry empty;
  enum class Want { None, Pass, Reject, Adapter };
  struct Case {
    const char* name;
    const AdapterRegistry* map;
    Want want;
    const char* builtin;  // canonical built-in name, or the adapter's key
  };
  const Case cases[] = {
      // An exact built-in name wins over an adapter of the same name.
      {"DIRECT", &adapters, Want::Pass, "DIRECT"},
      // A differently cased built-in name is an adapter first.
      {"direct", &adapters, Want::Adapter, "direct"},
      {"direct", &empty, Want::Pass, "DIRECT"},
      {"Direct", &adapters, Want::Pass, "DIRECT"},
      {"reject-drop", &adapters, Want::Reject, "REJECT-DROP"},
      {"REJECT-DROP", &adapters, Want::Reject, "REJECT-DROP"},
      {"Reject", &empty, Want::Reject, "REJECT"},
      {"PASS", &adapters, Want::Pass, "PASS"},
      {"pass", &adapters, Want::Pass, "PASS"},
      {"pass-rule", &empty, Want::Pass, "PASS-RULE"},
      {"compatible", &empty, Want::Pass, "COMPATIBLE"},
      {"Proxy", &adapters, Want::Adapter, "Proxy"},
      // Adapter keys compare as exact bytes.
      {"proxy", &adapters, Want::None, ""},
      {"hk-node-with-a-long-name", &adapters, Want::Adapter, "hk-node-with-a-long-name"},
      // GLOBAL and BLOCK are no built-ins of this table.
      {"GLOBAL", &adapters, Want::Adapter, "GLOBAL"},
      {"GLOBAL", &empty, Want::None, ""},
      {"BLOCK", &adapters, Want::None, ""},
      {"DIRECTX", &empty, Want::None, ""},
      {"DIREC", &empty, Want::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = resolve_egress_target(c.name, *c.map);
    switch (c.want) {
      case Want::None:
        EXPECT_FALSE(target.has_value());
        break;
      case Want::Pass:
      case Want::Reject:
        ASSERT_TRUE(target.has_value());
        EXPECT_TRUE(target->is_builtin());
        EXPECT_EQ(target->rejects(), c.want == Want::Reject);
        EXPECT_EQ(target->builtin, c.builtin);
        EXPECT_EQ(target->adapter, nullptr);
        break;
      case Want::Adapter:
        ASSERT_TRUE(target.has_value());
        ASSERT_EQ(target->kind, EgressTarget::Kind::Adapter);
        EXPECT_FALSE(target->rejects());
        EXPECT_EQ(target->adapter, c.map->at(c.builtin));
        break;
    }
  }
}

TEST(GeodataEgress, AnAdapterResultSharesTheMapsAdapter) {
  AdapterRegistry adapters = map_of({{"Proxy", AdapterType::Selector}});
  const auto before = adapters.at("Proxy").use_count();
  {
    const auto target = resolve_egress_target("Proxy", adapters);
    ASSERT_TRUE(target && target->adapter);
    EXPECT_EQ(target->adapter->name(), "Proxy");
    EXPECT_EQ(adapters.at("Proxy").use_count(), before + 1);
  }
  EXPECT_EQ(adapters.at("Proxy").use_count(), before);
  EXPECT_EQ(adapters.size(), 1u);
}

}  // namespace
