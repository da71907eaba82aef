#pragma once
// A DNS factory for tests of the configuration build: every nameserver,
// resolver and pool it is asked for is made at once and recorded. Nameservers
// answer every bootstrap lookup with 127.0.0.53; resolvers answer nothing.

#include <memory>
#include <string>
#include <vector>

#include <koru_config/dns_runtime.hpp>

namespace koru_config::test_support {

// A resolver whose lookups all fail with "not resolving in a test".
class InertResolver : public dns_runtime::Resolver {
 public:
  asio::awaitable<koru_common::IoResult<asio::ip::address>> lookup_first(std::string host) override;
  asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> lookup(std::string host) override;
  std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view host) override;
};

class RecordingDnsFactory final : public dns_runtime::DnsFactory {
 public:
  struct Made : InertResolver {
    std::string kind;  // "plain" or "bootstrap"
    std::vector<std::string> nameservers;
    int pools = 0;
    std::size_t response_rules = 0;
    std::shared_ptr<dns_runtime::Resolver> direct;
  };

  std::vector<std::shared_ptr<Made>> resolvers;  // in the order they were made

  koru_common::Result<dns_runtime::NameserverHandle, std::string> build_nameserver(
      const koru_common::upstream::ParsedNameserver& spec, const dns_runtime::AddressMap& addresses,
      koru_common::AdapterPtr proxy) override;
  asio::awaitable<koru_common::Result<dns_runtime::ResolverPtr, std::string>> bootstrap(
      dns_runtime::ResolverSpec spec) override;
  koru_common::Result<dns_runtime::ResolverPtr, std::string> from_addresses(
      dns_runtime::PlainResolverSpec spec) override;
  asio::awaitable<koru_common::Result<void, std::string>> setup_fake_ip(dns_runtime::ResolverPtr resolver,
                                                                       dns_runtime::FakeIpSpec spec) override;
  bool has_fake_ip_pool(const dns_runtime::Resolver& resolver) const override;
  void install_response_rules(dns_runtime::Resolver& resolver,
                              std::vector<dns_runtime::ResponseRule> rules) override;
  void set_direct_component(dns_runtime::Resolver& main, dns_runtime::ResolverPtr direct) override;
};

// Installs a RecordingDnsFactory for the lifetime of the object.
class ScopedDnsFactory {
 public:
  ScopedDnsFactory();
  ~ScopedDnsFactory();
  ScopedDnsFactory(const ScopedDnsFactory&) = delete;
  ScopedDnsFactory& operator=(const ScopedDnsFactory&) = delete;
  RecordingDnsFactory& operator*() const { return *factory_; }
  RecordingDnsFactory* operator->() const { return factory_.get(); }

 private:
  std::shared_ptr<RecordingDnsFactory> factory_ = std::make_shared<RecordingDnsFactory>();
};

}  // namespace koru_config::test_support
