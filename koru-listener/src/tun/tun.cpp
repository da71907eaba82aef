// The TUN listener: brings the device, its routes, the loopback DNS server,
// the DNS guard and the userspace stack up in a fixed order, reports
// readiness, then accepts the stack's TCP connections until a pump or the
// accept loop ends. Everything it took is given back on the way out; an
// aborted task gives it back by dropping it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/data_folder.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task.hpp>
#include <koru_dns/fakeip.hpp>
#include <koru_dns/server.hpp>
#include <koru_lwip/stack.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "inbound/connection_strand.hpp"
#include "koru_listener/tun.hpp"
#include "tun/addresses.hpp"
#include "tun/device.hpp"
#include "tun/dns.hpp"
#include "tun/linux_device.hpp"
#include "tun/local_dns.hpp"
#include "tun/outbound_binding.hpp"
#include "tun/route.hpp"
#include "tun/task_list.hpp"
#include "tun/tcp.hpp"
#include "tun/udp.hpp"
#include "tun/udp_netstack.hpp"

namespace koru_listener::tun {

namespace log = koru_common::log;
using koru_common::IoError;
using koru_common::IoErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "koru_listener::tun";
constexpr int kAttempts = 5;
constexpr auto kAttemptPause = std::chrono::milliseconds(500);
constexpr auto kTeardownWait = std::chrono::seconds(10);
constexpr std::size_t kPacketQueue = 4096;
// How long a stream dropped without shutdown may go on delivering what it
// wrote before its connection is reset.
constexpr auto kDropLimit = std::chrono::seconds(10);
constexpr std::size_t kDatagramQueue = 1024;
constexpr std::size_t kDnsPermits = 64;

long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

IoError other(std::string text) { return IoError(IoErrorKind::Other, std::move(text)); }

std::string net_text(const asio::ip::address& a, std::uint8_t prefix) {
  return fmt::format("{}/{}", a.to_string(), prefix);
}

// The process-wide stack slot: the teardown signal of the newest stack. The
// stack's state is global, so a new one is built only once the previous one
// has finished its teardown.
struct StackSlot {
  std::mutex mu;
  std::optional<koru_lwip::TeardownSignal> teardown;
};
StackSlot& stack_slot() {
  static StackSlot slot;
  return slot;
}

// Builds the stack once the previous one is gone. Waits at most 10 s.
asio::awaitable<koru_common::Result<koru_lwip::NetStack::Parts, std::string>> build_stack(std::uint16_t mtu,
                                                                                          bool large_segments) {
  const auto deadline = Clock::now() + kTeardownWait;
  const auto ex = co_await asio::this_coro::executor;
  auto& slot = stack_slot();
  for (;;) {
    std::optional<koru_lwip::TeardownSignal> previous;
    {
      std::lock_guard lock(slot.mu);
      if (!slot.teardown || slot.teardown->done()) {
        // The device finishes the TCP checksums of what the stack sends, and
        // splits its large segments where it can.
        auto parts = koru_lwip::NetStack::create(ex, kPacketQueue, kDatagramQueue, mtu, kDropLimit,
                                                 /*partial_tcp_checksums=*/true, large_segments);
        if (!parts) co_return koru_common::fail(fmt::format("lwIP netstack: {}", parts.error().message()));
        slot.teardown = parts->stack.teardown_done;
        co_return std::move(*parts);
      }
      previous = slot.teardown;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || !co_await previous->wait(left))
      co_return koru_common::fail(
          std::string("previous lwIP core did not finish teardown within 10s; refusing to build a second "
                      "stack over live pcb "
                      "globals"));
  }
}

// A blocking job's result, or the text of what escaped it.
template <class T>
using Joined = std::variant<T, std::string>;

// Not a coroutine itself: callers build the job as a named value first, as
// GCC 12 mishandles lambdas made inside a co_await expression.
template <class F>
auto blocking(F f) {
  using R = decltype(f());
  return koru_common::runtime::run_blocking([f = std::move(f)]() mutable noexcept -> Joined<R> {
    try {
      return Joined<R>(std::in_place_index<0>, f());
    } catch (const std::exception& e) {
      return Joined<R>(std::in_place_index<1>, std::string(e.what()));
    } catch (...) {
      return Joined<R>(std::in_place_index<1>, std::string("unknown failure"));
    }
  });
}

}  // namespace

TunOptions options_from_settings(const koru_config::TunSettings& s) {
  TunOptions o;
  o.device_name = s.device;
  o.outbound_interface = s.outbound_interface;
  o.udp_timeout = s.udp_timeout;
  o.max_connections = s.max_connections;
  o.inet6 = s.inet6_address;
  o.mtu = s.mtu;
  o.auto_route = s.auto_route;
  o.full_capture = s.auto_route && s.route_all_traffic;
  o.dns_hijack = s.dns_hijack;
  o.system_stack = s.stack == koru_config::TunStack::System;
  o.inet4 = s.inet4_address;
  return o;
}

namespace {

struct AcceptInputs {
  const TunListenerConfig* config;
  koru_lwip::NetstackTcpListener* tcp;
  TunTaskList* tasks;
  TunPrefixes prefixes;
  koru_dns::server::QueryPermitsPtr limit;  // none: no limit
  std::shared_ptr<std::atomic<bool>> saturated;
  koru_dns::server::QueryPermitsPtr dns_permits;
  std::vector<asio::any_io_executor> relays;  // each connection's task runs on a strand of one, in turn
  std::size_t next_relay = 0;
};

// Where the device's work runs beside the stack's core (on `core`'s I/O
// context), as far as the runtime has contexts to spare: the device's
// writes on up to kWriterContexts of their own (each flow on one), and the
// TCP connections' tasks on up to kRelayContexts others (each connection on
// one, in turn). What the system does inside a write to the device (deliver
// into the client's socket and wake it) then leaves the core's thread and
// runs on several; a connection's relay (its upstream socket, the copies to
// and from the stream) runs beside the core instead of taking turns with it
// on one thread; and a few relays share a thread, as the core hands data to
// every connection in turn: a pass costs the core one wake-up per relay
// thread instead of one per connection. With one context everything runs
// on the core's, with two the relays run on the other and the core writes
// to the device itself.
constexpr std::size_t kWriterContexts = 4;
constexpr std::size_t kRelayContexts = 2;

struct DeviceLayout {
  std::vector<asio::any_io_executor> writers;
  std::vector<asio::any_io_executor> relays;  // never empty
};

DeviceLayout device_layout(const asio::any_io_executor& core, std::size_t io_threads) {
  const asio::execution_context* own = &asio::query(core, asio::execution::context);
  std::vector<asio::any_io_executor> others;
  if (io_threads != 1) {
    for (const asio::any_io_executor& e : koru_common::runtime::io_executors(core, io_threads))
      if (&asio::query(e, asio::execution::context) != own) others.push_back(e);
  }
  DeviceLayout layout;
  if (others.size() >= 2) {
    const std::size_t writers =
        std::clamp<std::size_t>(others.size() - std::min(others.size(), kRelayContexts), 1, kWriterContexts);
    layout.writers.assign(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(writers));
    others.erase(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(writers));
  }
  if (others.size() > kRelayContexts) others.resize(kRelayContexts);
  layout.relays = others.empty() ? std::vector<asio::any_io_executor>{core} : std::move(others);
  return layout;
}

asio::awaitable<IoError> accept_loop(AcceptInputs in) {
  const TunListenerConfig& config = *in.config;
  for (;;) {
    koru_dns::server::QueryPermits::Permit permit;
    if (in.limit) {
      permit = in.limit->try_acquire();
      if (!permit) {
        if (!in.saturated->exchange(true))
          log::warn(kTarget,
                    fmt::format("TUN listener '{}' saturated at max-connections; new flows will wait for "
                                "a free slot before dialing",
                                config.name));
        permit = co_await in.limit->acquire();
      }
      if (in.limit->try_acquire()) in.saturated->store(false);  // taken and given back at once
    }
    auto stream = co_await in.tcp->accept();
    if (!stream) co_return other("netstack TCP listener or connection quota closed");
    const asio::ip::tcp::endpoint source = stream->remote();
    const asio::ip::tcp::endpoint destination = stream->local();
    const bool dns_over_tcp = config.tcp_dns && destination.port() == 53;
    if (!dns_over_tcp && is_non_routable_dst(destination.address(), in.prefixes)) {
      log::debug(kTarget,
                 fmt::format("tun TCP: dropping non-routable dst {} (from {})",
                             koru_common::SocketAddr(destination.address(), destination.port()).to_string(),
                             koru_common::SocketAddr(source.address(), source.port()).to_string()));
      continue;
    }
    in.tasks->track(
        koru_common::task::spawn(
            connection_strand(in.relays[in.next_relay++ % in.relays.size()]),
            handle_tun_tcp(std::move(stream), source, destination, config.name, config.route_pair,
                           config.tunnel, in.dns_permits, std::move(permit), config.sniffer, config.tcp_dns)),
        TunTaskList::List::Awaited);
  }
}


// Puts the resolver file back on the blocking pool; the guard leaves `slot`.
asio::awaitable<void> restore_dns(std::optional<dns::DnsGuard>& slot) {
  if (!slot) co_return;
  auto guard = std::make_shared<dns::DnsGuard>(std::move(*slot));
  slot.reset();
  auto restore = [guard]() noexcept { guard->restore(); };
  co_await koru_common::runtime::run_blocking(std::move(restore));
}

// The listener's run; the DNS guard it sets up goes into `dns_guard`, which
// outlives the run, so that an aborted run's file is put back too.
asio::awaitable<IoError> run_listener(const TunListenerConfig& config, ReadyNotifier& notifier,
                                      std::optional<RouteScope> handed_scope,
                                      std::optional<dns::DnsGuard>& dns_guard) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const TunOptions& opt = config.options;
  const auto started = Clock::now();
  log::info(kTarget, fmt::format("TUN listener '{}' starting...", config.name));

  FakeIpSettings fake;
  if (config.fake_ip) {
    fake = *config.fake_ip;
  } else if (config.tunnel) {
    if (auto resolver = config.tunnel->resolver()) {
      const auto ranges = koru_dns::fakeip::fake_ip_ranges(*resolver);
      fake = FakeIpSettings{ranges.gateway, ranges.range4, ranges.range6};
    }
  }

  auto library = locate_wintun_library();
  if (!library) co_return library.error();
  log::info(kTarget, fmt::format("using Wintun library {}", *library));

  // Adapter, up to five attempts.
  const std::string base_name = opt.device_name.value_or("koru-tun");
  const asio::ip::address_v4 configured4 =
      opt.inet4.network.is_v4() ? opt.inet4.network.to_v4() : asio::ip::address_v4::any();
  std::shared_ptr<TunDevice> device;
  asio::ip::address_v4 inet4_in_use;
  std::string last_error;
  for (int n = 0; n < kAttempts && !device; ++n) {
    const std::string name = n == 0 ? base_name : fmt::format("{}-{}", base_name, n);
    const asio::ip::address_v4 inet4 = attempt_address(configured4, opt.inet4.prefix, n, fake.base);
    log::info(kTarget, fmt::format("creating TUN device '{}' with {} (attempt {}/{})...", name,
                                   net_text(inet4, opt.inet4.prefix), n + 1, kAttempts));
    TunDeviceInputs inputs;
    inputs.library_path = *library;
    inputs.adapter_name = name;
    inputs.inet4 = Inet4Network{inet4, opt.inet4.prefix};
    if (opt.inet6 && opt.inet6->network.is_v6())
      inputs.inet6 = Inet6Network{opt.inet6->network.to_v6(), opt.inet6->prefix};
    inputs.mtu = opt.mtu;
    inputs.executor = ex;
    auto open = [inputs]() { return open_tun_device(inputs); };
    auto opened = co_await blocking(std::move(open));
    if (auto* failure = std::get_if<1>(&opened)) {
      log::warn(kTarget,
                fmt::format("blocking task for TUN device '{}' failed unexpectedly: {}", name, *failure));
      last_error = *failure;
    } else if (auto& result = std::get<0>(opened); !result) {
      log::warn(kTarget, fmt::format("failed to create or configure TUN device '{}': {}", name,
                                     result.error().message()));
      last_error = result.error().message();
    } else {
      device = std::move(*result);
      inet4_in_use = inet4;
      break;
    }
    if (n + 1 < kAttempts) {
      asio::steady_timer pause(ex, kAttemptPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  if (!device)
    co_return other(fmt::format("failed to set up TUN device after {} attempts{}", kAttempts,
                                last_error.empty() ? std::string() : ": " + last_error));
  const std::string device_name = device->name().empty() ? base_name : device->name();
  const bool large_segments = device->takes_large_segments();
  log::info(kTarget, fmt::format("TUN device '{}' created in {}ms", device_name, millis_since(started)));

  // Route scope: full capture binds the core's own sockets to the physical
  // interface before the default routes lead everything into the device.
  std::optional<RouteScope> scope;
  if (opt.auto_route && opt.full_capture) {
    if (handed_scope) {
      scope = std::move(handed_scope);
      handed_scope.reset();
    } else {
      auto taken = outbound_binding::global_route_scope(opt.outbound_interface);
      if (!taken) co_return taken.error();
      scope.emplace(std::move(*taken));
    }
  } else {
    handed_scope.reset();
  }

  // Routes.
  const bool include_v6 = opt.inet6.has_value();
  const auto fake_routes = fake_ip_routes(fake.range4, fake.range6, include_v6);
  if (!include_v6 && fake.range6)
    log::warn(kTarget,
              fmt::format("tun '{}': 'dns.fake-ip-range6' is configured but the device has no "
                          "'inet6-address' — fake AAAA answers have no route into '{}'. 'inet6-address' "
                          "applies only under 'auto-route: true'.",
                          config.name, device_name));
  std::vector<RoutePrefix> wanted;
  if (opt.auto_route) {
    if (opt.full_capture) {
      wanted = split_default_routes(include_v6);
    } else {
      wanted = fake_routes;
      if (wanted.empty())
        log::warn(kTarget,
                  fmt::format("tun '{}': 'auto-route: fake-ip' only routes the fake-IP range, but DNS is "
                              "not in fake-ip mode — no routes installed. Use 'auto-route: true', or add "
                              "routes to '{}' manually.",
                              config.name, device_name));
    }
  }
  std::optional<InstalledRouteList> installed;
  if (!wanted.empty()) {
    const auto route_start = Clock::now();
    const std::uint32_t index = device->interface_index();
    auto install = [index, wanted]() { return route::install_routes(index, wanted); };
    auto added = co_await blocking(std::move(install));
    if (auto* failure = std::get_if<1>(&added))
      co_return other(fmt::format("auto-route blocking task failed unexpectedly: {}", *failure));
    log::info(kTarget, fmt::format("auto-route installed in {}ms", millis_since(route_start)));
    installed.emplace(std::move(std::get<0>(added)));
  }
  auto route_guard =
      std::make_shared<TunRouteGuard>(std::move(installed), std::move(device), std::move(scope));

  // Loopback DNS and the DNS guard.
  const bool local_dns_wanted = opt.dns_hijack && opt.auto_route;
  std::optional<local_dns::LoopbackDnsSockets> dns_sockets;
  if (local_dns_wanted && fake.base) {
    auto bound = local_dns::bind_loopback_dns(ex);
    if (!bound)
      co_return other(fmt::format("loopback DNS server startup failed: {}", bound.error().message()));
    dns_sockets.emplace(std::move(*bound));
  }
  if (local_dns_wanted && fake.base && fake.base->is_v4()) {
    const auto guard_start = Clock::now();
    dns::GuardSettings settings;
    settings.resolv_conf = config.resolv_conf_path;
    // The copy the guard restores lives in the core's own folder, never
    // beside the system's file.
    settings.backup_file = config.resolv_backup_path.value_or(
        (koru_common::data_folder::config_dir() / "resolv.conf.koru-backup").string());
    settings.include_ipv6 = dns_sockets && dns_sockets->v6.has_value();
    auto guard_job = [settings]() {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(*settings.backup_file).parent_path(), ec);
      return dns::setup_guard(settings);
    };
    auto set_up = co_await blocking(std::move(guard_job));
    if (auto* failure = std::get_if<1>(&set_up))
      co_return other(fmt::format("dns-guard blocking task failed unexpectedly: {}", *failure));
    auto& result = std::get<0>(set_up);
    if (!result) co_return result.error();
    dns_guard = std::move(*result);
    log::info(kTarget, fmt::format("dns-guard setup took {}ms (active: {})", millis_since(guard_start),
                                   dns_guard.has_value()));
  }

  // The userspace stack.
  const auto stack_start = Clock::now();
  auto built = co_await build_stack(opt.mtu, large_segments);
  if (!built) {
    co_await restore_dns(dns_guard);  // before the routes and the device go
    co_return other(std::move(built.error()));
  }
  koru_lwip::NetStack::Parts parts = std::move(*built);
  log::info(kTarget, fmt::format("lwIP netstack built in {}ms", millis_since(stack_start)));
  const koru_lwip::TeardownSignal teardown = parts.stack.teardown_done;

  TunTaskList tasks;
  if (dns_sockets) {
    tasks.track(
        koru_common::task::spawn(ex, local_dns::serve_tun_local_dns(std::move(*dns_sockets), config.tunnel)),
        TunTaskList::List::Awaited);
    dns_sockets.reset();
  }
  if (route_guard->scope()) koru_common::outbound_iface::announce(*route_guard->scope());
  if (opt.system_stack)
    log::warn(kTarget, "tun.stack system is not supported in this build; TCP stays on lwIP");

  const std::optional<asio::ip::address_v6> inet6_in_use =
      opt.inet6 && opt.inet6->network.is_v6() ? std::optional(opt.inet6->network.to_v6()) : std::nullopt;
  // The pumps are the guard's only holders from here on.
  DeviceLayout layout = device_layout(ex, config.io_threads);
  DevicePumps pumps = spawn_device_pumps(ex, std::move(route_guard), std::move(parts.stack), layout.writers);
  for (const auto& pump : pumps) tasks.track(pump.task(), TunTaskList::List::Background);
  auto live_flows = std::make_shared<std::atomic<std::uint64_t>>(0);

  TunPrefixes prefixes;
  prefixes.inet4 = inet4_in_use;
  prefixes.inet4_prefix = opt.inet4.prefix;
  if (inet6_in_use) {
    prefixes.inet6 = *inet6_in_use;
    prefixes.inet6_prefix = opt.inet6->prefix;
  }
  UdpNatInputs udp;
  udp.executor = ex;
  udp.listener_name = config.name;
  udp.udp_timeout = opt.udp_timeout;
  udp.route = config.route_pair;
  udp.tunnel = config.tunnel;
  udp.live_flows = live_flows;
  udp.socket = netstack_udp_socket(std::move(parts.udp));
  udp.sniffer = config.sniffer;
  udp.prefixes = prefixes;
  udp.dns_hijack = opt.dns_hijack;
  tasks.track(koru_common::task::spawn(ex, run_udp_nat(std::move(udp))), TunTaskList::List::Awaited);

  log::info(kTarget,
            fmt::format(
                "TUN listener '{}' started on device '{}' ({}/{}{}, mtu {}, auto-route: {}, dns-hijack: {}, "
                "max-connections: {}, stack: {}, total startup {}ms)",
                config.name, device_name, inet4_in_use.to_string(), opt.inet4.prefix,
                inet6_in_use ? fmt::format(" + {}/{}", inet6_in_use->to_string(), opt.inet6->prefix)
                             : std::string(),
                opt.mtu, opt.auto_route, opt.dns_hijack,
                opt.max_connections == 0 ? std::string("unlimited") : std::to_string(opt.max_connections),
                "lwip", millis_since(started)));
  if (notifier.armed()) {
    notifier.ready(TunReadyHandle{teardown, live_flows});
    log::debug(kTarget, fmt::format("TUN listener '{}' readiness signalled", config.name));
  }

  AcceptInputs accept;
  accept.config = &config;
  accept.tcp = parts.tcp.get();
  accept.tasks = &tasks;
  accept.prefixes = prefixes;
  if (opt.max_connections != 0)
    accept.limit = koru_dns::server::QueryPermits::create(ex, std::size_t(opt.max_connections));
  accept.saturated = std::make_shared<std::atomic<bool>>(false);
  accept.dns_permits = koru_dns::server::QueryPermits::create(ex, kDnsPermits);
  accept.relays = std::move(layout.relays);

  std::optional<IoError> why;
  std::exception_ptr aborted;
  try {
    auto ended = co_await (accept_loop(accept) || first_pump_exit(pumps));
    why = ended.index() == 0 ? std::get<0>(std::move(ended)) : other(std::get<1>(std::move(ended)));
  } catch (...) {
    aborted = std::current_exception();
  }

  // Stop: the pumps first (and with them the routes, the scope and the
  // device), then every other task, then the DNS settings. An aborted
  // listener stops the same way before its end is reported, so that a
  // listener started right after it finds the device's name free (the abort
  // cancels every later wait until the state is reset).
  if (aborted) co_await asio::this_coro::reset_cancellation_state();
  for (const auto& pump : pumps) pump.abort();
  for (const auto& pump : pumps) (void)co_await pump.wait();
  tasks.abort_all();
  co_await tasks.join_awaited();
  parts.tcp.reset();
  co_await restore_dns(dns_guard);
  if (aborted) std::rethrow_exception(aborted);
  co_return std::move(*why);
}

}  // namespace

asio::awaitable<IoError> start(const TunListenerConfig& config, ReadyNotifier& notifier,
                               std::optional<RouteScope> handed_scope) {
  std::optional<dns::DnsGuard> dns_guard;
  std::optional<IoError> ended;
  std::exception_ptr aborted;
  try {
    ended.emplace(co_await run_listener(config, notifier, std::move(handed_scope), dns_guard));
  } catch (...) {
    aborted = std::current_exception();
  }
  if (dns_guard) {
    // An aborted run still puts the resolver file back on the blocking pool,
    // and whoever waits for the task's end waits for that too.
    co_await asio::this_coro::reset_cancellation_state();
    co_await restore_dns(dns_guard);
  }
  if (aborted) std::rethrow_exception(aborted);
  co_return std::move(*ended);
}

}  // namespace koru_listener::tun
