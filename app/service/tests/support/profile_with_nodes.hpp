#pragma once
// A profile as a subscription leaves it in the store: the profile tests'
// record (tarvo_profile_test::make_profile) with the given nodes as its
// proxies, each enabled.
//
//   ASSERT_TRUE(store->insert(pendra_service_test::profile_with_nodes("p1", {a, b})));

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tarvo_node/node.hpp>
#include <tarvo_profile/store.hpp>

#include "support/store_fixture.hpp"

namespace pendra_service_test {

inline tarvo_profile::Profile profile_with_nodes(std::string id, const std::vector<tarvo_node::Node>& nodes,
                                                 std::string_view created_at = "2024-05-01T10:00:00Z") {
  auto profile = tarvo_profile_test::make_profile(std::move(id), created_at);
  for (const auto& n : nodes) {
    auto proxy = tarvo_profile::Proxy::from_node(n);
    proxy.enabled = true;
    profile.config.proxies.push_back(std::move(proxy));
  }
  return profile;
}

}  // namespace pendra_service_test
