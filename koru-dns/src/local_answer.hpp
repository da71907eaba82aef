#pragma once
// The answer to an A or AAAA question that needs no upstream exchange, in the
// resolver's order: hosts entries, then the fake-IP pool when fake-IP mode
// applies to the name, then the answer cache. The DNS server writes the reply
// bytes from the LocalAnswer; this module only decides it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_dns/resolver.hpp>
#include <koru_trie/hosts.hpp>

#include "fakeip_setup.hpp"

namespace koru_dns::local_answer {

inline constexpr std::chrono::seconds kHostsTtl{60};
inline constexpr std::chrono::seconds kFakeIpTtl{1};
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;

struct Address {
  std::chrono::nanoseconds ttl;
  asio::ip::address ip;  // IPv4 for A, IPv6 for AAAA
  friend bool operator==(const Address&, const Address&) = default;
};
struct NoData {
  friend bool operator==(NoData, NoData) = default;
};
struct NxDomain {
  friend bool operator==(NxDomain, NxDomain) = default;
};
// Nothing is known here: ask upstream for `name` (the query's own name, or
// the target of a hosts alias).
struct Forward {
  std::string name;
  friend bool operator==(const Forward&, const Forward&) = default;
};
using LocalAnswer = std::variant<Address, NoData, NxDomain, Forward>;

// What the answer cache holds for one name and family. `Miss` stands for an
// absent or expired entry and for every state not listed.
struct CachedAddresses {
  std::chrono::nanoseconds remaining;
  asio::ip::address first;
};
struct Miss {};
using CacheProbe = std::variant<Miss, CachedAddresses, NoData, NxDomain>;

class AnswerCacheView {
 public:
  virtual ~AnswerCacheView() = default;
  virtual CacheProbe probe(std::string_view name, bool v6) const = 0;
};

// What a resolver lends to these decisions; everything here is immutable
// while the resolver is shared, except the pools and the cache, which lock
// for themselves.
struct LocalView {
  const koru_trie::HostsTable* hosts = nullptr;
  bool use_hosts = true;
  resolver::EnhancedMode mode = resolver::EnhancedMode::Normal;
  const fakeip::FakeIpSlots* fake_ip = nullptr;
  std::chrono::nanoseconds fake_ip_ttl = kFakeIpTtl;
  bool ipv6 = false;
  const std::vector<resolver::ResponseRule>* response_rules = nullptr;
  const AnswerCacheView* cache = nullptr;
};

// The name's hosts addresses (following aliases), or none.
std::optional<std::vector<asio::ip::address>> hosts_addresses(const LocalView& view, std::string_view name);

LocalAnswer answer_v4(const LocalView& view, std::string_view name);
LocalAnswer answer_v6(const LocalView& view, std::string_view name);

// Whether fake-IP mode takes over the address answers of the name (the
// packet handler rewrites service-binding records for such names).
bool answers_with_fake_ip(const LocalView& view, std::string_view name);

// The first rule, in order, whose type list is empty or holds `qtype` and
// whose matcher accepts the name; for A and AAAA none when a hosts entry
// exists for the name (hosts take precedence).
const resolver::ResponseRule* match_response_rule(const LocalView& view, std::string_view name,
                                                  std::uint16_t qtype);

}  // namespace koru_dns::local_answer
