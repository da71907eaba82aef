#pragma once
// The kcptun plugin of the Shadowsocks outbound: its option reader, a pool
// of KCP sessions each carrying an smux session (through Snappy framing
// unless "nocomp"), one smux stream per connection, and UDP carried over
// one such stream in its own framing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/proxy_error.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_transport/kcptun/options.hpp>
#include <koru_transport/smux.hpp>

namespace koru_proxy::kcptun_plugin {

using koru_transport::kcptun::KcptunOptions;

// Reads the option text; unknown keys and weak settings are warned about
// (once, as the reader runs once per node). `node` names the node in them.
koru_common::Result<KcptunOptions, std::string> parse_opts(std::string_view text, std::string_view node = {});

struct PooledSession {
  koru_transport::smux::SessionPtr session;
  std::optional<std::chrono::steady_clock::time_point> expires_at;
};

class KcptunPlugin : public std::enable_shared_from_this<KcptunPlugin> {
 public:
  // `time` times the pooled sessions' expiry (null: the steady clock).
  KcptunPlugin(KcptunOptions options, std::string server, std::uint16_t port, koru_common::DialerPtr dialer,
               std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  // A new smux stream in a pooled or new session.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial();
  void evict(const koru_transport::smux::SessionPtr& session);
  void reset_pool();

  std::size_t pool_size() const;
  const KcptunOptions& options() const noexcept { return options_; }

 private:
  KcptunOptions options_;
  std::string server_;
  std::uint16_t port_;
  koru_common::DialerPtr dialer_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  // The receive budget of all the plugin's sessions: a burst of streams
  // before any session is pooled opens one each.
  std::shared_ptr<koru_transport::InboxShare> receive_share_;
  mutable std::mutex mu_;
  std::vector<PooledSession> pool_;
  std::atomic<std::uint64_t> next_index_{0};
  std::uint64_t generation_ = 0;
};

// One KCP session with its (compressed) smux session over `socket`, its
// streams counting against `share` (the bound of the plugin's sessions),
// else against a budget of "smuxbuf" of its own.
asio::awaitable<koru_common::Result<koru_transport::smux::SessionPtr, koru_common::ProxyError>> new_session(
    const KcptunOptions& options, koru_common::DatagramSocketPtr socket,
    std::shared_ptr<koru_transport::InboxShare> share = nullptr);

}  // namespace koru_proxy::kcptun_plugin
