#pragma once
// The client of one AnyTLS server: establishing sessions (a connection, the
// TLS handshake, the authentication message, the session's start) and the
// pool that shares them among streams, newest first, fenced by a generation
// that a reset moves on.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "anytls/session.hpp"

namespace koru_proxy::anytls {

struct ClientConfig {
  SessionConfig session;
  std::chrono::seconds idle_check_interval{30};
  std::chrono::seconds idle_timeout{60};
  std::size_t min_idle_sessions = 1;
};

// How the client reaches its server and makes TLS over what it reached.
using DialFn = std::function<asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>>()>;
using TlsFn = std::function<asio::awaitable<Result<koru_common::ProxyStreamPtr>>(koru_common::ProxyStreamPtr)>;

// The owner of a session that is not pooled: dropping it while armed closes
// the session on the session's executor.
class SessionGuard {
 public:
  explicit SessionGuard(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~SessionGuard() {
    if (s_) s_->close_detached();
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  void disarm() { s_.reset(); }

 private:
  std::shared_ptr<Session> s_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string_view password, std::string server, DialFn dial, TlsFn tls, ClientConfig config);
  ~Client();

  struct Opened {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<Session> session;
  };
  // A stream to host:port on a pooled session (a new one when none is usable).
  asio::awaitable<Result<Opened>> create_proxy_stream(std::string host, std::uint16_t port,
                                                      std::vector<std::uint8_t> eager = {});
  // Authenticates over `tls` and starts a session that is not pooled.
  asio::awaitable<Result<std::shared_ptr<Session>>> setup_session(koru_common::ProxyStreamPtr tls);

  // New streams never land on the sessions pooled now; they close in the background.
  void reset();
  // One cleanup pass (the task runs it every idle_check_interval).
  void cleanup_pass();

  std::size_t pooled() const;
  std::uint64_t generation() const noexcept { return generation_.load(); }
  const std::string& server() const noexcept { return server_; }
  const std::shared_ptr<PaddingSlot>& padding() const noexcept { return padding_; }

 private:
  struct Pooled {
    std::uint64_t generation = 0;
    std::shared_ptr<Session> session;
    Clock::time_point idle_since;
  };
  struct CleanupState {
    koru_common::sync::Notify wake;
    std::atomic<bool> stop{false};
  };

  // nullptr when a reset came while it was made.
  asio::awaitable<Result<std::shared_ptr<Session>>> create_session(bool& reset_during);
  std::shared_ptr<Session> idle_session();
  void start_cleanup(const asio::any_io_executor& ex);

  std::string server_;
  std::array<std::uint8_t, 32> digest_;
  DialFn dial_;
  TlsFn tls_;
  ClientConfig cfg_;
  std::shared_ptr<PaddingSlot> padding_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Pooled> pool_;
  std::atomic<std::uint64_t> generation_{0};
  std::shared_ptr<CleanupState> cleanup_;
  std::once_flag cleanup_started_;
};

}  // namespace koru_proxy::anytls
