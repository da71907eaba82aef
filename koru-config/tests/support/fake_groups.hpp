#pragma once
// Group builders for tests of the configuration build: while it lives every
// group kind builds a plain selector (a FakeOutbound), and each build is
// remembered with its kind, its member names and its place in the order.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/proxy_group_parser.hpp"

#include "support/fake_outbound.hpp"

namespace koru_config::test_support {

class FakeGroups {
 public:
  FakeGroups() {
    for (std::size_t i = 0; i < kGroupKindCount; ++i) {
      GroupBuilderRegistry::global().set(
          static_cast<GroupKind>(i),
          [this](const GroupOptions& options) -> koru_common::Result<koru_common::AdapterPtr, std::string> {
            std::vector<std::string> names;
            for (const auto& member : options.members) names.emplace_back(member->name());
            std::lock_guard lock(mu_);
            members[options.name] = std::move(names);
            kinds[options.name] = std::string(to_string(options.kind));
            order.push_back(options.name);
            return std::make_shared<FakeOutbound>(options.name, koru_common::AdapterType::Selector);
          });
    }
  }
  ~FakeGroups() {
    for (std::size_t i = 0; i < kGroupKindCount; ++i)
      GroupBuilderRegistry::global().set(static_cast<GroupKind>(i), {});
  }
  FakeGroups(const FakeGroups&) = delete;
  FakeGroups& operator=(const FakeGroups&) = delete;

  std::map<std::string, std::vector<std::string>> members;  // by group name
  std::map<std::string, std::string> kinds;                 // by group name
  std::vector<std::string> order;                           // group names in build order

 private:
  std::mutex mu_;
};

}  // namespace koru_config::test_support
