#pragma once
// Stand-ins for the layers around the tunnel: outbounds that never dial, a
// resolver with a fixed answer table and a fake-IP view, plus a runner for
// the tunnel's coroutines.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <koru_common/adapter.hpp>
#include <koru_dns/resolver.hpp>
#include <koru_rules/parser.hpp>

#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel::testing {

using koru_common::AdapterPtr;
using koru_common::AdapterType;

class FakeAdapter : public koru_common::OutboundAdapter {
 public:
  FakeAdapter(std::string name, AdapterType type, bool udp = true)
      : name_(std::move(name)), type_(type), udp_(udp) {}
  std::string_view name() const noexcept override { return name_; }
  AdapterType adapter_type() const noexcept override { return type_; }
  bool support_udp() const override { return udp_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata&) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata&) override;
  AdapterPtr current_member(const koru_common::Metadata&) const override { return member; }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<koru_common::RematchTarget> rematch_target() const override { return rematch; }

  AdapterPtr member;  // set for groups
  std::optional<koru_common::RematchTarget> rematch;

 private:
  std::string name_;
  AdapterType type_;
  bool udp_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

std::shared_ptr<FakeAdapter> adapter(std::string name, AdapterType type = AdapterType::Socks5,
                                     bool udp = true);

// Answers lookup_first from a table; counts lookups.
class FakeResolver : public koru_dns::resolver::Resolver {
 public:
  std::map<std::string, asio::ip::address> answers;
  std::atomic<int> lookups{0};

  asio::awaitable<koru_common::IoResult<asio::ip::address>> lookup_first(std::string host) override;
  asio::awaitable<koru_common::IoResult<std::vector<asio::ip::address>>> lookup(std::string host) override;
  std::optional<std::vector<asio::ip::address>> lookup_hosts(std::string_view) override {
    return std::nullopt;
  }
  bool has_fake_ip_pool() const override { return false; }
  void install_response_rules(std::vector<koru_dns::resolver::ResponseRule>) override {}
  void set_direct_component(std::shared_ptr<koru_dns::resolver::Resolver>) override {}
};

// A fake-IP pool of fixed addresses plus names from earlier answers.
class FakeIpTable : public tunnel::FakeIpView {
 public:
  std::map<asio::ip::address, std::string> pool;     // pool address -> name ("" : no live mapping)
  std::map<asio::ip::address, std::string> earlier;  // outside the pool
  bool is_fake_ip(const koru_common::IpAddr& ip) const override { return pool.contains(ip); }
  std::optional<std::string> reverse_lookup(const koru_common::IpAddr& ip) const override;
};

// Parses rule lines (empty context, no providers); fails the test on a bad line.
rule_ir::RuleList parse_rules(const std::vector<std::string>& lines);

// Runs a coroutine to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

koru_common::Metadata conn(std::string_view host, std::uint16_t port = 443);

}  // namespace koru_tunnel::testing
