#include <koru_dns/dns_factory.hpp>

#include <string_view>

#include <fmt/format.h>

#include <koru_common/installed.hpp>

namespace koru_dns {
namespace {

using koru_common::fail;
using resolver::PlainResolverSpec;
using resolver::ResolverPtr;
using resolver::ResolverSpec;

std::string missing(std::string_view operation) {
  return fmt::format("DNS resolver subsystem is not available in this build ({})", operation);
}

// Stands in until the resolver subsystem installs its factory: every
// operation that would make something fails and names what is missing.
class MissingFactory final : public DnsFactory {
 public:
  koru_common::Result<NameserverHandle, std::string> build_nameserver(const koru_dns::upstream::ParsedNameserver&,
                                                                      const AddressMap&,
                                                                      koru_common::AdapterPtr) override {
    return fail(missing("build_nameserver"));
  }
  asio::awaitable<koru_common::Result<ResolverPtr, std::string>> bootstrap(ResolverSpec) override {
    co_return fail(missing("bootstrap"));
  }
  koru_common::Result<ResolverPtr, std::string> from_addresses(PlainResolverSpec) override {
    return fail(missing("from_addresses"));
  }
  asio::awaitable<koru_common::Result<void, std::string>> setup_fake_ip(ResolverPtr, fakeip::FakeIpSpec) override {
    co_return fail(missing("fake-ip setup"));
  }
};

koru_common::Installed<DnsFactory, MissingFactory> g_installed;

}  // namespace

std::shared_ptr<DnsFactory> dns_factory() { return g_installed.get(); }

void set_dns_factory(std::shared_ptr<DnsFactory> factory) { g_installed.set(std::move(factory)); }

}  // namespace koru_dns
