#pragma once
// A DNS factory for tests of the configuration build: every nameserver,
// resolver and pool it is asked for is made at once and recorded. Nameservers
// answer every bootstrap lookup with 127.0.0.53; resolvers answer nothing.

#include <memory>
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

class RecordingDnsFactory final : public koru_dns::DnsFactory {
 public:
  struct Made : InertResolver {
    std::string kind;  // "plain" or "bootstrap"
    std::vector<std::string> nameservers;
    int pools = 0;
    std::size_t response_rules = 0;
    std::shared_ptr<koru_dns::resolver::Resolver> direct;

    bool has_fake_ip_pool() const override { return pools > 0; }
    void install_response_rules(std::vector<koru_dns::resolver::ResponseRule> rules) override {
      response_rules = rules.size();
    }
    void set_direct_component(koru_dns::resolver::ResolverPtr component) override { direct = std::move(component); }
  };

  std::vector<std::shared_ptr<Made>> resolvers;  // in the order they were made

  koru_common::Result<koru_dns::NameserverHandle, std::string> build_nameserver(
      const koru_dns::upstream::ParsedNameserver& spec, const koru_dns::AddressMap& addresses,
      koru_common::AdapterPtr proxy) override;
  asio::awaitable<koru_common::Result<koru_dns::resolver::ResolverPtr, std::string>> bootstrap(
      koru_dns::resolver::ResolverSpec spec) override;
  koru_common::Result<koru_dns::resolver::ResolverPtr, std::string> from_addresses(
      koru_dns::resolver::PlainResolverSpec spec) override;
  asio::awaitable<koru_common::Result<void, std::string>> setup_fake_ip(koru_dns::resolver::ResolverPtr resolver,
                                                                       koru_dns::fakeip::FakeIpSpec spec) override;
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
