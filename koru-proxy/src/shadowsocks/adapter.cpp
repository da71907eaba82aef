#include "shadowsocks/adapter.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <koru_common/log.hpp>
#include <koru_common/replay_window.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/task_local.hpp>
#include "first_flight.hpp"
#include <koru_transport/shadow_tls.hpp>
#include <koru_transport/simple_obfs.hpp>

#include <koru_common/sync/lock.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>
#include "shadowsocks/plugins.hpp"

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
using koru_common::SocketAddr;
namespace socket_protect = koru_common::socket_protect;

namespace {

constexpr std::string_view kTarget = "koru_proxy::shadowsocks_adapter";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool dial_lookup_exempt(const Metadata& m) {
  return m.skip_process_lookup || m.inbound_type == koru_common::InboundType::Tunnel;
}

std::optional<koru_common::IpAddr> ip_literal(std::string_view host) {
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  asio::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

// One option of a "k=v;k=v" plugin option text.
std::optional<std::string> plugin_option(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view item = rest.substr(0, end);
    const std::size_t eq = item.find('=');
    if (item.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The replay check of 2022 replies: one window per server session, at most
// four sessions (the least recently used one goes).
class SessionReplayFilter {
 public:
  explicit SessionReplayFilter(std::uint64_t client_session) : client_session_(client_session) {}
  bool check(std::uint64_t client_session, std::uint64_t server_session, std::uint64_t packet_id) {
    if (client_session != client_session_ || server_session == 0) return false;
    std::lock_guard lock(mu_);
    ++tick_;
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.id == server_session; });
    if (it == sessions_.end()) {
      if (sessions_.size() >= 4) {
        sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                         [](const auto& x, const auto& y) { return x.last_use < y.last_use; }));
      }
      sessions_.push_back(Entry{server_session, {}, 0});
      it = sessions_.end() - 1;
    }
    it->last_use = tick_;
    return it->window.check_and_update(packet_id);
  }

 private:
  struct Entry {
    std::uint64_t id;
    koru_common::replay_window::ReplayWindow window;
    std::uint64_t last_use;
  };
  std::mutex mu_;
  std::vector<Entry> sessions_;
  std::uint64_t tick_ = 0;
  std::uint64_t client_session_;
};

std::uint64_t random_session_id() {
  std::uint64_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

// A UDP association with the server: sealed datagrams on a socket of its own
// or through a front's packet connection.
class ShadowsocksPacketConn final : public koru_common::PacketConn {
 public:
  ShadowsocksPacketConn(const shadowsocks::ServerConfig& config, std::optional<socks_addr::Target> fixed,
                        socket_protect::UdpSocket socket)
      : config_(config), fixed_(std::move(fixed)), socket_(std::move(socket)) {}
  ShadowsocksPacketConn(const shadowsocks::ServerConfig& config, std::optional<socks_addr::Target> fixed,
                        PacketConnPtr front, koru_common::DialTarget server)
      : config_(config), fixed_(std::move(fixed)), front_(std::move(front)), server_(std::move(server)) {}

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           SocketAddr target) override {
    const socks_addr::Target to = fixed_ ? *fixed_ : socks_addr::Target::socket(target);
    std::vector<std::uint8_t> datagram;
    if (shadowsocks::is_2022(config_.method)) {
      std::uint64_t c = counter_.load();
      do {
        if (c > 0xFFFFFFFFFFFFFFFDull) co_return fail(ProxyError::proxy("ss udp: client packet-ID space exhausted"));
      } while (!counter_.compare_exchange_weak(c, c + 1));
      datagram = shadowsocks::seal_packet_2022(config_, {session_id_, c + 1}, to, data);
    } else {
      datagram = shadowsocks::seal_packet(config_, to, data);
    }
    if (socket_) {
      auto [ec, sent] = co_await socket_->async_send(asio::buffer(datagram), kTuple);
      if (ec) co_return fail(ProxyError::proxy(fmt::format("ss udp send: {}", ec.message())));
      (void)sent;
      co_return data.size();
    }
    if (datagram.size() > 65535) {
      co_return fail(
          ProxyError::proxy(fmt::format("ss udp: chained datagram {}B exceeds u16 frame limit", datagram.size())));
    }
    SocketAddr relay{asio::ip::address_v4::any(), 0};
    if (const auto* a = std::get_if<SocketAddr>(&server_->value)) relay = *a;
    else relay.port = std::get<koru_common::DialTarget::Domain>(server_->value).port;
    auto sent = co_await front_->send_to(datagram, relay);
    if (!sent) co_return fail(std::move(sent.error()));
    if (*sent != datagram.size()) {
      co_return fail(ProxyError::proxy(
          fmt::format("ss udp: front conn truncated datagram ({}/{} B)", *sent, datagram.size())));
    }
    co_return data.size();
  }

  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    for (;;) {
      std::size_t n = 0;
      if (socket_) {
        auto [ec, got] = co_await socket_->async_receive(asio::buffer(buf.data(), buf.size()), kTuple);
        if (ec) co_return fail(ProxyError::proxy(fmt::format("ss udp recv: {}", ec.message())));
        n = got;
      } else {
        auto got = co_await front_->recv_from(buf);
        if (!got) co_return fail(std::move(got.error()));
        n = got->size;
        if (!from_server(got->from)) {
          koru_common::log::debug(kTarget, fmt::format("ss udp: dropped chained reply from {} (expected {})",
                                                       got->from.to_string(), server_->to_string()));
          continue;
        }
      }
      Result<shadowsocks::OpenedPacket, std::string> opened = fail(std::string());
      if (shadowsocks::is_2022(config_.method)) {
        auto full = shadowsocks::open_packet_2022(config_, buf.first(n));
        if (full && !replay_.check(full->client_session_id, full->server.session_id, full->server.packet_id)) continue;
        if (full) opened = std::move(full->packet);
        else opened = fail(std::move(full.error()));
      } else {
        opened = shadowsocks::open_packet(config_, buf.first(n));
      }
      if (!opened) {
        koru_common::log::debug(kTarget, socket_ ? fmt::format("ss udp: dropped malformed reply datagram: {}",
                                                               opened.error())
                                                 : std::string("ss udp: dropped malformed reply datagram (chained)"));
        continue;
      }
      const auto* source = std::get_if<SocketAddr>(&opened->source.value);
      if (!source) continue;
      std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(opened->offset), opened->size, buf.begin());
      co_return koru_common::Received{opened->size, *source};
    }
  }

  koru_common::IoResult<SocketAddr> local_addr() const override {
    if (!socket_) return front_->local_addr();
    asio::error_code ec;
    auto ep = socket_->local_endpoint(ec);
    if (ec) return fail(IoError::from_error_code(ec));
    return SocketAddr::from(ep);
  }

  Result<void, ProxyError> close() override {
    if (front_) return front_->close();
    return {};
  }

 private:
  bool from_server(const SocketAddr& source) const {
    const SocketAddr s = socket_protect::to_canonical_socket_addr(source);
    if (s.ip.is_unspecified()) return true;
    if (const auto* a = std::get_if<SocketAddr>(&server_->value)) {
      return socket_protect::to_canonical_socket_addr(*a) == s;
    }
    return std::get<koru_common::DialTarget::Domain>(server_->value).port == s.port;
  }

  shadowsocks::ServerConfig config_;
  std::optional<socks_addr::Target> fixed_;
  std::uint64_t session_id_ = random_session_id();
  std::atomic<std::uint64_t> counter_{0};
  SessionReplayFilter replay_{session_id_};
  mutable std::optional<socket_protect::UdpSocket> socket_;
  PacketConnPtr front_;
  std::optional<koru_common::DialTarget> server_;
};

}  // namespace

// ---- plugin ----

bool ShadowsocksPlugin::from_name(std::string_view name) noexcept {
  for (std::string_view known : {"jls", "obfs", "restls", "kcptun", "shadow-tls", "simple-obfs", "gost-plugin",
                                 "v2ray-plugin", "ech-tls-tunnel"}) {
    if (name == known) return true;
  }
  return false;
}

Result<ShadowsocksPlugin, std::string> ShadowsocksPlugin::parse(const std::optional<std::string>& name,
                                                                const std::optional<std::string>& options,
                                                                std::string_view server, std::uint16_t port,
                                                                koru_common::DialerPtr dialer,
                                                                std::string_view node, sip003::Mode mode) {
  ShadowsocksPlugin plugin;
  if (!name || name->empty()) return plugin;
  if (shadowsocks_plugins::is_transport_plugin(*name)) {
    auto built = shadowsocks_plugins::parse(plugin, *name, options.value_or(""), std::string(server), port,
                                            std::move(dialer), node);
    if (!built) return fail(std::move(built.error()));
    return plugin;
  }
  if (*name == "obfs" || *name == "simple-obfs") {
    plugin.kind = Kind::Obfs;
    auto obfs = plugin_option(options, "mode");
    if (!obfs) obfs = plugin_option(options, "obfs");
    if (obfs && *obfs == "tls") plugin.obfs_mode = ObfsMode::Tls;
    auto host = plugin_option(options, "host");
    if (!host) host = plugin_option(options, "obfs-host");
    plugin.obfs_host = host && !host->empty() ? *host : std::string(server);
    return plugin;
  }
  if (*name == "shadow-tls") {
    auto opts = koru_transport::shadow_tls_plugin::parse_opts(options.value_or(""));
    if (!opts) return fail(opts.error().message());
    auto layer = koru_transport::tls::TlsLayer::create(opts->tls);
    if (!layer) return fail(layer.error().message());
    plugin.kind = Kind::ShadowTls;
    plugin.shadow_tls = std::make_shared<const ShadowTls>(
        ShadowTls{opts->version, std::move(opts->password), opts->strict_mode, std::move(*layer)});
    return plugin;
  }
  if (*name == "restls") {
    auto settings = koru_transport::restls_plugin::options(options.value_or(""));
    if (!settings) return fail(settings.error().message());
    plugin.kind = Kind::Restls;
    plugin.restls = std::make_shared<const koru_transport::restls::Settings>(std::move(*settings));
    return plugin;
  }
  if (*name == "jls") {
    plugin.kind = Kind::Jls;
    plugin.jls = std::make_shared<const koru_transport::jls::JlsConfig>(
        koru_transport::jls_plugin::options(options.value_or("")));
    return plugin;
  }
  plugin.kind = Kind::External;
  plugin.process = std::make_shared<sip003::PluginProcess>(*name, options, std::string(server), port, mode);
  return plugin;
}

std::string_view ShadowsocksPlugin::label() const noexcept {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::External: return "external";
    case Kind::Obfs: return "obfs";
    case Kind::ShadowTls: return "shadow-tls";
    case Kind::Restls: return "restls";
    case Kind::Jls: return "jls";
    case Kind::V2ray: return "v2ray-plugin";
    case Kind::Gost: return "gost-plugin";
    case Kind::Kcptun: return "kcptun";
    case Kind::EchTlsTunnel: return "ech-tls-tunnel";
  }
  return "none";
}

// ---- SsClientStream ----

struct SsClientStream::Core {
  enum class State : std::uint8_t { Fresh, SendHeader, Flushing, Established };

  Core(std::unique_ptr<shadowsocks::ClientStream> library, bool ride, asio::any_io_executor ex,
       std::chrono::milliseconds quiet, std::shared_ptr<koru_common::time::TimeSource> clock)
      : lib(std::move(library)),
        executor(std::move(ex)),
        time(clock ? std::move(clock) : koru_common::time::steady_time_source()),
        silence(quiet),
        may_ride(ride) {}

  asio::awaitable<IoResult<void>> header_step() {
    if (state.load() == State::SendHeader) {
      auto w = co_await lib->write({});
      if (!w) co_return fail(std::move(w.error()));
      state.store(State::Flushing);
    }
    if (state.load() == State::Flushing) {
      auto f = co_await lib->inner().flush();
      if (!f) co_return fail(std::move(f.error()));
      state.store(State::Established);
    }
    co_return IoResult<void>{};
  }

  std::unique_ptr<shadowsocks::ClientStream> lib;
  // Only while the silence's task may send the header is there a second
  // writer to wait for: the task makes the lock before it starts and drops
  // it when it ends.
  std::atomic<std::shared_ptr<koru_common::sync::AsyncLock>> write_lock;
  asio::any_io_executor executor;
  std::shared_ptr<koru_common::time::TimeSource> time;
  // Raised when the stream goes: the silence's task ends without a word.
  // Made for the task and dropped as it ends, so that a stream past its
  // silence (or that never had one) keeps no wake-up.
  std::atomic<std::shared_ptr<koru_common::sync::Notify>> gone;
  std::atomic<bool> closed{false};
  std::chrono::milliseconds silence;
  std::atomic<State> state{State::Fresh};
  bool may_ride;
  bool silence_started = false;
};

namespace {

asio::awaitable<void> send_header_after_silence(std::shared_ptr<SsClientStream::Core> core,
                                                std::chrono::steady_clock::time_point at) {
  using State = SsClientStream::Core::State;
  const std::shared_ptr<koru_common::sync::Notify> gone = core->gone.load();
  struct Forget {
    SsClientStream::Core& core;
    ~Forget() { core.gone.store(nullptr); }
  } forget{*core};
  while (!core->closed.load() && core->time->now() < at) {
    co_await core->time->wait_until(at, *gone);
    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  }
  if (core->closed.load()) co_return;
  const std::shared_ptr<koru_common::sync::AsyncLock> lock = core->write_lock.load();
  struct Drop {
    SsClientStream::Core& core;
    ~Drop() { core.write_lock.store(nullptr); }
  } drop{*core};
  if (core->state.load() != State::Fresh) co_return;
  if (!co_await lock->lock()) co_return;
  koru_common::sync::AsyncLockGuard guard(*lock);
  if (core->state.load() != State::Fresh) co_return;
  koru_common::log::debug(kTarget, fmt::format("ss: client silent for {} ms, sending request header alone",
                                               core->silence.count()));
  core->state.store(State::SendHeader);
  // A failure stays in the state; the next operation runs the step again.
  (void)co_await core->header_step();
}

IoError interrupted() { return IoError::from_kind(IoErrorKind::Interrupted); }

// A write, flush or shutdown's hold on the write lock, when there is one.
struct WriteTurn {
  std::shared_ptr<koru_common::sync::AsyncLock> lock;
  std::optional<koru_common::sync::AsyncLockGuard> guard;
};

}  // namespace

SsClientStream::SsClientStream(std::unique_ptr<shadowsocks::ClientStream> library, bool header_may_ride,
                               asio::any_io_executor executor, std::chrono::milliseconds silence,
                               std::shared_ptr<koru_common::time::TimeSource> time)
    : core_(std::make_shared<Core>(std::move(library), header_may_ride, std::move(executor), silence,
                                   std::move(time))) {}

SsClientStream::~SsClientStream() {
  core_->closed.store(true);
  if (const auto gone = core_->gone.load()) gone->notify();
}

asio::awaitable<IoResult<std::size_t>> SsClientStream::write(std::span<const std::uint8_t> data) {
  auto core = core_;
  WriteTurn turn{core->write_lock.load(), std::nullopt};
  if (turn.lock) {
    const bool held = co_await turn.lock->lock();
    if (!held) co_return fail(interrupted());
    turn.guard.emplace(*turn.lock);
  }
  if (core->state.load() == Core::State::Fresh) {
    if (!data.empty() && core->may_ride) {
      // Not Fresh from here on: the silence's task leaves the header alone.
      core->state.store(Core::State::Established);
      co_return co_await core->lib->write(data.first(std::min(data.size(), kFirstWriteLimit)));
    }
    core->state.store(Core::State::SendHeader);
  }
  auto h = co_await core->header_step();
  if (!h) co_return fail(std::move(h.error()));
  if (data.empty()) co_return std::size_t{0};
  co_return co_await core->lib->write(data);
}

namespace {

// The client reads (or waits to) before it has written: the silence starts.
void start_silence(const std::shared_ptr<SsClientStream::Core>& core) {
  if (core->state.load() != SsClientStream::Core::State::Fresh || core->silence_started) return;
  core->silence_started = true;
  core->write_lock.store(std::make_shared<koru_common::sync::AsyncLock>());
  core->gone.store(std::make_shared<koru_common::sync::Notify>());
  const auto at = koru_common::time::deadline_after(core->time->now(), core->silence);
  asio::co_spawn(core->executor, send_header_after_silence(core, at), asio::detached);
}

}  // namespace

asio::awaitable<IoResult<std::size_t>> SsClientStream::read(std::span<std::uint8_t> buf) {
  auto core = core_;
  start_silence(core);
  co_return co_await core->lib->read(buf);
}

bool SsClientStream::waits_readable() const noexcept { return core_->lib->waits_readable(); }

bool SsClientStream::readable_now() const noexcept { return core_->lib->readable_now(); }

// Not a coroutine itself: the wait is the client stream's, its frame the only one.
asio::awaitable<void> SsClientStream::wait_readable() {
  start_silence(core_);
  return core_->lib->wait_readable();
}

// The client stream's wait keeps the handler: no task between bursts.
void SsClientStream::async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                         std::function<void(const asio::error_code&)> done) {
  start_silence(core_);
  core_->lib->async_wait_readable(ex, slot, std::move(done));
}

asio::awaitable<IoResult<void>> SsClientStream::flush() {
  auto core = core_;
  WriteTurn turn{core->write_lock.load(), std::nullopt};
  if (turn.lock) {
    const bool held = co_await turn.lock->lock();
    if (!held) co_return fail(interrupted());
    turn.guard.emplace(*turn.lock);
  }
  if (core->state.load() == Core::State::Fresh) co_return IoResult<void>{};
  auto h = co_await core->header_step();
  if (!h) co_return h;
  co_return co_await core->lib->flush();
}

asio::awaitable<IoResult<void>> SsClientStream::shutdown() {
  auto core = core_;
  WriteTurn turn{core->write_lock.load(), std::nullopt};
  if (turn.lock) {
    const bool held = co_await turn.lock->lock();
    if (!held) co_return fail(interrupted());
    turn.guard.emplace(*turn.lock);
  }
  if (core->state.load() == Core::State::Fresh) core->state.store(Core::State::Established);
  auto h = co_await core->header_step();
  if (!h) co_return h;
  co_return co_await core->lib->shutdown();
}

// ---- adapter ----

ShadowsocksAdapter::ShadowsocksAdapter(std::string name, std::string server, std::uint16_t port,
                                       shadowsocks::ServerConfig config, ShadowsocksPlugin plugin, bool udp,
                                       koru_common::TcpDialerPtr dialer)
    : name_(std::move(name)),
      server_(std::move(server)),
      config_(std::move(config)),
      plugin_(std::move(plugin)),
      dialer_(dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer()),
      health_(std::make_shared<koru_common::AdapterHealth>(10)),
      port_(port),
      udp_(udp) {}

namespace {

// The plugins that carry TCP only.
bool tcp_only(ShadowsocksPlugin::Kind kind) {
  using Kind = ShadowsocksPlugin::Kind;
  return kind == Kind::V2ray || kind == Kind::Gost || kind == Kind::ShadowTls || kind == Kind::Restls ||
         kind == Kind::Jls || kind == Kind::EchTlsTunnel;
}

}  // namespace

bool ShadowsocksAdapter::support_udp() const {
  if (tcp_only(plugin_.kind)) return false;
  return udp_ && (!dialer_->is_chained() || plugin_.external_udp() || dialer_->supports_udp());
}

bool ShadowsocksAdapter::udp_fail_closed(bool requested) const {
  return plugin_.kind == ShadowsocksPlugin::Kind::Kcptun || requested;
}

void ShadowsocksAdapter::reset() {
  if (plugin_.kcptun) plugin_.kcptun->reset_pool();
}

Result<socks_addr::Target, ProxyError> ShadowsocksAdapter::target_address(const Metadata& metadata) {
  const std::string_view host = metadata.host.view();
  if (!host.empty()) {
    if (host.size() > 255) {
      return fail(ProxyError::not_supported(fmt::format("ss: domain target exceeds 255 bytes ({}B)", host.size())));
    }
    return socks_addr::Target::domain(std::string(host), metadata.destination_port);
  }
  if (metadata.destination_ip) {
    return socks_addr::Target::socket(SocketAddr{*metadata.destination_ip, metadata.destination_port});
  }
  return fail(ProxyError::not_supported("ss: connection has no destination"));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> ShadowsocksAdapter::finish(ProxyStreamPtr stream,
                                                                               socks_addr::Target target) const {
  // The silence's task keeps the connection's executor, not the
  // dial's: its task-local values would stay alive with every idle stream.
  auto executor = koru_common::task::plain(co_await asio::this_coro::executor);
  auto library = std::make_unique<shadowsocks::ClientStream>(std::move(stream), config_, std::move(target));
  co_return ProxyStreamPtr(std::make_unique<SsClientStream>(std::move(library),
                                                            config_.method != shadowsocks::Method::None, executor,
                                                            SsClientStream::kSilence, config_.time));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> ShadowsocksAdapter::connect_stream(socks_addr::Target target,
                                                                                       bool lookup_exempt) const {
  if (plugin_.external_tcp()) {
    auto opened = co_await connect_plugin();
    if (!opened) co_return fail(ProxyError::from_io_error("ss plugin tcp connect", std::move(opened.error())));
    co_return co_await finish(std::move(*opened), std::move(target));
  }
  if (plugin_.shadow_tls || plugin_.restls || plugin_.jls) {
    co_return co_await connect_disguised(std::move(target), lookup_exempt);
  }
  if (plugin_.v2ray || plugin_.gost || plugin_.kcptun || plugin_.ech_tls_tunnel) {
    auto carried = co_await connect_websocket_or_kcp(lookup_exempt);
    if (!carried) co_return fail(std::move(carried.error()));
    co_return co_await finish(std::move(*carried), std::move(target));
  }
  const bool obfs = plugin_.kind == ShadowsocksPlugin::Kind::Obfs;
  auto opened = co_await dialer_->connect_host(server_, port_, lookup_exempt);
  if (!opened) {
    co_return fail(ProxyError::from_io_error(obfs ? "ss obfs tcp connect" : "ss tcp connect",
                                             std::move(opened.error())));
  }
  if (!obfs) co_return co_await finish(std::move(*opened), std::move(target));
  auto disguised = wrap_obfs(std::move(*opened));
  if (!disguised) co_return fail(std::move(disguised.error()));
  auto stream = co_await finish(std::move(*disguised), std::move(target));
  if (!stream || plugin_.obfs_mode != ShadowsocksPlugin::ObfsMode::Http) co_return stream;
  // HTTP mode: the request header leaves at once, alone, inside the first
  // disguised request.
  auto w = co_await (*stream)->write({});
  if (!w) co_return fail(ProxyError::io(std::move(w.error())));
  auto f = co_await (*stream)->flush();
  if (!f) co_return fail(ProxyError::io(std::move(f.error())));
  co_return stream;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> ShadowsocksAdapter::connect_disguised(
    socks_addr::Target target, bool lookup_exempt) const {
  using koru_transport::TransportError;
  // The settings are checked before the server is dialled, so a wrong node
  // opens no connection.
  if (plugin_.jls) {
    const auto& j = *plugin_.jls;
    if (j.server_name.empty()) co_return fail(TransportError::config("jls: server name is required").into_proxy_error());
    if (j.user_name.empty()) co_return fail(TransportError::config("jls: username is required").into_proxy_error());
    if (j.password.empty()) co_return fail(TransportError::config("jls: password is required").into_proxy_error());
  }
  if (plugin_.shadow_tls) {
    const int v = plugin_.shadow_tls->version;
    koru_common::log::debug("koru_proxy::shadow_tls_plugin",
                            fmt::format("shadow-tls: dialing {}:{} via cover={} version={}", server_, port_,
                                        plugin_.shadow_tls->layer->server_name(), v));
    if (v < 1 || v > 3) {
      co_return fail(TransportError::config(
                         fmt::format("shadow-tls: unknown protocol version {} (expected 1, 2 or 3)", v))
                         .into_proxy_error());
    }
  }
  auto opened = co_await dialer_->connect_host(server_, port_, lookup_exempt);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  koru_transport::StreamResult wrapped = fail(TransportError::config("ss: no disguise"));
  if (plugin_.shadow_tls) {
    const auto& st = *plugin_.shadow_tls;
    wrapped = co_await koru_transport::shadow_tls::connect(std::move(*opened), *st.layer, st.version, st.password,
                                                           st.strict_mode);
  } else if (plugin_.restls) {
    wrapped = co_await koru_transport::restls::connect(std::move(*opened), *plugin_.restls);
  } else {
    wrapped = co_await koru_transport::jls::connect(std::move(*opened), *plugin_.jls);
  }
  if (!wrapped) co_return fail(wrapped.error().into_proxy_error());
  co_return co_await finish(std::move(*wrapped), std::move(target));
}

asio::awaitable<IoResult<ProxyStreamPtr>> ShadowsocksAdapter::connect_plugin() const {
  auto local = plugin_.process->local_address();
  if (!local) co_return fail(std::move(local.error()));
  // A plugin just started needs a moment before it listens: refused
  // connections are tried again for about two seconds.
  koru_common::time::TimeSource& time = clock();
  for (int attempt = 0;; ++attempt) {
    auto socket = co_await socket_protect::connect_protected(*local);
    if (socket) co_return ProxyStreamPtr(std::make_unique<koru_common::TcpProxyStream>(std::move(*socket)));
    if (socket.error().kind() != IoErrorKind::ConnectionRefused || attempt >= 100) co_return fail(std::move(socket.error()));
    co_await koru_common::time::sleep_until(time, time.now() + kPluginStartPause);
  }
}

Result<ProxyStreamPtr, ProxyError> ShadowsocksAdapter::wrap_obfs(ProxyStreamPtr stream) const {
  namespace obfs = koru_transport::simple_obfs;
  if (plugin_.obfs_mode == ShadowsocksPlugin::ObfsMode::Tls) {
    auto tls = obfs::TlsObfsStream::create(std::move(stream), plugin_.obfs_host);
    if (!tls) return fail(ProxyError::config("ss obfs: " + tls.error().message()));
    return ProxyStreamPtr(std::move(*tls));
  }
  auto http = obfs::validate_host(std::move(stream), plugin_.obfs_host, port_);
  if (!http) return fail(ProxyError::config("ss obfs: " + http.error().message()));
  return ProxyStreamPtr(std::move(*http));
}

namespace {

// The first-flight redial of an http-mode obfs connection: the same dial, in
// the dial context of the first one.
asio::awaitable<IoResult<ProxyStreamPtr>> obfs_redial(const ShadowsocksAdapter* adapter,
                                                      koru_common::DialContext context, socks_addr::Target target,
                                                      bool lookup_exempt) {
  auto stream = co_await socket_protect::with_dial_context(std::move(context),
                                                           adapter->connect_stream(std::move(target), lookup_exempt));
  if (!stream) co_return fail(IoError(IoErrorKind::Other, "ss obfs redial: " + stream.error().message()));
  co_return std::move(*stream);
}

}  // namespace

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> ShadowsocksAdapter::dial_tcp(const Metadata& metadata) {
  auto target = target_address(metadata);
  if (!target) co_return fail(std::move(target.error()));
  koru_common::log::debug(kTarget, fmt::format("SS connecting to {} via {}", target->to_string(), name_));
  const bool lookup_exempt = dial_lookup_exempt(metadata);
  auto stream = co_await connect_stream(*target, lookup_exempt);
  if (!stream || plugin_.kind != ShadowsocksPlugin::Kind::Obfs ||
      plugin_.obfs_mode != ShadowsocksPlugin::ObfsMode::Http) {
    co_return stream;
  }
  // An http-mode obfs server that resets before its first answer gets the
  // client's first flight again on one fresh connection. The connection
  // keeps a shared adapter alive until then (a reload may drop it from the
  // registry meanwhile); one owned elsewhere outlives its connections.
  auto context = co_await socket_protect::current_dial_context();
  FirstFlightStream::Connector redial = [this, keep = weak_from_this().lock(), context, t = *target,
                                         lookup_exempt]() { return obfs_redial(this, context, t, lookup_exempt); };
  co_return ProxyStreamPtr(std::make_unique<FirstFlightStream>(std::move(*stream), std::move(redial),
                                                               std::chrono::seconds(4), config_.time));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> ShadowsocksAdapter::connect_over(ProxyStreamPtr stream,
                                                                                     const Metadata& metadata) {
  auto target = target_address(metadata);
  if (!target) co_return fail(std::move(target.error()));
  koru_common::log::debug(kTarget, fmt::format("SS connecting to {} via relay stream", target->to_string()));
  if (plugin_.kind == ShadowsocksPlugin::Kind::External) {
    co_return fail(ProxyError::not_supported(
        "ss: external SIP003 plugin owns its outbound leg; it cannot terminate on a relay-supplied stream"));
  }
  if (plugin_.kcptun) {
    co_return fail(
        ProxyError::not_supported("ss: kcptun is a UDP transport; it cannot terminate on a relay-supplied stream"));
  }
  if (plugin_.v2ray || plugin_.ech_tls_tunnel) {
    Result<ProxyStreamPtr, ProxyError> wrapped = fail(ProxyError::other("ss: no transport"));
    if (plugin_.v2ray) {
      wrapped = co_await v2ray_plugin::wrap(*plugin_.v2ray, std::move(stream));
    } else {
      wrapped = co_await ech_tls_tunnel::wrap(*plugin_.ech_tls_tunnel, std::move(stream));
    }
    if (!wrapped) co_return fail(std::move(wrapped.error()));
    co_return co_await finish(std::move(*wrapped), std::move(*target));
  }
  if (plugin_.shadow_tls || plugin_.restls || plugin_.jls || plugin_.gost) {
    co_return fail(ProxyError::not_supported(fmt::format(
        "ss: {} transport does not yet support terminating on a relay-supplied stream", plugin_.label())));
  }
  if (plugin_.kind == ShadowsocksPlugin::Kind::Obfs) {
    auto disguised = wrap_obfs(std::move(stream));
    if (!disguised) co_return fail(std::move(disguised.error()));
    stream = std::move(*disguised);
  }
  co_return co_await finish(std::move(stream), std::move(*target));
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> ShadowsocksAdapter::dial_udp(const Metadata& metadata) {
  if (!udp_) {
    co_return fail(ProxyError::not_supported("Shadowsocks UDP is disabled for this proxy (set `udp: true`)"));
  }
  if (plugin_.kcptun) co_return co_await dial_kcptun_udp(metadata);
  if (tcp_only(plugin_.kind)) {
    co_return fail(ProxyError::not_supported(fmt::format("{} does not support UDP relay", plugin_.label())));
  }
  std::optional<socks_addr::Target> fixed;
  const std::string_view host = metadata.host.view();
  if (metadata.network == koru_common::NetworkType::Udp && !metadata.destination_ip && !host.empty()) {
    if (host.size() > 255) {
      co_return fail(
          ProxyError::not_supported(fmt::format("ss: domain UDP target exceeds 255 bytes ({}B)", host.size())));
    }
    fixed = socks_addr::Target::domain(std::string(host), metadata.destination_port);
  }
  // A plugin that carries the datagrams gets them on its local port, never
  // around it.
  std::optional<SocketAddr> plugin_endpoint;
  if (plugin_.external_udp()) {
    auto local = plugin_.process->local_address();
    if (!local) co_return fail(ProxyError::from_io_error("ss plugin udp", std::move(local.error())));
    plugin_endpoint = *local;
    // A plugin just started binds its port a moment later: the first
    // datagrams wait for it for about two seconds rather than being lost.
    koru_common::time::TimeSource& time = clock();
    for (int attempt = 0; attempt < 100 && !plugin_.process->udp_listening(); ++attempt)
      co_await koru_common::time::sleep_until(time, time.now() + kPluginStartPause);
  }
  const auto literal = ip_literal(server_);
  if (dialer_->is_chained() && !plugin_endpoint) {
    if (!dialer_->supports_udp()) {
      co_return fail(ProxyError::not_supported(
          "ss: `dialer-proxy` front reports no UDP support; refusing rather than leaking the real source path"));
    }
    const bool exempt = dial_lookup_exempt(metadata);
    auto target = literal ? koru_common::DialTarget::address(SocketAddr{*literal, port_})
                          : koru_common::DialTarget::domain(server_, port_);
    auto refused = [](const koru_common::DialTarget& at, const IoError& error) {
      return ProxyError::not_supported(
          fmt::format("ss udp via dialer-proxy {}: {}", at.to_string(), error.message()));
    };
    auto front = co_await dialer_->dial_packet(target, exempt);
    if (!front && front.error().kind() == IoErrorKind::Unsupported) {
      if (literal) co_return fail(refused(target, front.error()));
      // A front that takes no domain targets gets the server's addresses, one by one.
      auto resolved = co_await socket_protect::resolve(server_, port_);
      if (!resolved) {
        co_return fail(ProxyError::from_io_error(fmt::format("ss udp lookup {}:{}", server_, port_),
                                                 std::move(resolved.error())));
      }
      std::optional<ProxyError> kept;
      for (const auto& address : *resolved) {
        target = koru_common::DialTarget::address(address);
        front = co_await dialer_->dial_packet(target, exempt);
        if (front) break;
        if (front.error().kind() == IoErrorKind::Unsupported) co_return fail(refused(target, front.error()));
        kept = ProxyError::merge_preferring(
            std::move(kept),
            ProxyError::from_io_error(fmt::format("ss udp via dialer-proxy {}", target.to_string()),
                                      std::move(front.error())));
      }
      if (!front) {
        if (kept) co_return fail(std::move(*kept));
        co_return fail(ProxyError::proxy("ss udp via dialer-proxy: no candidates"));
      }
    }
    if (!front) {
      co_return fail(ProxyError::from_io_error(fmt::format("ss udp via dialer-proxy {}", target.to_string()),
                                               std::move(front.error())));
    }
    koru_common::log::debug(kTarget, fmt::format("SS UDP chained to {} via {}", target.to_string(), name_));
    co_return PacketConnPtr(
        std::make_shared<ShadowsocksPacketConn>(config_, std::move(fixed), std::move(*front), std::move(target)));
  }
  std::vector<SocketAddr> candidates;
  if (plugin_endpoint) {
    candidates.push_back(*plugin_endpoint);
  } else if (literal) {
    candidates.push_back(SocketAddr{*literal, port_});
  } else {
    auto resolved = co_await socket_protect::resolve(server_, port_);
    if (!resolved) {
      co_return fail(ProxyError::from_io_error(fmt::format("ss udp lookup {}:{}", server_, port_),
                                               std::move(resolved.error())));
    }
    candidates = std::move(*resolved);
  }
  std::optional<ProxyError> kept;
  for (const auto& candidate : candidates) {
    const SocketAddr address = socket_protect::to_canonical_socket_addr(candidate);
    auto socket = co_await socket_protect::bind_udp_for(address.ip);
    if (!socket) {
      kept = ProxyError::merge_preferring(
          std::move(kept),
          ProxyError::from_io_error(fmt::format("ss udp bind for {}", address.to_string()), std::move(socket.error())));
      continue;
    }
    asio::error_code ec;
    socket->connect(address.endpoint<asio::ip::udp>(), ec);
    if (ec) {
      kept = ProxyError::merge_preferring(std::move(kept),
                                          ProxyError::from_io_error(fmt::format("ss udp connect {}", address.to_string()),
                                                                    IoError::from_error_code(ec)));
      continue;
    }
    socket_protect::set_udp_recv_buffer(*socket);
    koru_common::log::debug(kTarget, fmt::format("SS UDP connected via {}", address.to_string()));
    co_return PacketConnPtr(std::make_shared<ShadowsocksPacketConn>(config_, std::move(fixed), std::move(*socket)));
  }
  if (kept) co_return fail(std::move(*kept));
  co_return fail(ProxyError::proxy("ss udp connect: no candidates"));
}

}  // namespace koru_proxy
