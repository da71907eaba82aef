// Lookups in the outbound graph: the control/resolver leaves, the places of
// names and members, and the by-name lookup.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <koru_common/adapter.hpp>
#include "graph/outbound_lookup.hpp"

namespace {

namespace ol = koru_config::outbound_lookup;
using koru_common::AdapterType;

// Just the two questions the helpers ask of an outbound.
struct FakeAdapter {
  std::string name;
  AdapterType kind;
  bool rematch = false;
  AdapterType adapter_type() const { return kind; }
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> rematch_target() const {
    if (!rematch) return std::nullopt;
    return std::make_pair(std::optional<std::string>("r"), std::optional<std::string>());
  }
};
using FakePtr = std::shared_ptr<FakeAdapter>;

FakePtr adapter(std::string name, AdapterType kind, bool rematch = false) {
  return std::make_shared<FakeAdapter>(FakeAdapter{std::move(name), kind, rematch});
}

TEST(OutboundGraph, FindAdapterByKindStopsAtEachLeaf) {
  // A rematch node counts whatever its kind; a DNS outbound counts without a target.
  const std::vector<FakePtr> list{adapter("ss", AdapterType::Shadowsocks),
                                  adapter("re", AdapterType::Direct, true), adapter("dns", AdapterType::Dns),
                                  adapter("tail", AdapterType::Http)};
  auto it = list.begin();
  auto first = ol::find_adapter_by_kind(it, list.end());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->name, "re");
  auto second = ol::find_adapter_by_kind(it, list.end());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->name, "dns");
  EXPECT_EQ(it - list.begin(), 3);
  EXPECT_FALSE(ol::find_adapter_by_kind(it, list.end()));
  EXPECT_EQ(it, list.end());

  // The real adapter handle fits the same template.
  const std::vector<koru_common::AdapterPtr> none;
  auto rit = none.begin();
  EXPECT_FALSE(ol::find_adapter_by_kind(rit, none.end()));
  const std::vector<std::string> names{"x"};
  auto nit = names.begin();
  EXPECT_FALSE(
      ol::position_of_non_leaf_member(nit, names.end(), std::map<std::string, koru_common::AdapterPtr>{})
          .found);
}

TEST(OutboundGraph, Positions) {
  const std::vector<std::string> names{"dns", "missing", "ss", "ss"};
  const std::map<std::string, FakePtr> table{{"dns", adapter("dns", AdapterType::Dns)},
                                             {"ss", adapter("ss", AdapterType::Shadowsocks)}};
  auto it = names.begin();
  EXPECT_EQ(ol::position_of_non_leaf_member(it, names.end(), table), (ol::Position{true, 2}));
  it = names.begin();
  EXPECT_EQ(ol::position_of_non_leaf_member(it, names.end(), std::map<std::string, FakePtr>{}),
            ol::Position{});

  it = names.begin();
  EXPECT_EQ(ol::position_of_name(it, names.end(), "ss"), (ol::Position{true, 2}));
  it = names.begin();
  EXPECT_EQ(ol::position_of_name(it, names.end(), "SS"), ol::Position{});
  EXPECT_EQ(it, names.end());

  const auto lookup = ol::lookup_adapter_by_name(table);
  const auto found = lookup("ss");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), table.at("ss").get());
  EXPECT_EQ(table.at("ss").use_count(), 2);
  EXPECT_FALSE(lookup("Ss"));
}

}  // namespace
