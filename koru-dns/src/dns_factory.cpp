#include <koru_dns/dns_factory.hpp>

#include <koru_common/installed.hpp>
#include <koru_common/runtime.hpp>
#include <koru_dns/dns_resolver.hpp>

#include "fakeip_setup.hpp"

namespace koru_dns {
namespace {

using koru_common::fail;
using resolver::PlainResolverSpec;
using resolver::ResolverPtr;
using resolver::ResolverSpec;

// The resolver subsystem behind the configuration load.
class ResolverFactory final : public DnsFactory {
 public:
  explicit ResolverFactory(resolver::ResolverSettings settings = {}) : settings_(std::move(settings)) {}

  koru_common::Result<NameserverHandle, std::string> build_nameserver(
      const upstream::ParsedNameserver& spec, const AddressMap& addresses,
      koru_common::AdapterPtr proxy) override {
    return std::make_shared<resolver::ClientNameserver>(
        resolver::build_nameserver(spec.spec, addresses, std::move(proxy)));
  }
  asio::awaitable<koru_common::Result<ResolverPtr, std::string>> bootstrap(ResolverSpec spec) override {
    auto built = co_await resolver::bootstrap(std::move(spec), settings_);
    if (!built) co_return fail(built.error().message());
    co_return ResolverPtr(std::move(*built));
  }
  koru_common::Result<ResolverPtr, std::string> from_addresses(PlainResolverSpec spec) override {
    return ResolverPtr(resolver::from_plain(std::move(spec), settings_));
  }
  asio::awaitable<koru_common::Result<void, std::string>> setup_fake_ip(ResolverPtr target,
                                                                        fakeip::FakeIpSpec spec) override {
    auto r = std::dynamic_pointer_cast<resolver::DnsResolver>(target);
    if (!r) co_return fail(std::string("fake-ip setup: the resolver was not made by this factory"));
    fakeip::SetupOptions options;
    options.offline = r->offline();
    options.persist_executor = koru_common::runtime::blocking_pool().get_executor();
    std::shared_ptr<resolver::DnsResolver> previous = std::dynamic_pointer_cast<resolver::DnsResolver>(spec.previous);
    if (previous) options.previous = &previous->fake_ip();
    co_return co_await fakeip::setup(spec, r->fake_ip(), options);
  }

 private:
  resolver::ResolverSettings settings_;
};

koru_common::Installed<DnsFactory, ResolverFactory> g_installed;

}  // namespace

std::shared_ptr<DnsFactory> resolver_factory(resolver::ResolverSettings settings) {
  return std::make_shared<ResolverFactory>(std::move(settings));
}

std::shared_ptr<DnsFactory> dns_factory() { return g_installed.get(); }

void set_dns_factory(std::shared_ptr<DnsFactory> factory) { g_installed.set(std::move(factory)); }

}  // namespace koru_dns
