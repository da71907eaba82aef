#pragma once
// The DNS factory of the configuration tests: every nameserver, resolver and
// pool it is asked for is made at once and recorded. Nameservers answer each
// lookup by the factory's plans ("<nameserver> <host>"), and a lookup with
// no plan by `unplanned` (127.0.0.53 unless a test says otherwise);
// resolvers answer nothing.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <koru_dns/dns_factory.hpp>

namespace koru_config::test_support {

// A resolver whose lookups all fail with "not resolving in a test".
class InertResolver : public koru_dns::resolver::Resolver {
 public:
  asio::awaitable<koru_common::IoResult<asio::ip::address>> lookup_first(std::string host) override;
  asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> lookup(std::string host) override;
  std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view host) override;
};

// What a fake nameserver does with one lookup.
struct LookupPlan {
  enum Kind { Answer, Fail, Hang } kind = Answer;
  std::vector<asio::ip::address> addresses;  // Answer
  std::string error;                         // Fail
};

// A resolver the factory made, with what was installed on it.
struct FakeResolver : InertResolver {
  std::string kind;  // "plain" or "bootstrap"
  std::vector<std::string> nameservers;
  int pools = 0;
  std::size_t response_rules = 0;
  std::shared_ptr<koru_dns::resolver::Resolver> direct;

  bool has_fake_ip_pool() const override { return pools > 0; }
  void install_response_rules(std::vector<koru_dns::resolver::ResponseRule> rules) override {
    response_rules = rules.size();
  }
  void set_direct_component(koru_dns::resolver::ResolverPtr component) override {
    direct = std::move(component);
  }
};

class FakeDnsFactory final : public koru_dns::DnsFactory,
                             public std::enable_shared_from_this<FakeDnsFactory> {
 public:
  std::map<std::string, LookupPlan> plans;  // "<nameserver> <host>"
  LookupPlan unplanned{LookupPlan::Answer, {asio::ip::make_address("127.0.0.53")}, {}};
  std::optional<std::string> bootstrap_error;  // every bootstrap fails with it
  bool pool_installs = true;                   // setup_fake_ip gives the resolver a pool

  // What was asked for, in order. A nameserver line is its text, then
  // " via <proxy>" and " at <address>" when it was given those.
  std::vector<std::string> built;
  std::vector<koru_dns::resolver::ResolverSpec> bootstraps;
  std::vector<koru_dns::resolver::PlainResolverSpec> plains;
  std::vector<koru_dns::fakeip::FakeIpSpec> fake_ips;
  std::vector<std::shared_ptr<FakeResolver>> resolvers;  // bootstrapped and plain ones alike

  koru_common::Result<koru_dns::NameserverHandle, std::string> build_nameserver(
      const koru_dns::upstream::ParsedNameserver& spec, const koru_dns::AddressMap& addresses,
      koru_common::AdapterPtr proxy) override;
  asio::awaitable<koru_common::Result<koru_dns::resolver::ResolverPtr, std::string>> bootstrap(
      koru_dns::resolver::ResolverSpec spec) override;
  koru_common::Result<koru_dns::resolver::ResolverPtr, std::string> from_addresses(
      koru_dns::resolver::PlainResolverSpec spec) override;
  asio::awaitable<koru_common::Result<void, std::string>> setup_fake_ip(
      koru_dns::resolver::ResolverPtr resolver, koru_dns::fakeip::FakeIpSpec spec) override;
};

// A nameserver of `factory`, answering by its plans. A hanging lookup ends
// with "late" after five seconds, for callers that bound it sooner. The
// factory records the specs that hold its nameservers, so a nameserver only
// refers to it.
class FakeNameserver final : public koru_dns::Nameserver {
 public:
  FakeNameserver(std::string text, std::weak_ptr<const FakeDnsFactory> factory)
      : text_(std::move(text)), factory_(std::move(factory)) {}
  std::string describe() const override { return text_; }
  asio::awaitable<koru_common::Result<std::vector<asio::ip::address>, std::string>> lookup_addresses(
      std::string host) override;

 private:
  std::string text_;
  std::weak_ptr<const FakeDnsFactory> factory_;
};

// Installs a FakeDnsFactory for the lifetime of the object.
class ScopedDnsFactory {
 public:
  ScopedDnsFactory();
  ~ScopedDnsFactory();
  ScopedDnsFactory(const ScopedDnsFactory&) = delete;
  ScopedDnsFactory& operator=(const ScopedDnsFactory&) = delete;
  FakeDnsFactory& operator*() const { return *factory_; }
  FakeDnsFactory* operator->() const { return factory_.get(); }

 private:
  std::shared_ptr<FakeDnsFactory> factory_ = std::make_shared<FakeDnsFactory>();
};

}  // namespace koru_config::test_support
