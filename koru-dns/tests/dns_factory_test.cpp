// The resolver factory's fake-IP set-up on a reload: the previous
// configuration's resolver hands its pool over when the range is the same.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <koru_dns/dns_factory.hpp>
#include <koru_dns/dns_resolver.hpp>

#include "fakeip_setup.hpp"
#include "support/fakeip_fixtures.hpp"

namespace koru_dns {
namespace {

// The factory returns a base resolver pointer, while the test needs fake_ip() and
// host_for_address() from DnsResolver, hence the downcast, which gives null for any other resolver
// type.
resolver::DnsResolverPtr fake_ip_resolver(DnsFactory& factory) {
  resolver::PlainResolverSpec spec;
  spec.nameservers = {test::ip("127.0.0.1")};
  spec.mode = resolver::EnhancedMode::FakeIp;
  auto made = factory.from_addresses(spec);
  EXPECT_TRUE(made);
  return std::dynamic_pointer_cast<resolver::DnsResolver>(*made);
}

TEST(DnsFactory, AReloadKeepsThePoolOfTheSameRange) {
  asio::io_context io;
  auto factory = resolver_factory({});
  fakeip::FakeIpSpec spec;
  spec.range = "198.18.0.1/16";

  auto running = fake_ip_resolver(*factory);
  // The dereference unwraps the finished task, so the assertion judges the result of the set-up
  // itself.
  ASSERT_TRUE(*test::run_task(io, factory->setup_fake_ip(running, spec)));
  const auto mapped = running->fake_ip().v4->lookup_or_allocate("kept.test");

  // The new set-up finds the old pool through this pointer, which also keeps the running resolver
  // alive.
  spec.previous = running;
  auto reloaded = fake_ip_resolver(*factory);
  ASSERT_TRUE(*test::run_task(io, factory->setup_fake_ip(reloaded, spec)));
  EXPECT_EQ(reloaded->fake_ip().v4, running->fake_ip().v4) << "the same pool, mappings and all";
  EXPECT_EQ(reloaded->host_for_address(mapped), std::optional<std::string>("kept.test"));

  fakeip::FakeIpSpec moved = spec;
  moved.range = "198.19.0.1/16";
  auto other = fake_ip_resolver(*factory);
  ASSERT_TRUE(*test::run_task(io, factory->setup_fake_ip(other, moved)));
  EXPECT_NE(other->fake_ip().v4, running->fake_ip().v4);
  EXPECT_FALSE(other->host_for_address(mapped));
}

}  // namespace
}  // namespace koru_dns
