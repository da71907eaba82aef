#include "support/fake_dns.hpp"

#include <chrono>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_config::test_support {
namespace {

koru_common::IoError not_resolving() {
  return koru_common::IoError(koru_common::IoErrorKind::Unsupported, "not resolving in a test");
}

std::shared_ptr<FakeResolver> made(std::string kind, std::vector<std::string> nameservers) {
  auto r = std::make_shared<FakeResolver>();
  r->kind = std::move(kind);
  r->nameservers = std::move(nameservers);
  return r;
}

}  // namespace

asio::awaitable<koru_common::IoResult<asio::ip::address>> InertResolver::lookup_first(std::string) {
  co_return koru_common::fail(not_resolving());
}
asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> InertResolver::lookup(std::string) {
  co_return koru_common::fail(not_resolving());
}
std::optional<std::vector<asio::ip::address>> InertResolver::lookup_hosts(std::string_view) {
  return std::nullopt;
}

asio::awaitable<koru_common::Result<std::vector<asio::ip::address>, std::string>>
FakeNameserver::lookup_addresses(std::string host) {
  const auto factory = factory_.lock();
  if (!factory) co_return koru_common::fail(std::string("the test's DNS factory is gone"));
  const auto it = factory->plans.find(text_ + " " + host);
  const LookupPlan plan = it == factory->plans.end() ? factory->unplanned : it->second;
  if (plan.kind == LookupPlan::Hang) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return koru_common::fail(std::string("late"));
  }
  if (plan.kind == LookupPlan::Fail) co_return koru_common::fail(plan.error);
  co_return plan.addresses;
}

koru_common::Result<koru_dns::NameserverHandle, std::string> FakeDnsFactory::build_nameserver(
    const koru_dns::upstream::ParsedNameserver& spec, const koru_dns::AddressMap& addresses,
    koru_common::AdapterPtr proxy) {
  std::string line = spec.to_string();
  if (proxy) line += " via " + std::string(proxy->name());
  if (!spec.spec.host.is_ip() && !spec.spec.is_static()) {
    const auto it = addresses.find(spec.spec.host.name());
    if (it != addresses.end()) line += " at " + it->second.to_string();
  }
  built.push_back(line);
  return std::make_shared<FakeNameserver>(spec.to_string(), shared_from_this());
}

asio::awaitable<koru_common::Result<koru_dns::resolver::ResolverPtr, std::string>> FakeDnsFactory::bootstrap(
    koru_dns::resolver::ResolverSpec spec) {
  bootstraps.push_back(spec);
  if (bootstrap_error) co_return koru_common::fail(*bootstrap_error);
  std::vector<std::string> names;
  for (const auto& ns : spec.nameservers) names.push_back(ns.to_string());
  resolvers.push_back(made("bootstrap", std::move(names)));
  co_return koru_dns::resolver::ResolverPtr(resolvers.back());
}

koru_common::Result<koru_dns::resolver::ResolverPtr, std::string> FakeDnsFactory::from_addresses(
    koru_dns::resolver::PlainResolverSpec spec) {
  std::vector<std::string> names;
  for (const auto& address : spec.nameservers) names.push_back(address.to_string());
  plains.push_back(std::move(spec));
  resolvers.push_back(made("plain", std::move(names)));
  return koru_dns::resolver::ResolverPtr(resolvers.back());
}

asio::awaitable<koru_common::Result<void, std::string>> FakeDnsFactory::setup_fake_ip(
    koru_dns::resolver::ResolverPtr resolver, koru_dns::fakeip::FakeIpSpec spec) {
  fake_ips.push_back(std::move(spec));
  if (pool_installs) static_cast<FakeResolver&>(*resolver).pools++;
  co_return koru_common::Result<void, std::string>{};
}

ScopedDnsFactory::ScopedDnsFactory() { koru_dns::set_dns_factory(factory_); }
ScopedDnsFactory::~ScopedDnsFactory() { koru_dns::set_dns_factory(nullptr); }

}  // namespace koru_config::test_support
