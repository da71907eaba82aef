#include "support/fake_dns.hpp"

namespace koru_config::test_support {
namespace {

koru_common::IoError not_resolving() {
  return koru_common::IoError(koru_common::IoErrorKind::Unsupported, "not resolving in a test");
}

class LoopbackNameserver final : public dns_runtime::Nameserver {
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

koru_common::Result<dns_runtime::NameserverHandle, std::string> RecordingDnsFactory::build_nameserver(
    const koru_common::upstream::ParsedNameserver& spec, const dns_runtime::AddressMap&, koru_common::AdapterPtr) {
  return std::make_shared<LoopbackNameserver>(spec.to_string());
}

asio::awaitable<koru_common::Result<dns_runtime::ResolverPtr, std::string>> RecordingDnsFactory::bootstrap(
    dns_runtime::ResolverSpec spec) {
  auto made = std::make_shared<Made>();
  made->kind = "bootstrap";
  for (const auto& ns : spec.nameservers) made->nameservers.push_back(ns.to_string());
  resolvers.push_back(made);
  co_return dns_runtime::ResolverPtr(made);
}

koru_common::Result<dns_runtime::ResolverPtr, std::string> RecordingDnsFactory::from_addresses(
    dns_runtime::PlainResolverSpec spec) {
  auto made = std::make_shared<Made>();
  made->kind = "plain";
  for (const auto& address : spec.nameservers) made->nameservers.push_back(address.to_string());
  resolvers.push_back(made);
  return dns_runtime::ResolverPtr(made);
}

asio::awaitable<koru_common::Result<void, std::string>> RecordingDnsFactory::setup_fake_ip(
    dns_runtime::ResolverPtr resolver, dns_runtime::FakeIpSpec) {
  static_cast<Made&>(*resolver).pools++;
  co_return koru_common::Result<void, std::string>{};
}

bool RecordingDnsFactory::has_fake_ip_pool(const dns_runtime::Resolver& resolver) const {
  return static_cast<const Made&>(resolver).pools > 0;
}

void RecordingDnsFactory::install_response_rules(dns_runtime::Resolver& resolver,
                                                 std::vector<dns_runtime::ResponseRule> rules) {
  static_cast<Made&>(resolver).response_rules = rules.size();
}

void RecordingDnsFactory::set_direct_component(dns_runtime::Resolver& main, dns_runtime::ResolverPtr direct) {
  static_cast<Made&>(main).direct = std::move(direct);
}

ScopedDnsFactory::ScopedDnsFactory() { dns_runtime::set_dns_factory(factory_); }
ScopedDnsFactory::~ScopedDnsFactory() { dns_runtime::set_dns_factory(nullptr); }

}  // namespace koru_config::test_support
