// The walk from a geodata egress through the document's groups to a
// dialer-proxy chain or a proxy provider.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_proxy_group.hpp"
#include "geodata/egress_walk.hpp"

namespace {

namespace ew = koru_config::egress_walk;
using nlohmann::json;

// A document slice with the two lists the egress walk reads.
struct Doc {
  // Both lists are optional so that a case can leave them out altogether, as `empty` does. An
  // absent list has to read like one with no entries.
  std::optional<std::vector<koru_config::RawProxy>> proxies;
  std::optional<std::vector<koru_config::RawProxyGroup>> proxy_groups;
};

// The dialer is raw JSON, not a string, so that a case can store a value of the wrong type, such
// as the number 5.
koru_config::RawProxy proxy(std::string name, std::optional<json> dialer = std::nullopt) {
  koru_config::RawProxy p{{"name", json(name)}, {"type", json("ss")}};
  if (dialer) p["dialer-proxy"] = *dialer;
  return p;
}

koru_config::RawProxyGroup group(std::string name, std::vector<std::string> members) {
  koru_config::RawProxyGroup g;
  g.name = std::move(name);
  g.type = "select";
  g.proxies = std::move(members);
  return g;
}

TEST(OutboundGraph, EgressWalk) {
  const std::set<std::string> no_providers;
  const std::set<std::string> providers{"sub"};
  struct Case {
    const char* name;
    Doc doc;
    const std::set<std::string>* providers;
    const char* egress;
    bool free;
  };
  Doc plain{std::vector{proxy("a"), proxy("b")}, std::vector{group("g", {"a", "b", "DIRECT"})}};
  Doc dialer{std::vector{proxy("a"), proxy("b", json("a"))}, std::vector{group("g", {"a", "b"})}};
  // U+3000 is the ideographic space, so the blank check has to know Unicode white space as well as
  // the ASCII space and tab.
  Doc blank_dialer{std::vector{proxy("a"), proxy("b", json(" \t\u3000"))},
                   std::vector{group("g", {"a", "b"})}};
  Doc numeric_dialer{std::vector{proxy("a", json(5))}, std::vector{group("g", {"a"})}};
  Doc uses = plain;
  // Only "sub" is in the provider set. It stands second, so a walk that looked at the first name
  // alone would wrongly call the group free.
  uses.proxy_groups->at(0).use = std::vector<std::string>{"other", "sub"};
  Doc include_all = plain;
  include_all.proxy_groups->at(0).include_all = true;
  // The group lists only the plain "a". The entry "x" with its dialer can be reached through
  // include-all-proxies alone.
  Doc include_proxies{std::vector{proxy("a"), proxy("x", json("a"))}, std::vector{group("g", {"a"})}};
  include_proxies.proxy_groups->at(0).include_all_proxies = true;
  Doc cycle{std::vector{proxy("a")}, std::vector{group("g1", {"g2"}), group("g2", {"g1", "a"})}};
  // "b" is not a listed proxy: a non-blank dialer text is enough to make "a" a chain. The walk
  // must also get past g2's link back to g1 to see "a" at all.
  Doc cycle_to_dialer{std::vector{proxy("a", json("b"))},
                      std::vector{group("g1", {"g2"}), group("g2", {"g1", "a"})}};
  Doc empty;
  // With the same provider set, "nothing" and "DIRECT" are free but "GLOBAL" is not, although no
  // document declares a group of that name: GLOBAL takes in the providers by itself.
  const Case cases[] = {
      {"plain members", plain, &no_providers, "g", true},
      {"member with dialer-proxy", dialer, &no_providers, "g", false},
      {"blank dialer-proxy is unset", blank_dialer, &no_providers, "g", true},
      {"non-text dialer-proxy is unset", numeric_dialer, &no_providers, "g", true},
      {"use names a provider", uses, &providers, "g", false},
      {"use without providers", uses, &no_providers, "g", true},
      {"include-all with a provider", include_all, &providers, "g", false},
      {"include-all without sources", include_all, &no_providers, "g", true},
      {"include-all-proxies with a dialer entry", include_proxies, &no_providers, "g", false},
      {"groups in a cycle", cycle, &no_providers, "g1", true},
      {"cycle reaching a dialer", cycle_to_dialer, &no_providers, "g1", false},
      {"GLOBAL with a provider", plain, &providers, "GLOBAL", false},
      {"GLOBAL without sources", plain, &no_providers, "GLOBAL", true},
      {"proxy egress with dialer", dialer, &no_providers, "b", false},
      {"unknown name", plain, &providers, "nothing", true},
      {"no lists at all", empty, &providers, "DIRECT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 7 is an arbitrary handle. It must come back unchanged whether the egress is free or not.
    auto choice = ew::egress_free_of_dialer_chains(c.doc, *c.providers, c.egress, 7);
    EXPECT_EQ(choice.free, c.free);
    EXPECT_EQ(choice.handle, 7);
  }
}

}  // namespace
