/*
 * Keeps a pool of authenticated sessions to one server and opens proxy streams on them. A request
 * takes the newest usable session or else dials, runs TLS, authenticates and adds a new session to
 * the pool. A background task closes sessions that have been idle too long, and a reset drops the
 * whole pool. The mutex guards the pool, while a generation number lets a dial in progress notice
 * a reset that happened meanwhile.
 */
#include "anytls/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/task_local.hpp>

namespace koru_proxy::anytls {

using koru_common::fail;

namespace {
constexpr std::string_view kClient = "koru_anytls::client::client";
constexpr std::string_view kPool = "koru_anytls::client::session_pool";
// Shared by all clients in the process. Numbers only grow, so in the pool, which is keyed by them,
// the last entry is the newest session.
std::atomic<std::uint64_t> g_seq{0};

// The diagnosis names only the quoted address; it never builds command lines.
void diagnose(const std::string& server, const koru_common::IoError& e) {
  koru_common::log::error(kClient, fmt::format("[Client] Failed to connect to {}: {}", server, e.message()));
  const std::string& t = e.message();
  // Judged by the wording of the message; the first match wins, and an unknown wording adds no
  // second line.
  if (t.find("lookup") != std::string::npos || t.find("DNS") != std::string::npos ||
      t.find("Try again") != std::string::npos) {
    koru_common::log::error(kClient, fmt::format("[Client] DNS resolution failed for '{}'", server));
  } else if (t.find("Connection refused") != std::string::npos || t.find("connection refused") != std::string::npos) {
    koru_common::log::error(kClient, fmt::format(
                                         "[Client] Connection refused. Server may not be running or not listening on '{}'",
                                         server));
  } else if (t.find("timed out") != std::string::npos) {
    koru_common::log::error(kClient, "[Client] Connection timed out. Check network connectivity and firewall settings");
  }
}

}  // namespace

Client::Client(std::string_view password, std::string server, DialFn dial, TlsFn tls, ClientConfig config)
    : server_(std::move(server)),
      digest_(password_digest(password)),
      dial_(std::move(dial)),
      tls_(std::move(tls)),
      cfg_(std::move(config)),
      padding_(std::make_shared<PaddingSlot>()),
      cleanup_(std::make_shared<CleanupState>()) {
  padding_->set(PaddingFactory::default_factory());
  // The heartbeat follows the pool's idle settings, replacing any values the caller put in the
  // session config.
  cfg_.session.heartbeat_interval = cfg_.idle_check_interval;
  cfg_.session.heartbeat_timeout = cfg_.idle_timeout;
  // One receive bound for all the sessions of this server: a burst of
  // streams from a cold start opens a session each, and their stalled
  // readers hold no more together than on one session.
  if (!cfg_.session.receive_share)
    cfg_.session.receive_share = std::make_shared<koru_transport::InboxShare>(cfg_.session.session_receive_bound);
  koru_common::log::debug(kClient, fmt::format("[Client] Creating new client for server: {}", server_));
}

// The cleanup task wakes and sees the client gone (a wake-up raised after
// its context ended does nothing).
Client::~Client() {
  // Set before the wake-up, so that the woken task finds it true.
  cleanup_->stop.store(true);
  (void)cleanup_->wake.notify();
}

void Client::start_cleanup(const asio::any_io_executor& ex) {
  // Runs for the first stream request only, so the task stays on that request's executor.
  std::call_once(cleanup_started_, [&] {
    // The task holds the client weakly, or the client could never be destroyed while it runs. This
    // needs a client owned by a shared_ptr; without one the weak pointer is empty and the task
    // ends at its first pass.
    std::weak_ptr<Client> weak = weak_from_this();
    auto state = cleanup_;
    auto time = cfg_.session.time;
    const auto interval = cfg_.idle_check_interval;
    asio::co_spawn(
        ex,
        [weak, state, time, interval]() -> asio::awaitable<void> {
          // The wait may end before the deadline, which is why the loop below tests both the flag
          // and the clock again.
          auto next = koru_common::time::deadline_after(time->now(), interval);
          for (;;) {
            while (!state->stop.load() && time->now() < next) co_await time->wait_until(next, state->wake);
            if (state->stop.load()) co_return;
            next = koru_common::time::deadline_after(time->now(), interval);
            // Held for one pass only. If this turns out to be the last reference, the destructor
            // runs at the end of the turn and sets the flag, which the task can still read through
            // its own `state`.
            auto client = weak.lock();
            if (!client) co_return;
            client->cleanup_pass();
          }
        },
        asio::detached);
  });
}

void Client::cleanup_pass() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(mu_);
    const auto now = cfg_.session.time->now();
    std::size_t kept = 0;
    for (auto it = pool_.begin(); it != pool_.end();) {
      auto& p = it->second;
      // Clamped at zero, so an entry stamped later than `now` does not yield a negative age.
      const auto age = now > p.idle_since ? now - p.idle_since : Clock::duration::zero();
      bool keep;
      bool counts = true;
      if (p.session->closed()) {
        keep = false;
      } else if (!p.session->usable()) {
        // Out of stream ids: never handed out again, closed once its last stream is gone.
        keep = p.session->stream_count() > 0;
        counts = false;
      } else if (p.session->stream_count() > 0) {
        keep = true;
      } else {
        // `kept` counts the usable sessions passed so far, busy ones included, from oldest to
        // newest. With a minimum of 1 and two sessions idle past the timeout, the older one stays
        // (0 < 1) and the newer one goes.
        keep = age < cfg_.idle_timeout || kept < cfg_.min_idle_sessions;
      }
      if (keep) {
        if (counts) ++kept;
        ++it;
      } else {
        expired.push_back(std::move(p.session));
        it = pool_.erase(it);
      }
    }
  }
  // Closed after the lock is released: dials never wait on these closes.
  if (!expired.empty())
    koru_common::log::debug(kPool, fmt::format("[SessionPool] Auto-cleanup: removed {} expired sessions", expired.size()));
  for (auto& s : expired) s->close_detached();
}

std::size_t Client::pooled() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

void Client::reset() {
  // Raised before the lock is taken. A dial that pools its session before the sweep has it swept
  // for its old generation; one that arrives after the sweep sees the new number and does not pool
  // it.
  const std::uint64_t g = generation_.fetch_add(1) + 1;
  std::vector<std::shared_ptr<Session>> old;
  {
    std::lock_guard lock(mu_);
    for (auto it = pool_.begin(); it != pool_.end();) {
      if (it->second.generation != g) {
        old.push_back(std::move(it->second.session));
        it = pool_.erase(it);
      } else {
        ++it;
      }
    }
  }
  koru_common::log::debug(kPool, fmt::format("[SessionPool] Reset: closing {} sessions", old.size()));
  for (auto& s : old) s->close_detached();
}

// Picks the newest usable session of the current generation. It stays in the pool and may already
// carry streams, so several requests can share it.
std::shared_ptr<Session> Client::idle_session() {
  std::lock_guard lock(mu_);
  const std::uint64_t g = generation_.load();
  std::shared_ptr<Session> taken;
  for (auto it = pool_.rbegin(); it != pool_.rend();) {
    if (it->second.session->closed()) {
      // A reverse iterator's base lies one past its element, hence std::next. With keys 3, 5 and
      // 8, erasing 5 returns the position of 8, and reversing that continues at 3.
      it = std::make_reverse_iterator(pool_.erase(std::next(it).base()));
      continue;
    }
    if (it->second.generation == g && it->second.session->usable()) {
      it->second.idle_since = cfg_.session.time->now();
      koru_common::log::debug(kPool, fmt::format("[SessionPool] Reusing idle session (seq={})", it->first));
      taken = it->second.session;
      break;
    }
    ++it;
  }
  if (!taken) koru_common::log::debug(kPool, "[SessionPool] No idle sessions available");
  return taken;
}

// Sends the authentication message and starts a session on a stream that has finished TLS. It does
// not touch the pool, so connect_over can use it for private sessions.
asio::awaitable<Result<std::shared_ptr<Session>>> Client::setup_session(koru_common::ProxyStreamPtr tls) {
  const auto factory = padding_->get();
  const auto auth = auth_message(digest_, *factory);
  // Written and flushed before the Session takes the stream, so that no session frame can come
  // ahead of it.
  if (auto w = co_await koru_common::write_all(*tls, auth); !w) co_return fail(Error::io(std::move(w.error())));
  if (auto f = co_await tls->flush(); !f) co_return fail(Error::io(std::move(f.error())));
  koru_common::log::debug(kClient, "[Client] Authentication sent successfully");
  // A session outlives the dial that made it and serves later ones: its
  // tasks carry none of this dial's task-local values (its group's scope
  // among them, which would hold the group, and with it this client, alive).
  const auto ex = koru_common::task::plain(co_await asio::this_coro::executor);
  auto session = std::make_shared<Session>(ex, std::move(tls), padding_, cfg_.session);
  session->set_seq(g_seq.fetch_add(1));
  koru_common::log::debug(kClient, fmt::format("[Client] Session created with seq={}", session->seq()));
  if (auto s = session->start_client(); !s) co_return fail(std::move(s.error()));
  koru_common::log::debug(kClient, "[Client] Client session started successfully");
  co_return session;
}

// Ends in one of three ways: an error, a session, or null with `reset_during` set when the pool
// was reset while dialing.
asio::awaitable<Result<std::shared_ptr<Session>>> Client::create_session(bool& reset_during) {
  koru_common::log::debug(kClient, fmt::format("[Client] Creating new session to {}", server_));
  // Read before the dial, so that a reset at any point during it shows as a changed number.
  const std::uint64_t g = generation_.load();
  auto tcp = co_await dial_();
  if (!tcp) {
    diagnose(server_, tcp.error());
    co_return fail(Error::io(std::move(tcp.error())));
  }
  auto tls = co_await tls_(std::move(*tcp));
  if (!tls) {
    koru_common::log::error(kClient, fmt::format("[Client] TLS handshake failed: {}", tls.error().display()));
    co_return fail(std::move(tls.error()));
  }
  auto session = co_await setup_session(std::move(*tls));
  if (!session) co_return fail(std::move(session.error()));
  SessionGuard guard(*session);
  {
    std::lock_guard lock(mu_);
    // Compared under the same lock as the sweep in reset, so no reset can slip in between this
    // test and the insertion.
    if (generation_.load() != g) {
      koru_common::log::debug(kClient, "[Client] Pool reset during dial; closing the new session");
      reset_during = true;
      co_return std::shared_ptr<Session>();
    }
    // A session that has already closed is not pooled, but it is still returned, and opening a
    // stream on it decides the outcome.
    if (!(*session)->closed()) {
      pool_[(*session)->seq()] = Pooled{g, *session, cfg_.session.time->now()};
      koru_common::log::debug(kPool, fmt::format("[SessionPool] Added session to pool (seq={}, total_idle={})",
                                                 (*session)->seq(), pool_.size()));
    }
  }
  guard.disarm();
  co_return std::move(*session);
}

asio::awaitable<Result<Client::Opened>> Client::create_proxy_stream(std::string host, std::uint16_t port,
                                                                    std::vector<std::uint8_t> eager) {
  start_cleanup(koru_common::task::plain(co_await asio::this_coro::executor));
  koru_common::log::debug(kClient, fmt::format("[Client] create_proxy_stream: {}:{}", host, port));
  std::shared_ptr<Session> session = idle_session();
  if (!session) {
    koru_common::log::debug(kClient, "[Client] No idle session found, creating new session");
    // A null session means a reset got in the way, which earns one more try; a second reset gives
    // "session closed". Dial, TLS and setup errors are returned at once.
    for (int attempt = 0; attempt < 2 && !session; ++attempt) {
      bool reset_during = false;
      auto made = co_await create_session(reset_during);
      if (!made) co_return fail(std::move(made.error()));
      session = std::move(*made);
    }
    if (!session) co_return fail(Error::session_closed());
  }
  auto stream = co_await session->open_proxy_stream(host, port, std::move(eager));
  if (!stream) co_return fail(std::move(stream.error()));
  // The session goes along with the stream, so the caller can keep it alive even after the pool
  // drops it.
  co_return Opened{std::move(*stream), std::move(session)};
}

}  // namespace koru_proxy::anytls
