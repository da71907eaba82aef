/*
 * Holds two process-wide values: the factory that opens sockets to nameservers, and the network
 * generation that the idle lists stamp on connections and compare later. The factory sits behind a
 * mutex because it can be replaced at run time; the generation is atomic, so it is read without a
 * lock.
 */
#include <atomic>
#include <memory>
#include <mutex>

#include "koru_common/socket_protect.hpp"
#include "koru_dns/client.hpp"

namespace koru_dns::client {
namespace {

namespace protect = koru_common::socket_protect;

class DefaultSocketFactory final : public UpstreamSocketFactory {
 public:
  asio::awaitable<koru_common::IoResult<asio::ip::udp::socket>> bind_udp(asio::ip::address server) override {
    co_return co_await protect::bind_udp_for(server);
  }
  asio::awaitable<koru_common::IoResult<asio::ip::tcp::socket>> connect_tcp(
      koru_common::SocketAddr server) override {
    co_return co_await protect::connect_protected(server);
  }
};

std::mutex g_mu;
std::shared_ptr<UpstreamSocketFactory> g_factory;

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

void install_socket_factory(std::shared_ptr<UpstreamSocketFactory> factory) {
  std::lock_guard lock(g_mu);
  g_factory = std::move(factory);
}

std::shared_ptr<UpstreamSocketFactory> socket_factory() {
  std::lock_guard lock(g_mu);
  // Made on first use under the lock, so that concurrent first callers share one default.
  // Installing null brings the default back at the next call. The returned reference keeps a
  // factory alive for its caller even when another is installed meanwhile.
  if (!g_factory) g_factory = std::make_shared<DefaultSocketFactory>();
  return g_factory;
}

std::uint64_t network_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

}  // namespace koru_dns::client
