// The TUN UDP NAT task: DNS hand-off, destination filter, flow table, the
// flows' tasks and the reply writer.
#include "tun/udp.hpp"

#include <deque>
#include <mutex>
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task.hpp>
#include <koru_common/thread_rng.hpp>
#include <koru_tunnel/dns_handle.hpp>
#include <koru_tunnel/udp.hpp>

#include "tun/local_dns.hpp"
#include "tun/udp_table.hpp"

namespace koru_listener::tun {

using koru_common::Metadata;
using koru_common::SocketAddr;

namespace {
constexpr std::uint32_t kSweepEvery = 256;
constexpr std::size_t kInboxLen = 64;
constexpr std::uint16_t kDnsPort = 53;

std::string text(const asio::ip::udp::endpoint& ep) { return SocketAddr::from(ep).to_string(); }

bool in_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> net, unsigned bits) {
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != net[i]) return false;
  if (const unsigned rest = bits % 8) {
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((a[whole] & mask) != (net[whole] & mask)) return false;
  }
  return true;
}

// What a strand runs on: every task gets a strand of its own from
// task::spawn, so flows spawned from inside the listener's task do not queue
// behind it on its strand.
asio::any_io_executor unstranded(asio::any_io_executor ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  for (int hop = 0; hop < 4; ++hop) {
    const Strand* strand = ex.target<Strand>();
    if (strand == nullptr) break;
    ex = strand->get_inner_executor();
  }
  return ex;
}

std::uint64_t activity_now(const koru_tunnel::tunnel::Tunnel& tunnel) {
  return koru_tunnel::udp::clock_ms(*tunnel.time_source());
}
}  // namespace

bool is_non_routable_dst(const asio::ip::address& ip, const TunPrefixes& prefixes) {
  if (ip.is_v4()) {
    const auto a = ip.to_v4().to_bytes();
    if (ip.to_v4() == asio::ip::address_v4::broadcast()) return true;
    if ((a[0] & 0xf0) == 0xe0) return true;  // 224.0.0.0/4
    const auto net = prefixes.inet4.to_bytes();
    return in_prefix(a, net, std::min<unsigned>(prefixes.inet4_prefix, 32));
  }
  const auto a = ip.to_v6().to_bytes();
  if (a[0] == 0xff) return true;  // ff00::/8
  if (!prefixes.inet6) return false;
  const auto net = prefixes.inet6->to_bytes();
  return in_prefix(a, net, std::min<unsigned>(prefixes.inet6_prefix, 128));
}

void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

void warn_dns_hijack_saturated(std::atomic<std::uint64_t>& dropped) {
  const std::uint64_t n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((n & (n - 1)) == 0) {
    koru_common::log::warn(
        kUdpTarget,
        fmt::format("tun dns-hijack saturated: {} responses dropped ({} in-flight cap or reply queue full)",
                    n, kDnsInFlight));
  }
}

void note_connection(const koru_dns::server::DnsResolver* resolver, Metadata& m) {
  if (!m.host.empty() || !m.destination_ip || !resolver) return;
  koru_common::IpAddr ip = *m.destination_ip;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (std::optional<std::string> name = resolver->host_for_address(ip))
    m.host = koru_common::CompactText(*name);
}

// ---- The flow table -----------------------------------------------------------

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd();
  }();
  std::uint64_t h = seed;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  };
  for (const asio::ip::udp::endpoint* ep : {&key.client, &key.destination}) {
    const asio::ip::address ip = ep->address();
    if (ip.is_v4()) {
      mix(ip.to_v4().to_uint());
    } else {
      const auto b = ip.to_v6().to_bytes();
      std::uint64_t hi = 0, lo = 0;
      for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
      for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
      mix(hi);
      mix(lo);
      mix(ip.to_v6().scope_id());
    }
    mix(ep->port());
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

UdpFlowTable::UdpFlowTable(std::shared_ptr<std::atomic<std::uint64_t>> live)
    : live_(live ? std::move(live) : std::make_shared<std::atomic<std::uint64_t>>(0)) {}

UdpFlowTable::~UdpFlowTable() { saturating_sub(*live_, flows_.size()); }

FlowEntry* UdpFlowTable::find(const FlowKey& key) {
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : &it->second;
}

void UdpFlowTable::insert(FlowKey key, FlowEntry entry) {
  auto [it, fresh] = flows_.insert_or_assign(std::move(key), std::move(entry));
  if (fresh) live_->fetch_add(1, std::memory_order_relaxed);
}

void UdpFlowTable::remove(const FlowKey& key) {
  if (flows_.erase(key) > 0) saturating_sub(*live_, 1);
}

void UdpFlowTable::remove_closed(TaskFlowIndex& index) {
  std::uint64_t removed = 0;
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (it->second.uplink.closed()) {
      index.erase(it->second.task_id);
      it = flows_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) saturating_sub(*live_, removed);
}

void UdpFlowTable::evict_for_insert(TaskFlowIndex& index) {
  remove_closed(index);
  if (flows_.size() < kMaxUdpFlows) return;
  auto oldest = flows_.end();
  std::uint64_t oldest_at = 0;
  for (auto it = flows_.begin(); it != flows_.end(); ++it) {
    const std::uint64_t at = it->second.activity->load(std::memory_order_relaxed);
    if (oldest == flows_.end() || at < oldest_at) {
      oldest = it;
      oldest_at = at;
    }
  }
  KORU_LOG(Debug, kUdpTarget,
           fmt::format("tun UDP flow table full: evicting LRU flow ({}, {})", text(oldest->first.client),
                       text(oldest->first.destination)));
  index.erase(oldest->second.task_id);
  flows_.erase(oldest);
  saturating_sub(*live_, 1);
}

void UdpFlowTable::remove_task_flow(TaskFlowIndex& index, std::uint64_t id) {
  auto at = index.find(id);
  if (at == index.end()) return;
  const auto [key, activity] = std::move(at->second);
  index.erase(at);
  auto it = flows_.find(key);
  if (it != flows_.end() && it->second.activity == activity) remove(key);
}

namespace {

// ---- The NAT task's task set ----------------------------------------------------

class NatTasks {
 public:
  enum class End : std::uint8_t { Completed, Cancelled, Failed };
  struct Done {
    std::uint64_t id = 0;
    End end = End::Completed;
    std::string error;
  };

  NatTasks(asio::any_io_executor executor, std::shared_ptr<koru_common::sync::Notify> wake)
      : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {
    shared_->wake = std::move(wake);
  }
  ~NatTasks() { abort_all(); }
  NatTasks(const NatTasks&) = delete;
  NatTasks& operator=(const NatTasks&) = delete;

  std::uint64_t spawn(asio::awaitable<void> body, std::string label) {
    const std::uint64_t id = next_id_++;
    auto aborting = std::make_shared<std::atomic<bool>>(false);
    koru_common::task::TaskPtr task =
        koru_common::task::spawn(executor_, report(id, std::move(label), std::move(body), shared_, aborting));
    running_.emplace(id, Running{std::move(task), std::move(aborting)});
    return id;
  }

  bool has_done() const {
    std::lock_guard lock(shared_->mu);
    return !shared_->done.empty();
  }
  std::optional<Done> take_done() {
    std::optional<Done> d;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->done.empty()) return std::nullopt;
      d.emplace(std::move(shared_->done.front()));
      shared_->done.pop_front();
    }
    running_.erase(d->id);
    return d;
  }
  bool empty() const noexcept { return running_.empty(); }

  void abort_all() {
    for (auto& [id, r] : running_) {
      r.aborting->store(true, std::memory_order_release);
      r.task->abort();
    }
  }

 private:
  struct Shared {
    std::mutex mu;
    std::deque<Done> done;
    std::shared_ptr<koru_common::sync::Notify> wake;
  };
  struct Running {
    koru_common::task::TaskPtr task;
    std::shared_ptr<std::atomic<bool>> aborting;
  };

  // Runs the body and reports how it ended; nothing escapes the task.
  static asio::awaitable<void> report(std::uint64_t id, std::string label, asio::awaitable<void> body,
                                      std::shared_ptr<Shared> shared,
                                      std::shared_ptr<std::atomic<bool>> aborting) {
    Done d{id, End::Completed, {}};
    try {
      co_await std::move(body);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted && aborting->load(std::memory_order_acquire)) {
        d.end = End::Cancelled;
        d.error = fmt::format("task {} ({}) cancelled", id, label);
      } else {
        d.end = End::Failed;
        d.error = fmt::format("task {} ({}): {}", id, label, e.what());
      }
    } catch (const std::exception& e) {
      d.end = End::Failed;
      d.error = fmt::format("task {} ({}): {}", id, label, e.what());
    } catch (...) {
      d.end = End::Failed;
      d.error = fmt::format("task {} ({}): unknown failure", id, label);
    }
    {
      std::lock_guard lock(shared->mu);
      shared->done.push_back(std::move(d));
    }
    shared->wake->notify();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  std::unordered_map<std::uint64_t, Running> running_;
  std::uint64_t next_id_ = 1;
};

// ---- Tasks of the NAT task ------------------------------------------------------

asio::awaitable<void> run_udp_flow(UdpFlowContext ctx) {
  const asio::ip::udp::endpoint client = ctx.client;
  const asio::ip::udp::endpoint destination = ctx.original_destination;
  koru_common::Result<void, std::string> r = co_await handle_tun_udp_flow(std::move(ctx));
  if (!r)
    KORU_LOG(Debug, kUdpTarget,
             fmt::format("tun UDP {} -> {}: {}", text(client), text(destination), r.error()));
}

asio::awaitable<void> run_udp_reply_writer(QueueReceiver<ReplyDatagram> replies,
                                           std::shared_ptr<TunUdpSocket> socket) {
  for (;;) {
    std::optional<ReplyDatagram> reply = co_await replies.pop();
    if (!reply) co_return;
    auto sent = socket->send_to(reply->payload, reply->source, reply->destination);
    if (!sent && sent.error().kind() != koru_common::IoErrorKind::WouldBlock) {
      KORU_LOG(Debug, kUdpTarget, fmt::format("tun UDP write half closed: {}", sent.error().message()));
      co_return;
    }
  }
}

// Takes the socket's datagrams into the NAT task's inbox.
asio::awaitable<void> pump_ingress(std::shared_ptr<TunUdpSocket> socket, QueueSender<TunDatagram> inbox) {
  for (;;) {
    std::optional<TunDatagram> d = co_await socket->receive();
    if (!d || !co_await inbox.push(std::move(*d))) co_return;
  }
}

class UdpNat {
 public:
  explicit UdpNat(UdpNatInputs& in)
      : in_(in),
        wake_(std::make_shared<koru_common::sync::Notify>()),
        tasks_(in.executor, wake_),
        table_(std::make_unique<UdpFlowTable>(in.live_flows)),
        dns_permits_(koru_dns::server::QueryPermits::create(in.executor, kDnsInFlight)),
        dns_dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)),
        listener_(std::make_shared<const TunUdpListener>(TunUdpListener{in.tunnel, in.sniffer, in.route})) {}

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    auto [reply_tx, reply_rx] = make_queue<ReplyDatagram>(kReplyQueueLen);
    replies_ = std::move(reply_tx);
    tasks_.spawn(run_udp_reply_writer(std::move(reply_rx), in_.socket), "reply writer");
    auto [inbox_tx, inbox_rx] = make_queue<TunDatagram>(kInboxLen, wake_);
    co_await (pump_ingress(in_.socket, std::move(inbox_tx)) && main_loop(std::move(inbox_rx)));
  }

 private:
  asio::awaitable<void> main_loop(QueueReceiver<TunDatagram> inbox) {
    for (;;) {
      const bool datagram = inbox.ready();
      const bool completion = !tasks_.empty() && tasks_.has_done();
      if (!datagram && !completion) {
        co_await wake_->wait();
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        continue;
      }
      if (datagram && (!completion || coin())) {
        std::optional<TunDatagram> d = inbox.try_pop();
        if (!d) break;  // the socket's receive ended
        on_datagram(std::move(*d));
      } else if (std::optional<NatTasks::Done> done = tasks_.take_done()) {
        on_done(*done);
      }
    }
    co_await shutdown();
  }

  static bool coin() {
    return (koru_common::thread_rng()() & 1) != 0;
  }

  void on_datagram(TunDatagram d) {
    if (in_.dns_hijack && d.destination.port() == kDnsPort) {
      hijack_dns(std::move(d));
      return;
    }
    if (is_non_routable_dst(d.destination.address(), in_.prefixes)) {
      KORU_LOG(Debug, kUdpTarget,
               fmt::format("tun UDP: dropping non-routable dst {} (from {})", text(d.destination),
                           text(d.source)));
      return;
    }
    if (--sweep_ == 0) {
      sweep_ = kSweepEvery;
      table_->remove_closed(index_);
    }
    FlowKey key{d.source, d.destination};
    if (FlowEntry* flow = table_->find(key)) {
      flow->activity->store(activity_now(*in_.tunnel), std::memory_order_relaxed);
      if (!flow->uplink.closed()) {
        // A full queue drops the datagram.
        if (flow->uplink.try_push(std::move(d.payload)) != QueueOffer::Closed) return;
      }
      index_.erase(flow->task_id);
      table_->remove(key);
    }
    new_flow(std::move(key), std::move(d.payload));
  }

  void new_flow(FlowKey key, Payload payload) {
    Metadata probe;
    probe.network = koru_common::NetworkType::Udp;
    probe.inbound_type = koru_common::InboundType::Tun;
    probe.source_ip = key.client.address();
    probe.source_port = key.client.port();
    probe.destination_ip = key.destination.address();
    probe.destination_port = key.destination.port();
    if (in_.tunnel->pre_handle_metadata(probe)) {
      KORU_LOG(Debug, kUdpTarget,
               fmt::format("tun udp: drop datagram to unmapped fake-ip {}", text(key.destination)));
      return;
    }
    if (table_->size() >= kMaxUdpFlows) table_->evict_for_insert(index_);
    auto [uplink_tx, uplink_rx] = make_queue<Payload>(kUplinkQueueLen);
    (void)uplink_tx.try_push(std::move(payload));
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(activity_now(*in_.tunnel));
    UdpFlowContext ctx{in_.executor,         key.client, key.destination, in_.listener_name, in_.udp_timeout,
                       std::move(uplink_rx), replies_,   activity,        listener_};
    const std::uint64_t id = tasks_.spawn(
        run_udp_flow(std::move(ctx)), fmt::format("flow {} -> {}", text(key.client), text(key.destination)));
    index_.insert_or_assign(id, std::make_pair(key, activity));
    table_->insert(std::move(key), FlowEntry{std::move(uplink_tx), activity, id});
  }

  void on_done(const NatTasks::Done& done) {
    if (done.end == NatTasks::End::Cancelled) {
      KORU_LOG(Debug, kUdpTarget, fmt::format("tun UDP worker: {}", done.error));
    } else if (done.end == NatTasks::End::Failed) {
      if (index_.contains(done.id)) {
        koru_common::log::warn(
            kUdpTarget, fmt::format("tun UDP flow task survived an unexpected failure: {}", done.error));
      } else {
        koru_common::log::warn(
            kUdpTarget, fmt::format("tun UDP helper task survived an unexpected failure: {}", done.error));
      }
    }
    table_->remove_task_flow(index_, done.id);
  }

  void hijack_dns(TunDatagram d) {
    const koru_dns::server::DnsResolverPtr resolver = koru_tunnel::current_dns_resolver(*in_.tunnel);
    KORU_LOG(Debug, kUdpTarget,
             fmt::format("tun dns-hijack: recv {} bytes from {} to {} | {}", d.payload.size(), text(d.source),
                         text(d.destination), local_dns::hex_preview(d.payload)));
    if (!resolver) return;  // nothing can answer it
    koru_dns::server::QueryOutcome outcome = koru_dns::server::handle_query(d.payload, *resolver);
    if (std::holds_alternative<koru_dns::server::Drop>(outcome)) return;
    if (std::holds_alternative<koru_dns::server::Forward>(outcome)) {
      koru_dns::server::QueryPermits::Permit permit = dns_permits_->try_acquire();
      if (!permit) {
        warn_dns_hijack_saturated(*dns_dropped_);
        return;
      }
      local_dns::HijackReplyPath path{
          [replies = replies_](Payload payload, asio::ip::udp::endpoint source,
                               asio::ip::udp::endpoint destination) {
            switch (replies.try_push(ReplyDatagram{std::move(payload), source, destination})) {
              case QueueOffer::Queued:
                return local_dns::ReplyOffer::Accepted;
              case QueueOffer::Full:
                return local_dns::ReplyOffer::Full;
              case QueueOffer::Closed:
                break;
            }
            return local_dns::ReplyOffer::Closed;
          },
          [dropped = dns_dropped_] { warn_dns_hijack_saturated(*dropped); }};
      tasks_.spawn(local_dns::answer_hijacked_query(
                       local_dns::HijackedQuery{std::move(d.payload), d.source, d.destination},
                       std::move(permit), resolver, std::move(path)),
                   "dns-hijack");
      return;
    }
    auto& reply = std::get<koru_dns::server::Reply>(outcome);
    ReplyDatagram answer{koru_dns::server::limit_udp_reply(d.payload, std::move(reply.bytes)), d.destination,
                         d.source};
    if (!reply.event) {
      if (replies_.try_push(std::move(answer)) != QueueOffer::Queued)
        warn_dns_hijack_saturated(*dns_dropped_);
      return;
    }
    // The hook may block: it runs on the blocking pool, and the reply goes
    // out once it has returned, queued from this side's own thread (the
    // queue's reader may be gone by the time a pool thread would get to it).
    tasks_.spawn(hooked_reply(std::move(*reply.event), std::move(answer), replies_, dns_dropped_), "dns-hook");
  }

  static asio::awaitable<void> hooked_reply(koru_dns::answer_hook::AnswerHookEvent event, ReplyDatagram answer,
                                            ReplySender replies,
                                            std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
    co_await koru_dns::answer_hook::run_tunnel(std::move(event));
    if (replies.try_push(std::move(answer)) != QueueOffer::Queued) warn_dns_hijack_saturated(*dropped);
  }

  asio::awaitable<void> shutdown() {
    table_.reset();
    tasks_.abort_all();
    while (!tasks_.empty()) {
      if (tasks_.take_done()) continue;
      co_await wake_->wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;  // the tasks end on their own
    }
    index_.clear();
    replies_ = {};
  }

  UdpNatInputs& in_;
  std::shared_ptr<koru_common::sync::Notify> wake_;
  NatTasks tasks_;
  std::unique_ptr<UdpFlowTable> table_;
  TaskFlowIndex index_;
  koru_dns::server::QueryPermitsPtr dns_permits_;
  std::shared_ptr<std::atomic<std::uint64_t>> dns_dropped_;
  std::uint32_t sweep_ = kSweepEvery;
  ReplySender replies_;
  std::shared_ptr<const TunUdpListener> listener_;
};

}  // namespace

asio::awaitable<void> run_udp_nat(UdpNatInputs in) {
  in.executor = unstranded(std::move(in.executor));
  UdpNat nat(in);
  co_await nat.run();
}

}  // namespace koru_listener::tun
