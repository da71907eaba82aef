// The pool's slots: reuse of a live connection, the set-up of a new one
// (resolve, then each address in turn or the front association, each try
// bounded by 10 seconds), the reset; and the adapter's dials on top.

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/dial.hpp>
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/task.hpp>

#include "hysteria2/adapter.hpp"
#include "hysteria2/tcp.hpp"
#include "hysteria2/udp_session.hpp"

namespace koru_proxy::hysteria2 {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kConnectLimit{10};

Hysteria2Error reset_during_setup() {
  return Hysteria2Error::io(
      IoError(IoErrorKind::ConnectionAborted, "hysteria2: connection reset during setup"));
}

bool raw(const Hysteria2Error& e) {
  return e.kind() == Hysteria2Error::Kind::Io && e.io_error() &&
         koru_common::socket_protect::is_raw_error(*e.io_error());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

asio::awaitable<koru_common::Result<std::vector<koru_common::SocketAddr>, Hysteria2Error>> resolve_server(
    std::string host, std::uint16_t port) {
  auto op = koru_common::socket_protect::resolve(host, port);
  auto got = co_await std::move(op);
  if (got) co_return std::move(*got);
  if (koru_common::socket_protect::is_raw_error(got.error()))
    co_return koru_common::fail(Hysteria2Error::io(std::move(got.error())));
  co_return koru_common::fail(
      Hysteria2Error::resolve(fmt::format("{}:{}: {}", host, port, got.error().message())));
}

}  // namespace

Hysteria2Error prefer_error(std::optional<Hysteria2Error> kept, Hysteria2Error next) {
  if (kept && raw(*kept) && !raw(next)) return std::move(*kept);
  return next;
}

// ---- Set-ups ------------------------------------------------------------

void SlotSetup::finish(ClientResult r) {
  std::vector<std::shared_ptr<koru_common::sync::Notify>> woken;
  {
    std::lock_guard g(mu);
    if (result) return;
    result = std::move(r);
    woken.swap(waiters);
  }
  for (auto& w : woken) w->notify();
}

void SlotSetup::started(koru_common::task::TaskPtr t) {
  bool end_now = false;
  {
    std::lock_guard g(mu);
    task = t;
    end_now = aborted;
  }
  if (end_now) t->abort();
}

void SlotSetup::abort() {
  koru_common::task::TaskPtr t;
  {
    std::lock_guard g(mu);
    aborted = true;
    t = task;
  }
  if (t) t->abort();
}

std::optional<ClientResult> SlotSetup::outcome(const std::shared_ptr<koru_common::sync::Notify>& waiter) {
  std::lock_guard g(mu);
  if (result) return *result;
  if (waiter && std::find(waiters.begin(), waiters.end(), waiter) == waiters.end()) waiters.push_back(waiter);
  return std::nullopt;
}

namespace {

bool is_reset(const Hysteria2Error& e) {
  return e.kind() == Hysteria2Error::Kind::Io && e.io_error() &&
         e.io_error()->kind() == IoErrorKind::ConnectionAborted &&
         e.io_error()->message() == "hysteria2: connection reset during setup";
}

// The dial stopped waiting (its caller gave up): the set-ups go on.
Hysteria2Error dial_gave_up() {
  return Hysteria2Error::io(
      IoError(IoErrorKind::Interrupted, "hysteria2: the dial stopped waiting for the connection set-up"));
}

}  // namespace

Hysteria2ClientPool::Hysteria2ClientPool(std::shared_ptr<const ClientConfig> config, std::size_t slots,
                                         koru_common::TcpDialerPtr front)
    : config_(std::move(config)), front_(std::move(front)) {
  for (std::size_t i = 0; i < slots; ++i) slots_.push_back(std::make_unique<ClientSlot>());
}

Hysteria2ClientPool::Offer Hysteria2ClientPool::look(std::size_t index, bool start, Deferred& later) {
  ClientSlot& slot = *slots_[index];
  std::lock_guard g(slot.mu);
  const std::uint64_t snapshot = generation_.load();
  for (auto it = slot.retired.begin(); it != slot.retired.end();) {
    if ((*it)->live() && !(*it)->carries_nothing()) {
      ++it;
      continue;
    }
    later.stale.push_back(std::move(*it));
    it = slot.retired.erase(it);
  }
  if (slot.client && slot.generation == snapshot && slot.client->live()) {
    if (slot.client->takes_streams()) return {slot.client, nullptr};
    // Its streams hold it up: what it carries goes on, and the slot
    // connects again for the dials to come.
    koru_common::log::debug(kClientTarget,
                            fmt::format("hysteria2: connection slot {}/{} takes no new stream; a new "
                                        "connection takes its place",
                                        index, slots_.size()));
    slot.retired.push_back(std::move(slot.client));
  }
  if (slot.client) later.stale.push_back(std::move(slot.client));
  if (slot.setup && slot.setup->generation == snapshot) return {nullptr, slot.setup};
  if (!start || closed_.load()) return {};
  if (slot.setup) later.old.push_back(std::move(slot.setup));
  auto fresh = std::make_shared<SlotSetup>();
  fresh->generation = snapshot;
  slot.setup = fresh;
  later.fresh.emplace_back(index, fresh);
  return {nullptr, fresh};
}

void Hysteria2ClientPool::Deferred::run(Hysteria2ClientPool& pool, const asio::any_io_executor& ex) {
  for (auto& setup : old) setup->abort();
  old.clear();
  stale.clear();
  // The set-up inherits this dial's context (interface binding).
  for (auto& [index, setup] : fresh) setup->started(koru_common::task::spawn(ex, pool.run_setup(index, setup)));
  fresh.clear();
}

asio::awaitable<Hysteria2ClientPool::Waited> Hysteria2ClientPool::wait_any(
    std::vector<std::pair<std::size_t, std::shared_ptr<SlotSetup>>> setups) {
  const std::size_t n = slots_.size();
  Waited waited;
  auto mine = std::make_shared<koru_common::sync::Notify>();
  std::vector<bool> done(setups.size(), false);
  for (;;) {
    std::size_t open = 0;
    for (std::size_t i = 0; i < setups.size(); ++i) {
      if (done[i]) continue;
      auto got = setups[i].second->outcome(mine);
      if (!got) {
        ++open;
        continue;
      }
      done[i] = true;
      if (*got) {
        waited.client = std::move(**got);
        co_return waited;
      }
      if (is_reset(got->error())) {
        waited.reset = true;
        continue;
      }
      koru_common::log::warn(kClientTarget, fmt::format("hysteria2: connection slot {}/{} failed: {}",
                                                        setups[i].first, n, got->error().display()));
      waited.kept = prefer_error(std::move(waited.kept), std::move(got->error()));
    }
    if (open == 0) co_return waited;
    auto take = mine->take();
    if (!co_await std::move(take)) {
      // Cancelled unless an outcome came just then.
      bool any = false;
      for (std::size_t i = 0; i < setups.size() && !any; ++i)
        any = !done[i] && setups[i].second->outcome(nullptr).has_value();
      if (!any) {
        waited.cancelled = true;
        co_return waited;
      }
    }
  }
}

ClientPtr Hysteria2ClientPool::live_client() {
  const std::uint64_t now = generation_.load();
  for (auto& slot : slots_) {
    std::lock_guard g(slot->mu);
    if (slot->client && slot->generation == now && slot->client->live() && slot->client->takes_streams())
      return slot->client;
  }
  return nullptr;
}

asio::awaitable<ClientResult> Hysteria2ClientPool::get() {
  const std::size_t n = slots_.size();
  const std::size_t start = static_cast<std::size_t>(cursor_.fetch_add(1) % n);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<Hysteria2Error> kept;
  std::vector<bool> tried(n, false);
  for (int attempt = 0;; ++attempt) {
    // This dial's slot, then any other slot's live client or set-up on its
    // way. A set-up already under way is waited for, not joined by a second
    // one; a slot without either is set up while another's client serves.
    std::vector<std::pair<std::size_t, std::shared_ptr<SlotSetup>>> setups;
    ClientPtr chosen;
    bool closed = false;
    Deferred later;
    {
      std::lock_guard choosing(choose_mu_);
      Offer own = look(start, false, later);
      if (own.client) {
        chosen = std::move(own.client);
      } else {
        if (own.setup) {
          setups.emplace_back(start, std::move(own.setup));
          tried[start] = true;
        }
        ClientPtr other_client;
        for (std::size_t i = 1; i < n && !other_client; ++i) {
          const std::size_t index = (start + i) % n;
          Offer other = look(index, false, later);
          if (other.client) {
            other_client = std::move(other.client);
          } else if (other.setup) {
            setups.emplace_back(index, std::move(other.setup));
            tried[index] = true;
          }
        }
        if (other_client || setups.empty()) {
          Offer mine = look(start, true, later);
          if (mine.client) {
            chosen = std::move(mine.client);
          } else if (other_client) {
            chosen = std::move(other_client);
          } else if (!mine.setup) {
            closed = true;
          } else {
            setups.emplace_back(start, std::move(mine.setup));
            tried[start] = true;
          }
        }
      }
    }
    later.run(*this, ex);
    if (chosen) co_return std::move(chosen);
    if (closed) co_return koru_common::fail(Hysteria2Error::closed());  // the pool was closed
    auto wait = wait_any(std::move(setups));
    Waited waited = co_await std::move(wait);
    if (waited.client) co_return std::move(waited.client);
    if (waited.cancelled) co_return koru_common::fail(dial_gave_up());
    if (waited.kept) kept = prefer_error(std::move(kept), std::move(*waited.kept));
    if (!waited.reset || kept) break;
    if (attempt == 1) co_return koru_common::fail(reset_during_setup());
  }
  // The slots that had nothing on its way, in turn.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = (start + i) % n;
    if (tried[index]) continue;
    auto op = connect_slot(index);
    auto got = co_await std::move(op);
    if (got) co_return std::move(*got);
    const bool gave_up = got.error().kind() == Hysteria2Error::Kind::Io && got.error().io_error() &&
                         got.error().io_error()->kind() == IoErrorKind::Interrupted;
    if (gave_up) co_return koru_common::fail(std::move(got.error()));
    koru_common::log::warn(kClientTarget, fmt::format("hysteria2: connection slot {}/{} failed: {}", index, n,
                                                      got.error().display()));
    kept = prefer_error(std::move(kept), std::move(got.error()));
  }
  co_return koru_common::fail(kept ? std::move(*kept) : Hysteria2Error::closed());
}

asio::awaitable<ClientResult> Hysteria2ClientPool::connect_slot(std::size_t index) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Offer offer;
    {
      Deferred later;
      {
        std::lock_guard choosing(choose_mu_);
        offer = look(index, true, later);
      }
      later.run(*this, ex);
    }
    if (offer.client) co_return std::move(offer.client);
    if (!offer.setup) co_return koru_common::fail(Hysteria2Error::closed());  // the pool was closed
    for (;;) {
      auto mine = std::make_shared<koru_common::sync::Notify>();
      if (auto got = offer.setup->outcome(mine)) {
        if (*got || !is_reset(got->error())) co_return std::move(*got);
        break;  // a reset: the slot connects again
      }
      auto take = mine->take();
      if (!co_await std::move(take) && !offer.setup->outcome(nullptr))
        co_return koru_common::fail(dial_gave_up());
    }
  }
  co_return koru_common::fail(reset_during_setup());
}

asio::awaitable<ClientResult> Hysteria2ClientPool::connect_once(const std::string& server_name) {
  const ClientConfig& cfg = *config_;
  if (front_) {
    // Through the entry's dialer-proxy: its UDP association carries the
    // connection to the server.
    auto literal = koru_common::net::parse_ip_literal(cfg.server);
    if (!literal) {
      // The front is asked for the host name itself; the address the
      // connection is told it talks to is looked up here, and stays
      // unspecified when that fails (the association ignores it).
      const std::string target = fmt::format("{}:{}", cfg.server, cfg.port);
      auto dial = front_->dial_packet(koru_common::DialTarget::domain(cfg.server, cfg.port), false);
      auto conn = co_await std::move(dial);
      if (conn) {
        koru_common::SocketAddr peer{asio::ip::address_v4::any(), cfg.port};
        auto op = resolve_server(cfg.server, cfg.port);
        auto resolved = co_await std::move(op);
        // The resolver answers at least one address or an error (an empty
        // answer is its "no address" error).
        if (!resolved)
          koru_common::log::warn(kClientTarget,
                                 fmt::format("hysteria2: front bound {} but local resolution failed ({}) — peer "
                                             "addr stays unspecified (inert on the bound conn)",
                                             target, resolved.error().display()));
        else
          peer = resolved->front();
        const asio::any_io_executor ex = koru_common::task::plain(co_await asio::this_coro::executor);
        koru_common::DatagramSocketPtr socket(
            std::make_unique<koru_common::PacketConnSocket>(std::move(*conn), peer, ex));
        DriverOptions options = driver_options_;
        options.deadline = Clock::now() + kConnectLimit;
        auto spawn = Hysteria2Driver::spawn(config_, server_name, peer.endpoint<asio::ip::udp>(),
                                            std::move(socket), std::move(options));
        co_return co_await std::move(spawn);
      }
      if (conn.error().kind() != IoErrorKind::Unsupported)
        co_return koru_common::fail(Hysteria2Error::io(std::move(conn.error())));
      // A front that takes no host names: each address of it in turn.
    }
    std::optional<Hysteria2Error> kept;
    std::vector<koru_common::SocketAddr> peers;
    if (literal) {
      peers.push_back({*literal, cfg.port});
    } else {
      auto op = resolve_server(cfg.server, cfg.port);
      auto resolved = co_await std::move(op);
      if (!resolved) co_return koru_common::fail(std::move(resolved.error()));
      peers = std::move(*resolved);
      if (peers.empty())
        co_return koru_common::fail(Hysteria2Error::resolve(
            fmt::format("hysteria2: {}:{} resolved to no address", cfg.server, cfg.port)));
    }
    for (const auto& peer : peers) {
      auto dial = front_->bind_datagram(peer);
      auto socket = co_await std::move(dial);
      if (!socket) {
        kept = prefer_error(std::move(kept), Hysteria2Error::io(std::move(socket.error())));
        continue;
      }
      DriverOptions options = driver_options_;
      options.deadline = Clock::now() + kConnectLimit;
      auto op = Hysteria2Driver::spawn(config_, server_name, peer.endpoint<asio::ip::udp>(),
                                       std::move(*socket), std::move(options));
      auto got = co_await std::move(op);
      if (got) co_return std::move(*got);
      kept = prefer_error(std::move(kept), std::move(got.error()));
    }
    co_return koru_common::fail(kept ? std::move(*kept) : Hysteria2Error::closed());
  }
  auto op = resolve_server(cfg.server, cfg.port);
  auto resolved = co_await std::move(op);
  if (!resolved) co_return koru_common::fail(std::move(resolved.error()));
  if (resolved->empty()) co_return koru_common::fail(Hysteria2Error::resolve("no address resolved"));
  std::optional<Hysteria2Error> kept;
  for (const auto& address : *resolved) {
    DriverOptions options = driver_options_;
    options.deadline = Clock::now() + kConnectLimit;
    auto spawn = Hysteria2Driver::spawn(config_, server_name, address.endpoint<asio::ip::udp>(), nullptr,
                                        std::move(options));
    auto got = co_await std::move(spawn);
    if (got) co_return std::move(*got);
    kept = prefer_error(std::move(kept), std::move(got.error()));
  }
  co_return koru_common::fail(kept ? std::move(*kept) : Hysteria2Error::closed());
}

asio::awaitable<void> Hysteria2ClientPool::run_setup(std::size_t index, std::shared_ptr<SlotSetup> setup) {
  // An aborted set-up (a reset) tells its waiters so.
  struct Finish {
    std::shared_ptr<SlotSetup> setup;
    ~Finish() { setup->finish(koru_common::fail(reset_during_setup())); }
  } finish{setup};
  auto self = shared_from_this();
  const ClientConfig& cfg = *config_;
  std::string server_name(trim(cfg.sni.value_or("")));
  if (server_name.empty()) server_name = cfg.server;
  auto op = connect_once(server_name);
  auto got = co_await std::move(op);
  ClientSlot& slot = *slots_[index];
  ClientPtr replaced;
  {
    std::lock_guard g(slot.mu);
    if (slot.setup == setup) slot.setup.reset();
    if (generation_.load() != setup->generation) {
      // A reset came in between (and aborted this set-up): whatever it
      // reached, the slot connects again.
      got = koru_common::fail(reset_during_setup());
    } else if (got) {
      replaced = std::move(slot.client);
      slot.client = *got;
      slot.generation = setup->generation;
    }
  }
  replaced.reset();
  setup->finish(std::move(got));
}

void Hysteria2ClientPool::reset() {
  generation_.fetch_add(1);
  for (auto& slot : slots_) {
    std::shared_ptr<SlotSetup> setup;
    ClientPtr client;
    std::vector<ClientPtr> retired;
    {
      std::lock_guard g(slot->mu);
      client = std::move(slot->client);
      setup = std::move(slot->setup);
      retired.swap(slot->retired);
    }
    if (setup) setup->abort();
  }
}

void Hysteria2ClientPool::close() {
  closed_.store(true);
  reset();
}

Hysteria2Adapter::~Hysteria2Adapter() {
  if (pool_) pool_->close();
}

// ---- Dials --------------------------------------------------------------

koru_common::Result<std::string, ProxyError> destination_text(const koru_common::Metadata& m) {
  if (m.destination_port == 0)
    return koru_common::fail(ProxyError::proxy("hysteria2: metadata has no destination port"));
  const std::string_view host = m.host.view();
  if (!host.empty()) {
    if (auto ip = koru_common::net::parse_ip_literal(host))
      return koru_common::SocketAddr{*ip, m.destination_port}.to_string();
    return fmt::format("{}:{}", host, m.destination_port);
  }
  if (m.destination_ip) return koru_common::SocketAddr{*m.destination_ip, m.destination_port}.to_string();
  return koru_common::fail(ProxyError::proxy("hysteria2: metadata has no destination"));
}

namespace {

using StreamResult = koru_common::Result<std::unique_ptr<TcpStream>, Hysteria2Error>;
using SessionResult = koru_common::Result<std::shared_ptr<Hysteria2PacketConn>, Hysteria2Error>;

// Opens one stream on `client`: the command, then the server's answer (with
// fast open, the request in the QUIC stream), bounded by 10 s from the send.
asio::awaitable<StreamResult> open_stream(ClientPtr client, std::vector<std::uint8_t> request,
                                          bool fast_open) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto [reply_tx, reply_rx] = OneShot<StreamResult>::make();
  DriverCommand command{OpenStream{std::move(request), fast_open, std::move(reply_tx)}};
  auto send = client->sender().send(std::move(command));
  if (!co_await std::move(send)) co_return koru_common::fail(Hysteria2Error::closed());
  auto receive = reply_rx.receive_until(deadline);
  auto [status, reply] = co_await std::move(receive);
  using Status = OneShot<StreamResult>::Status;
  if (status == Status::TimedOut)
    co_return koru_common::fail(Hysteria2Error::quic("TCP connect timeout after 10s"));
  if (status == Status::Closed || !reply) co_return koru_common::fail(Hysteria2Error::closed());
  if (!*reply) co_return koru_common::fail(std::move(reply->error()));
  std::unique_ptr<TcpStream> stream = std::move(**reply);
  auto opened = stream->wait_open(deadline);
  auto result = co_await std::move(opened);
  if (!result) co_return koru_common::fail(std::move(result.error()));
  co_return std::move(stream);
}

// A UDP session's way to its connection's driver: the command queue, never
// waited on.
class DriverUdpSink final : public UdpCommandSink {
 public:
  explicit DriverUdpSink(CommandSender sender) : sender_(std::move(sender)) {}
  QueueOffer try_send_udp(std::string address, std::vector<std::uint8_t> payload,
                          std::uint32_t session) override {
    switch (sender_.try_send(SendUdp{std::move(address), std::move(payload), session})) {
      case CommandSender::Try::Sent:
        return QueueOffer::Queued;
      case CommandSender::Try::Full:
        return QueueOffer::Full;
      case CommandSender::Try::Closed:
        break;
    }
    return QueueOffer::Closed;
  }
  void close_session(std::uint32_t session) override { (void)sender_.try_send(CloseUdpSession{session}); }

 private:
  CommandSender sender_;
};

// A connection of the pool, and on it one UDP session with its task.
asio::awaitable<SessionResult> open_session(std::shared_ptr<Hysteria2ClientPool> pool,
                                            std::optional<std::string> domain) {
  auto op = pool->get();
  auto client = co_await std::move(op);
  if (!client) co_return koru_common::fail(std::move(client.error()));
  if (!(*client)->server_udp())
    co_return koru_common::fail(Hysteria2Error::protocol("UDP disabled by hysteria2 server"));
  auto [reply_tx, reply_rx] = OneShot<OpenedUdpSession>::make();
  DriverCommand command{OpenUdpSession{std::move(reply_tx)}};
  auto send = (*client)->sender().send(std::move(command));
  if (!co_await std::move(send)) co_return koru_common::fail(Hysteria2Error::closed());
  auto receive = reply_rx.receive();
  auto opened = co_await std::move(receive);
  if (!opened) co_return koru_common::fail(Hysteria2Error::closed());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto sink = std::make_shared<DriverUdpSink>((*client)->sender());
  co_return start_udp_session(koru_common::task::plain(ex), std::move(sink), std::move(*opened),
                              std::move(domain), pool->time());
}

// A dial's connection and stream or session, sought by a task of their own
// so that the dial can hand its caller the stream or session before they
// are there.
template <class R>
struct Opening {
  std::mutex mu;
  std::optional<R> result;
  std::shared_ptr<koru_common::sync::Notify> done = std::make_shared<koru_common::sync::Notify>();
  koru_common::task::TaskPtr task;
  // Kept for the caller until the result is there (under `mu`).
  std::shared_ptr<void> held;

  void settle(R r) {
    std::shared_ptr<void> release;
    {
      std::lock_guard g(mu);
      result = std::move(r);
      release = std::move(held);
    }
    done->notify();
  }
  // Keeps `hold` until the result is there: false, with `hold` dropped, when
  // it is there already.
  bool hold_until_settled(std::shared_ptr<void> hold) {
    std::lock_guard g(mu);
    if (result) return false;
    held = std::move(hold);
    return true;
  }
  // What is kept, given up (its owner is gone).
  void drop_held() {
    std::shared_ptr<void> release;
    std::lock_guard g(mu);
    release = std::move(held);
  }
  bool settled() {
    std::lock_guard g(mu);
    return result.has_value();
  }
  // The result, taken, when it is there.
  std::optional<R> take() {
    std::lock_guard g(mu);
    std::optional<R> got;
    got.swap(result);
    return got;
  }
};

// How long before its deadline a dial still waiting for a set-up hands its
// stream or session over.
constexpr std::chrono::milliseconds kHandOverLead{250};

// Waits until `opening` settles or the hand-over comes, 250 ms before the
// dial's deadline; false when the dial was cancelled first. The deadline is
// the dial's, on the steady clock: what is left of it is counted on `time`.
template <class R>
asio::awaitable<bool> wait_for_hand_over(Opening<R>& opening, koru_common::time::TimeSource& time,
                                         Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  const auto hand_over = time.now() + left - kHandOverLead;
  while (!opening.settled() && time.now() < hand_over) {
    auto wait = time.wait_until(hand_over, *opening.done);
    co_await std::move(wait);
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

// Aborts the opening's task unless the dial handed it over.
template <class R>
struct AbortUnlessHanded {
  std::shared_ptr<Opening<R>> opening;
  ~AbortUnlessHanded() {
    if (opening) opening->task->abort();
  }
};

asio::awaitable<void> seek_stream(std::shared_ptr<Hysteria2ClientPool> pool,
                                  std::shared_ptr<Opening<StreamResult>> opening,
                                  std::vector<std::uint8_t> request) {
  auto op = pool->get();
  auto client = co_await std::move(op);
  if (!client) {
    opening->settle(koru_common::fail(std::move(client.error())));
    co_return;
  }
  auto open = open_stream(std::move(*client), std::move(request), true);
  opening->settle(co_await std::move(open));
}

// A fast-open stream handed over while its connection is still being set
// up: its reads and writes wait for the set-up and the stream's open (each
// under its own limit), and fail with the dial's error when they fail.
class PendingStream final : public koru_common::ProxyStream {
 public:
  explicit PendingStream(std::shared_ptr<Opening<StreamResult>> opening) : opening_(std::move(opening)) {}
  ~PendingStream() override {
    opening_->task->abort();
    (void)opening_->take();
    opening_->drop_held();
  }

  // The caller's count of this dial lasts as long as the set-up.
  bool hold_while_setting_up(std::shared_ptr<void> hold) noexcept override {
    return opening_->hold_until_settled(std::move(hold));
  }

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto s = co_await stream();
    if (!s) co_return koru_common::fail(std::move(s.error()));
    co_return co_await (*s)->read(buf);
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    auto s = co_await stream();
    if (!s) co_return koru_common::fail(std::move(s.error()));
    co_return co_await (*s)->write(data);
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override {
    auto s = co_await stream();
    if (!s) co_return koru_common::fail(std::move(s.error()));
    co_return co_await (*s)->flush();
  }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    auto s = co_await stream();
    if (!s) co_return koru_common::fail(std::move(s.error()));
    co_return co_await (*s)->shutdown();
  }

 private:
  // The opened stream, once there; the dial's error when it failed. Read
  // and write may wait at once: each waits for the task's end.
  asio::awaitable<koru_common::IoResult<TcpStream*>> stream() {
    if (auto s = settled()) co_return std::move(*s);
    auto join = opening_->task->join();
    (void)co_await std::move(join);
    if (auto s = settled()) co_return std::move(*s);
    co_return koru_common::fail(
        IoError(IoErrorKind::Interrupted, "hysteria2 wait for the connection cancelled"));
  }
  std::optional<koru_common::IoResult<TcpStream*>> settled() {
    std::lock_guard g(opening_->mu);
    if (!opening_->result) return std::nullopt;
    using Got = koru_common::IoResult<TcpStream*>;
    if (*opening_->result) return Got((**opening_->result).get());
    const ProxyError e = opening_->result->error().into_proxy_error("tcp connect");
    if (const IoError* io = e.io_error()) return Got(koru_common::fail(*io));
    return Got(koru_common::fail(e.carry_in_io_error()));
  }
  std::shared_ptr<Opening<StreamResult>> opening_;
};

// How many datagrams a session handed over before its connection is up
// keeps for the connection, the first ones sent; later ones are dropped
// until the connection is there. UDP may lose them anyway, and what opens
// a flow (a lookup, a handshake's first flight) comes first: 64 of at most
// 4096 bytes each (256 KiB a session) hold that, and going into the
// connection's command queue of 256 all at once they leave it room.
constexpr std::size_t kEarlyDatagrams = 64;

struct EarlyDatagram {
  std::vector<std::uint8_t> payload;
  koru_common::SocketAddr target;
};

// The session's opening, with the datagrams sent before the session was
// there; the result is settled only once they are handed to the session.
struct SessionOpening : Opening<SessionResult> {
  std::vector<EarlyDatagram> early;  // under `mu`
  bool closed = false;               // under `mu`: the caller closed the session
  std::atomic<std::uint64_t> drops{0};
};

asio::awaitable<void> seek_session(std::shared_ptr<Hysteria2ClientPool> pool,
                                   std::shared_ptr<SessionOpening> opening, std::optional<std::string> domain) {
  auto op = open_session(std::move(pool), std::move(domain));
  auto opened = co_await std::move(op);
  if (!opened) {
    opening->settle(koru_common::fail(std::move(opened.error())));
    co_return;
  }
  // The early datagrams first, in the order sent; what the caller sends
  // meanwhile joins them, until none is left.
  const std::shared_ptr<Hysteria2PacketConn> conn = *opened;
  for (;;) {
    std::vector<EarlyDatagram> batch;
    {
      std::lock_guard g(opening->mu);
      if (opening->early.empty()) {
        opening->result = std::move(*opened);
        break;
      }
      batch.swap(opening->early);
    }
    // A session that ended meanwhile answers the caller's next use.
    for (auto& d : batch) (void)co_await conn->send_to(d.payload, d.target);
  }
  opening->done->notify();
}

// A UDP session handed over while its connection is still being set up:
// datagrams sent meanwhile are kept (the first 64) and go out once the
// session is there; receives wait for it. A set-up that fails ends the
// session with the dial's error.
class PendingPacketConn final : public koru_common::PacketConn {
 public:
  explicit PendingPacketConn(std::shared_ptr<SessionOpening> opening) : opening_(std::move(opening)) {}
  ~PendingPacketConn() override {
    opening_->task->abort();
    (void)opening_->take();  // the session's own end
  }

  asio::awaitable<koru_common::Result<koru_common::Received, ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override {
    auto conn = settled();
    if (!conn) {
      auto join = opening_->task->join();
      (void)co_await std::move(join);
      conn = settled();
    }
    if (!conn) co_return koru_common::fail(session_closed());
    if (!*conn) co_return koru_common::fail(std::move(conn->error()));
    co_return co_await (**conn)->recv_from(buf);
  }

  asio::awaitable<koru_common::Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                                       koru_common::SocketAddr target) override {
    {
      std::lock_guard g(opening_->mu);
      if (!opening_->result && !opening_->closed) {
        // As the session itself would (it drops what it cannot carry).
        if (data.size() > kMaxUdpPayload)
          log_udp_drop(opening_->drops, "oversized UDP payload");
        else if (opening_->early.size() >= kEarlyDatagrams)
          log_udp_drop(opening_->drops, "connection still being set up");
        else
          opening_->early.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), target});
        co_return data.size();
      }
    }
    auto conn = settled();
    if (!conn) co_return koru_common::fail(session_closed());
    if (!*conn) co_return koru_common::fail(std::move(conn->error()));
    co_return co_await (**conn)->send_to(data, target);
  }

  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return koru_common::SocketAddr{asio::ip::address_v4::any(), 0};
  }

  koru_common::Result<void, ProxyError> close() override {
    std::shared_ptr<Hysteria2PacketConn> conn;
    {
      std::lock_guard g(opening_->mu);
      opening_->closed = true;
      opening_->early.clear();
      if (opening_->result && *opening_->result) conn = **opening_->result;
    }
    if (conn) return conn->close();
    opening_->task->abort();
    return {};
  }

 private:
  static ProxyError session_closed() { return ProxyError::proxy("hysteria2 udp: session closed"); }
  // The session once there, or the dial's error; none before.
  std::optional<koru_common::Result<std::shared_ptr<Hysteria2PacketConn>, ProxyError>> settled() {
    std::lock_guard g(opening_->mu);
    if (!opening_->result) return std::nullopt;
    if (*opening_->result) return **opening_->result;
    return koru_common::fail(opening_->result->error().into_proxy_error("udp associate"));
  }
  std::shared_ptr<SessionOpening> opening_;
};

}  // namespace

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, ProxyError>> Hysteria2Adapter::dial_tcp(
    const koru_common::Metadata& metadata) {
  auto destination = destination_text(metadata);
  if (!destination) co_return koru_common::fail(std::move(destination.error()));
  koru_common::log::debug(kAdapterTarget,
                          fmt::format("Hysteria2 connecting to {} via {}", *destination, address_));
  auto request = encode_tcp_request(*destination);
  if (!request) co_return koru_common::fail(request.error().into_proxy_error("tcp connect"));
  const bool fast_open = pool_->config().fast_open;
  auto within = koru_common::dial::current_deadline();
  const auto deadline = co_await std::move(within);
  if (!fast_open || !deadline || pool_->live_client()) {
    auto op = pool_->get();
    auto client = co_await std::move(op);
    if (!client) co_return koru_common::fail(client.error().into_proxy_error("tcp connect"));
    auto open = open_stream(std::move(*client), std::move(*request), fast_open);
    auto stream = co_await std::move(open);
    if (!stream) co_return koru_common::fail(stream.error().into_proxy_error("tcp connect"));
    co_return koru_common::ProxyStreamPtr(std::move(*stream));
  }
  // No connection is ready: a set-up slower than the dial's deadline still
  // serves this request. With fast open the caller gets the stream before
  // the server's answer anyway; here it may get it before the connection's.
  auto opening = std::make_shared<Opening<StreamResult>>();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  opening->task = koru_common::task::spawn(ex, seek_stream(pool_, opening, std::move(*request)));
  AbortUnlessHanded<StreamResult> guard{opening};
  auto wait = wait_for_hand_over(*opening, *pool_->time(), *deadline);
  if (!co_await std::move(wait)) co_return koru_common::fail(dial_gave_up().into_proxy_error("tcp connect"));
  if (auto got = opening->take()) {
    if (!*got) co_return koru_common::fail(got->error().into_proxy_error("tcp connect"));
    co_return koru_common::ProxyStreamPtr(std::move(**got));
  }
  koru_common::log::debug(
      kAdapterTarget, fmt::format("Hysteria2 stream to {} handed over while the connection to {} is set up",
                                  *destination, address_));
  guard.opening.reset();
  co_return koru_common::ProxyStreamPtr(std::make_unique<PendingStream>(std::move(opening)));
}

asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> Hysteria2Adapter::dial_udp(
    const koru_common::Metadata& metadata) {
  if (!udp_)
    co_return koru_common::fail(ProxyError::not_supported("Hysteria2 UDP is disabled for this proxy"));
  const std::string shown = udp_destination_text(metadata);
  koru_common::log::debug(kAdapterTarget,
                          fmt::format("Hysteria2 UDP-associating for {} via {}", shown, address_));
  auto domain = udp_domain_target(metadata);
  if (!domain) co_return koru_common::fail(std::move(domain.error()));
  auto within = koru_common::dial::current_deadline();
  const auto deadline = co_await std::move(within);
  if (!deadline || pool_->live_client()) {
    auto op = open_session(pool_, std::move(*domain));
    auto session = co_await std::move(op);
    if (!session) co_return koru_common::fail(session.error().into_proxy_error("udp associate"));
    co_return koru_common::PacketConnPtr(std::move(*session));
  }
  // No connection is ready: a set-up slower than the dial's deadline still
  // carries this flow, its first datagrams kept until it is there.
  auto opening = std::make_shared<SessionOpening>();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  opening->task = koru_common::task::spawn(ex, seek_session(pool_, opening, std::move(*domain)));
  AbortUnlessHanded<SessionResult> guard{opening};
  auto wait = wait_for_hand_over(*opening, *pool_->time(), *deadline);
  if (!co_await std::move(wait)) co_return koru_common::fail(dial_gave_up().into_proxy_error("udp associate"));
  if (auto got = opening->take()) {
    if (!*got) co_return koru_common::fail(got->error().into_proxy_error("udp associate"));
    co_return koru_common::PacketConnPtr(std::move(**got));
  }
  koru_common::log::debug(
      kAdapterTarget, fmt::format("Hysteria2 UDP session for {} handed over while the connection to {} is set up",
                                  shown, address_));
  guard.opening.reset();
  co_return koru_common::PacketConnPtr(std::make_shared<PendingPacketConn>(std::move(opening)));
}

}  // namespace koru_proxy::hysteria2
