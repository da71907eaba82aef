// A query as our DNS server receives it (a datagram, or a TCP message without
// its length): the synchronous front that reads the question in place and
// answers from hosts (an alias among them), response rules, the fake-IP pools
// or the answer cache, the FORMERR/NOTIMP/BADVERS paths of the whole-message
// decode, the UDP cut of the reply, and the answer without a resolver.
//
// Invariants: every reply carries the query's ID with QR set and, when the
// question's name fits in 255 bytes, decodes; a fake-IP answer names an
// address its pool maps back to a host.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include <koru_dns/server.hpp>
#include <koru_rules/domain_matcher.hpp>

#include "fakeip_memory_store.hpp"
#include "fakeip_setup.hpp"

namespace {

using namespace koru_dns;
using resolver::ResponseAction;

asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

koru_rules::DomainMatcher names(std::initializer_list<const char*> patterns) {
  koru_trie::DomainTrie<> t;
  for (const char* p : patterns) t.insert_lowercased(p);
  return koru_rules::domain_matcher::trie_set(std::move(t));
}

// A resolver with hosts (an alias among them), small fake-IP pools of both
// families (names under real.test skipped) and one response rule of each
// action. Built once per IPv6 setting (a resolver is costly to make); its
// pools are made afresh for each input, so that a run depends on its input
// alone (the synchronous front never writes the answer cache).
resolver::DnsResolverPtr make_world(bool ipv6) {
  auto hosts = std::make_shared<koru_trie::HostsTable>();
  hosts->insert_lowercased("both.test", koru_trie::HostsTarget::Addresses{{ip("10.0.0.1"), ip("fd00::1")}},
                           koru_trie::Duplicate::Replace);
  hosts->insert_lowercased("v4only.test", koru_trie::HostsTarget::Addresses{{ip("10.0.0.7")}},
                           koru_trie::Duplicate::Replace);
  hosts->insert_lowercased("alias.test", koru_trie::HostsTarget::Alias{"both.test"}, koru_trie::Duplicate::Replace);
  resolver::DnsResolver::Parts parts;
  parts.hosts = hosts;
  parts.ipv6 = ipv6;
  parts.mode = resolver::EnhancedMode::FakeIp;
  auto r = std::make_shared<resolver::DnsResolver>(std::move(parts));
  r->fake_ip().filter = std::make_shared<const fakeip::FakeIpFilter>(
      fakeip::FakeIpFilter::build({"+.real.test"}, fakeip::FilterMode::Blacklist));
  std::vector<resolver::ResponseRule> rules;
  rules.push_back({{}, ResponseAction::Address, ip("2001:db8::9"), 300, names({"+.v6addr.test"})});
  rules.push_back({{}, ResponseAction::Address, ip("192.0.2.55"), std::nullopt, names({"+.rule.test"})});
  rules.push_back({{}, ResponseAction::Refused, std::nullopt, std::nullopt, names({"+.refused.test"})});
  rules.push_back({{16, 65}, ResponseAction::FakeIp, std::nullopt, std::nullopt, names({"+.fake.test"})});
  rules.push_back({{}, ResponseAction::NoData, std::nullopt, std::nullopt, names({"+.nodata.test"})});
  rules.push_back({{}, ResponseAction::Forward, std::nullopt, std::nullopt, names({"+.fwd.test"})});
  r->install_response_rules(std::move(rules));
  return r;
}

const resolver::DnsResolverPtr& world(bool ipv6) {
  static const resolver::DnsResolverPtr with_v6 = make_world(true), without_v6 = make_world(false);
  const resolver::DnsResolverPtr& r = ipv6 ? with_v6 : without_v6;
  r->fake_ip().v4 = *fakeip::FakeIpPool::create({ip("198.18.0.0"), 29}, std::make_shared<fakeip::MemoryFakeIpStore>(4));
  r->fake_ip().v6 = *fakeip::FakeIpPool::create({ip("fc00::"), 125}, std::make_shared<fakeip::MemoryFakeIpStore>(4));
  return r;
}

void check_reply(std::span<const std::uint8_t> query, const message::Bytes& reply, bool name_fits) {
  if (reply.size() < 12 || reply[0] != query[0] || reply[1] != query[1] || (reply[2] & 0x80) == 0) std::abort();
  if (name_fits && !message::decode(reply)) std::abort();
  if (server::limit_udp_reply(query, reply).size() > std::max<std::size_t>(reply.size(), 512)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the resolver's IPv6 setting; the rest is the query.
  if (size < 1) return 0;
  const bool ipv6 = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> query(data + 1, size - 1);
  const resolver::DnsResolverPtr& r = world(ipv6);

  std::optional<server::ParsedQuestion> parsed;
  if (query.size() >= 12) {
    if (auto p = server::parse_question(query.subspan(12))) parsed = std::move(*p);
  }
  if (parsed && (parsed->end > query.size() - 12 || parsed->end < 5)) std::abort();
  // The question's wire form is its name's text plus one length byte per
  // label and the root: at most 255 for a name the decoder takes.
  const bool name_fits = parsed && parsed->end - 4 <= 255;

  server::QueryOutcome out = server::handle_query(query, *r);
  if (auto* reply = std::get_if<server::Reply>(&out)) {
    check_reply(query, reply->bytes, name_fits);
    auto m = message::decode(reply->bytes);
    if (m && m->answers.size() == 1) {
      if (auto a = m->answers.front().address(); a && r->fake_ip().is_fake_ip(*a)) {
        if (!r->fake_ip().host_for_address(*a)) std::abort();
      }
    }
  } else if (std::holds_alternative<server::Forward>(out)) {
    if (!parsed) std::abort();
    auto decoded = server::decode_query(query, parsed->end);
    if (auto* ready = std::get_if<message::Bytes>(&decoded)) check_reply(query, *ready, name_fits);
  }
  if (auto adapter = server::handle_query_for_adapter(query)) check_reply(query, *adapter, name_fits);
  return 0;
}
