#include <koru_proxy/dns_adapter.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>


namespace koru_proxy::dns_adapter {
namespace {

using koru_common::fail;
using koru_common::ProxyError;
using koru_common::Result;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "koru_proxy::dns_adapter";
constexpr std::size_t kQueue = 256;

using Queue = asio::experimental::concurrent_channel<void(asio::error_code, Bytes, koru_common::SocketAddr)>;

ProxyError closed_error() { return ProxyError::proxy("dns outbound packet conn closed"); }

// The queues of one UDP dial, shared by the connection and its serving task.
struct PacketState {
  explicit PacketState(const asio::any_io_executor& ex) : queries(ex, kQueue), answers(ex, kQueue) {}
  Queue queries;
  Queue answers;
  std::atomic<bool> closed{false};
};

class DnsPacketConn final : public koru_common::PacketConn {
 public:
  explicit DnsPacketConn(std::shared_ptr<PacketState> state) : state_(std::move(state)) {}
  ~DnsPacketConn() override { (void)close(); }

  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    asio::error_code ec;
    auto [answer, from] = co_await state_->answers.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(closed_error());
    const std::size_t n = std::min(buf.size(), answer.size());
    std::copy_n(answer.begin(), n, buf.begin());
    co_return koru_common::Received{n, from};
  }

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           koru_common::SocketAddr target) override {
    if (state_->closed.load()) co_return fail(closed_error());
    // A full queue loses the datagram; the client's retry covers it.
    (void)state_->queries.try_send(asio::error_code{}, Bytes(data.begin(), data.end()), target);
    co_return data.size();
  }

  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return koru_common::SocketAddr{asio::ip::address_v4::any(), 0};
  }

  Result<void, ProxyError> close() override {
    // Closing the query queue ends the serving task, which closes the
    // answer queue behind the answers already in it.
    if (!state_->closed.exchange(true)) state_->queries.close();
    return {};
  }

 private:
  std::shared_ptr<PacketState> state_;
};

class DnsAdapter final : public koru_common::OutboundAdapter,
                         public std::enable_shared_from_this<DnsAdapter> {
 public:
  DnsAdapter(std::string name, koru_common::ResolverSlotPtr slot, koru_common::DnsServingPtr serving)
      : name_(std::move(name)),
        slot_(slot ? std::move(slot) : std::make_shared<koru_common::ResolverSlot>()),
        serving_(std::move(serving)),
        health_(std::make_shared<koru_common::AdapterHealth>(10)) {}

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Dns; }
  bool support_udp() const override { return true; }

  asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override {
    if (metadata.inbound_type == koru_common::InboundType::Inner) co_return fail(inner_refusal());
    const auto ex = co_await asio::this_coro::executor;
    auto [client, server] = koru_common::duplex_pipe(ex);
    asio::co_spawn(ex, serve_tcp(std::move(server), permits(ex)), asio::detached);
    co_return std::move(client);
  }

  asio::awaitable<Result<koru_common::PacketConnPtr, ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override {
    if (metadata.inbound_type == koru_common::InboundType::Inner) co_return fail(inner_refusal());
    const auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<PacketState>(ex);
    asio::co_spawn(ex, serve_packets(state, permits(ex)), asio::detached);
    co_return koru_common::PacketConnPtr(std::make_shared<DnsPacketConn>(std::move(state)));
  }

  asio::awaitable<Result<koru_common::ProxyStreamPtr, ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata&) override {
    stream.reset();
    co_return fail(
        ProxyError::proxy(fmt::format("dns outbound '{}' owns no transport — it cannot serve a chained hop", name_)));
  }

  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  ProxyError inner_refusal() const {
    return ProxyError::proxy(fmt::format("dns outbound '{}' cannot carry a dialer-proxy hop", name_));
  }

  // One set of permits for every serving task of this outbound, made on the
  // first dial.
  std::shared_ptr<koru_common::DnsQueryPermits> permits(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (!permits_ && serving_) permits_ = serving_->make_permits(ex);
    return permits_;
  }

  asio::awaitable<void> serve_tcp(koru_common::ProxyStreamPtr stream,
                                  std::shared_ptr<koru_common::DnsQueryPermits> permits) {
    if (!serving_) co_return;
    auto served = co_await serving_->serve_stream(*stream, slot_, std::move(permits));
    if (!served)
      koru_common::log::debug(kTarget, fmt::format("dns outbound '{}' tcp serve ended: {}", name_, served.error().message()));
  }

  asio::awaitable<void> serve_packets(std::shared_ptr<PacketState> state,
                                      std::shared_ptr<koru_common::DnsQueryPermits> permits) {
    const auto ex = co_await asio::this_coro::executor;
    while (true) {
      asio::error_code ec;
      auto [query, target] = co_await state->queries.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!serving_) continue;
      // Each query in a task of its own: a forwarded one may take seconds.
      asio::co_spawn(
          ex,
          [](koru_common::DnsServingPtr serving, koru_common::ResolverSlotPtr slot,
             std::shared_ptr<koru_common::DnsQueryPermits> p, std::shared_ptr<PacketState> s, Bytes q,
             koru_common::SocketAddr from) -> asio::awaitable<void> {
            auto answer = co_await serving->answer_datagram(std::move(q), std::move(slot), std::move(p));
            // A full answer queue drops the answer.
            if (answer) (void)s->answers.try_send(asio::error_code{}, std::move(*answer), from);
          }(serving_, slot_, permits, state, std::move(query), target),
          asio::detached);
    }
    state->answers.close();
  }

  std::string name_;
  koru_common::ResolverSlotPtr slot_;
  koru_common::DnsServingPtr serving_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  std::mutex mu_;
  std::shared_ptr<koru_common::DnsQueryPermits> permits_;  // guarded by mu_
};

}  // namespace

koru_common::AdapterPtr make(std::string name, koru_common::ResolverSlotPtr slot, koru_common::DnsServingPtr serving) {
  return std::make_shared<DnsAdapter>(std::move(name), std::move(slot), std::move(serving));
}

OutboundBuilder builder(koru_common::DnsServingPtr serving) {
  return [serving](const OutboundSpec& spec,
                   const OutboundBuildContext& context) -> Result<koru_common::AdapterPtr, OutboundBuildError> {
    const auto* options = std::get_if<DnsNodeOptions>(&spec);
    if (options == nullptr)
      return fail(OutboundBuildError{OutboundBuildError::Stage::Outbound, "dns: not a dns entry"});
    return make(context.name, options->slot, serving);
  };
}

void register_builder(koru_common::DnsServingPtr serving) {
  OutboundBuilderRegistry::global().set(koru_common::AdapterType::Dns, builder(std::move(serving)));
}

}  // namespace koru_proxy::dns_adapter
