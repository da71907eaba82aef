#include "support/fake_dns.hpp"

namespace koru_config::test_support {
namespace {

koru_common::IoError not_resolving() {
  return koru_common::IoError(koru_common::IoErrorKind::Unsupported, "not resolving in a test");
}

class LoopbackNameserver final : public koru_dns::Nameserver {
 public:
  explicit LoopbackNameserver(std::string text) : text_(std::move(text)) {}
  std::string describe() const override { return text_; }
  asio::awaitable<koru_common::Result<std::vector<asio::ip::address>, std::string>> lookup_addresses(
      std::string) override {
    // A bootstrap lookup gets a loopback answer; nothing is sent anywhere.
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.53")};
  }

 private:
  std::string text_;
};

}  // namespace

asio::awaitable<koru_common::IoResult<asio::ip::address>> InertResolver::lookup_first(std::string) {
  co_return koru_common::fail(not_resolving());
}
asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> InertResolver::lookup(std::string) {
  co_return koru_common::fail(not_resolving());
}
std::optional<std::vector<asio::ip::address>> InertResolver::lookup_hosts(std::string_view) { return std::nullopt; }

koru_common::Result<koru_dns::NameserverHandle, std::string> RecordingDnsFactory::build_nameserver(
    const koru_dns::upstream::ParsedNameserver& spec, const koru_dns::AddressMap&, koru_common::AdapterPtr) {
  return std::make_shared<LoopbackNameserver>(spec.to_string());
}

asio::awaitable<koru_common::Result<koru_dns::resolver::ResolverPtr, std::string>> RecordingDnsFactory::bootstrap(
    koru_dns::resolver::ResolverSpec spec) {
  auto made = std::make_shared<Made>();
  made->kind = "bootstrap";
  for (const auto& ns : spec.nameservers) made->nameservers.push_back(ns.to_string());
  resolvers.push_back(made);
  co_return koru_dns::resolver::ResolverPtr(made);
}

koru_common::Result<koru_dns::resolver::ResolverPtr, std::string> RecordingDnsFactory::from_addresses(
    koru_dns::resolver::PlainResolverSpec spec) {
  auto made = std::make_shared<Made>();
  made->kind = "plain";
  for (const auto& address : spec.nameservers) made->nameservers.push_back(address.to_string());
  resolvers.push_back(made);
  return koru_dns::resolver::ResolverPtr(made);
}

asio::awaitable<koru_common::Result<void, std::string>> RecordingDnsFactory::setup_fake_ip(
    koru_dns::resolver::ResolverPtr resolver, koru_dns::fakeip::FakeIpSpec) {
  static_cast<Made&>(*resolver).pools++;
  co_return koru_common::Result<void, std::string>{};
}

ScopedDnsFactory::ScopedDnsFactory() { koru_dns::set_dns_factory(factory_); }
ScopedDnsFactory::~ScopedDnsFactory() { koru_dns::set_dns_factory(nullptr); }

}  // namespace koru_config::test_support
