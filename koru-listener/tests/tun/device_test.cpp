#include "tun/device.hpp"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/runtime.hpp>

#include "tun/linux_device.hpp"
#include "tun/route.hpp"
#include "tun_platform_support.hpp"

namespace koru_listener::tun {
namespace {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::runtime::Runtime;
using koru_common::task::JoinResult;
using Bytes = std::vector<std::uint8_t>;

// A device the test feeds: each item is a packet to be read, or (none) a
// failing read. Written packets are kept; writes can be made to fail.
class ScriptedDevice final : public TunDevice {
 public:
  explicit ScriptedDevice(asio::any_io_executor ex) : reads_(ex, 64) {}

  const std::string& name() const noexcept override { return name_; }
  std::uint32_t interface_index() const noexcept override { return 7; }

  void feed(std::optional<Bytes> item) { ASSERT_TRUE(reads_.try_send(std::error_code{}, std::move(item))); }
  void fail_writes() { fail_writes_ = true; }
  std::vector<Bytes> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

  asio::awaitable<IoResult<std::size_t>> receive(std::span<std::uint8_t> buf) override {
    std::error_code ec;
    auto item = co_await reads_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return koru_common::fail(IoError::from_error_code(ec));
    if (!item) co_return koru_common::fail(IoError(IoErrorKind::NotConnected, "device went away"));
    std::copy(item->begin(), item->end(), buf.begin());
    co_return item->size();
  }

  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> packet) override {
    co_return record(0, packet);
  }

  // With second handles: each writes into the same record, tagged with its
  // number (1, 2, ...; the device's own writes are 0).
  void allow_writers() { writers_allowed_ = true; }
  std::unique_ptr<TunDevice> writer_on(asio::any_io_executor executor) override;
  // The handle that wrote each packet of written(), in the same order.
  std::vector<int> writers() const {
    std::lock_guard lock(mu_);
    return by_;
  }

  IoResult<void> record(int writer, std::span<const std::uint8_t> packet) {
    if (fail_writes_) return koru_common::fail(IoError(IoErrorKind::BrokenPipe, "write refused"));
    std::lock_guard lock(mu_);
    written_.emplace_back(packet.begin(), packet.end());
    by_.push_back(writer);
    return {};
  }

 private:
  std::string name_ = "scripted";
  asio::experimental::concurrent_channel<void(std::error_code, std::optional<Bytes>)> reads_;
  std::atomic<bool> fail_writes_{false};
  bool writers_allowed_ = false;
  int handles_ = 0;
  mutable std::mutex mu_;
  std::vector<Bytes> written_;
  std::vector<int> by_;
};

// A second handle on a ScriptedDevice, which it must not outlive.
class ScriptedWriter final : public TunDevice {
 public:
  ScriptedWriter(ScriptedDevice& device, int number) : device_(device), number_(number) {}
  const std::string& name() const noexcept override { return device_.name(); }
  std::uint32_t interface_index() const noexcept override { return device_.interface_index(); }
  asio::awaitable<IoResult<std::size_t>> receive(std::span<std::uint8_t> /*buf*/) override {
    co_return koru_common::fail(IoError(IoErrorKind::Unsupported, "a writer is never read"));
  }
  asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> packet) override {
    co_return device_.record(number_, packet);
  }

 private:
  ScriptedDevice& device_;
  int number_;
};

std::unique_ptr<TunDevice> ScriptedDevice::writer_on(asio::any_io_executor /*executor*/) {
  if (!writers_allowed_) return nullptr;
  return std::make_unique<ScriptedWriter>(*this, ++handles_);
}

// An IPv4 UDP packet (checksum 0: none) from 10.77.0.1:40000 to 192.0.2.1:5353.
Bytes udp_packet(std::string_view payload) {
  const std::size_t total = 20 + 8 + payload.size();
  Bytes p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  const std::uint8_t src[] = {10, 77, 0, 1}, dst[] = {192, 0, 2, 1};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = 40000 >> 8, p[21] = 40000 & 0xFF, p[22] = 5353 >> 8, p[23] = 5353 & 0xFF;
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

std::string udp_payload_of(const Bytes& p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return {};
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  return std::string(p.begin() + static_cast<std::ptrdiff_t>(ihl + 8), p.end());
}

struct Stack {
  koru_lwip::NetStack::Parts parts;
  koru_lwip::TeardownSignal teardown;
};

Stack make_stack(Runtime& rt) {
  auto parts = koru_lwip::NetStack::create(rt.executor(), 512, 64, 1500);
  EXPECT_TRUE(parts.has_value()) << (parts ? "" : parts.error().message());
  if (!parts) std::abort();
  auto teardown = parts->stack.teardown_done;
  return Stack{std::move(*parts), std::move(teardown)};
}

// Ends both pumps and waits for the stack's core to finish, so the next test
// may build one.
void finish(Runtime& rt, DevicePumps& pumps, Stack& stack) {
  for (auto& p : pumps) p.abort();
  for (auto& p : pumps) ASSERT_TRUE(tun_test::run_bounded(rt, p.wait()).has_value()) << p.name();
  stack.parts.tcp.reset();
  stack.parts.udp.reset();
  auto done = tun_test::run_bounded(rt, stack.teardown.wait(std::chrono::seconds(5)));
  ASSERT_TRUE(done.has_value() && *done) << "stack core did not finish";
}

std::shared_ptr<TunRouteGuard> guard_of(std::shared_ptr<TunDevice> device) {
  return std::make_shared<TunRouteGuard>(std::nullopt, std::move(device), std::nullopt);
}

TEST(TunDevicePumps, DescribesEveryWayAPumpEnds) {
  JoinResult completed;
  JoinResult failed{JoinResult::Outcome::Failed, "bad_alloc"};
  JoinResult aborted{JoinResult::Outcome::Aborted, ""};
  struct Case {
    PumpOutcome outcome;
    std::string want;
  } cases[] = {
      {{completed, std::nullopt}, "tun device→stack pump exited"},
      {{completed, IoError(IoErrorKind::Other, "netstack egress closed")},
       "tun device→stack pump failed: netstack egress closed"},
      {{failed, std::nullopt}, "tun device→stack pump failed unexpectedly: bad_alloc"},
      {{aborted, std::nullopt}, "tun device→stack pump failed unexpectedly: task was aborted"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_pump_exit(kDeviceToStack, c.outcome), c.want);
}

TEST(TunDevicePumps, CarryPacketsBothWaysAndEndWhenTheDeviceFails) {
  Runtime rt(2);
  auto device = std::make_shared<ScriptedDevice>(rt.executor());
  Stack stack = make_stack(rt);
  std::shared_ptr<koru_lwip::NetstackUdpSocket> udp = stack.parts.udp;
  DevicePumps pumps = spawn_device_pumps(rt.executor(), guard_of(device), std::move(stack.parts.stack));
  EXPECT_EQ(pumps[0].name(), "device→stack");
  EXPECT_EQ(pumps[1].name(), "stack→device");

  device->feed(Bytes{});  // an empty read is passed over
  device->feed(udp_packet("hello"));
  auto got = tun_test::run_bounded(rt, udp->receive());
  ASSERT_TRUE(got.has_value() && got->has_value()) << "the datagram did not reach the stack";
  EXPECT_EQ(std::string((*got)->payload.begin(), (*got)->payload.end()), "hello");
  EXPECT_EQ((*got)->destination, asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 5353));

  ASSERT_TRUE(udp->send_to(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("world"), 5),
                           (*got)->destination, (*got)->source));
  auto written = tun_test::run_bounded(rt, [](std::shared_ptr<ScriptedDevice> d) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (d->written().empty()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  }(device));
  ASSERT_TRUE(written.has_value()) << "no reply packet reached the device";
  EXPECT_EQ(udp_payload_of(device->written().front()), "world");

  // The device fails: the first pump ends with its error; its input side
  // goes with it, the core ends, and so does the second pump. Both may have
  // ended by the time the wait looks, so either text may come first.
  device->feed(std::nullopt);
  auto first = tun_test::run_bounded(rt, first_pump_exit(pumps));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first == "tun device→stack pump failed: device went away" ||
              *first == "tun stack→device pump failed: netstack egress closed")
      << *first;
  auto inbound = tun_test::run_bounded(rt, pumps[0].wait());
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(describe_pump_exit(pumps[0].name(), *inbound), "tun device→stack pump failed: device went away");
  udp.reset();
  auto second = tun_test::run_bounded(rt, pumps[1].wait());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(describe_pump_exit(pumps[1].name(), *second),
            "tun stack→device pump failed: netstack egress closed");
  finish(rt, pumps, stack);
}

TEST(TunDevicePumps, GoneCoreEndsBothPumpsWithTheirTexts) {
  Runtime rt(2);
  auto device = std::make_shared<ScriptedDevice>(rt.executor());
  Stack stack = make_stack(rt);
  std::weak_ptr<ScriptedDevice> weak = device;
  stack.parts.stack.sink.close();  // the only input side: the core ends
  DevicePumps pumps =
      spawn_device_pumps(rt.executor(), guard_of(std::move(device)), std::move(stack.parts.stack));

  auto out = tun_test::run_bounded(rt, pumps[1].wait());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(describe_pump_exit(pumps[1].name(), *out),
            "tun stack→device pump failed: netstack egress closed");

  weak.lock()->feed(udp_packet("late"));
  auto in = tun_test::run_bounded(rt, pumps[0].wait());
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE(in->error.has_value());
  EXPECT_EQ(in->error->kind(), IoErrorKind::Other);
  EXPECT_EQ(in->error->message(), "netstack ingress closed: netstack core gone");
  // Both pumps gone: so is the device.
  EXPECT_TRUE(weak.expired());
  finish(rt, pumps, stack);
}

// A refused write ends the pump with its error, whether the pump writes
// itself or hands its batches to writers on other threads.
TEST(TunDevicePumps, FailedDeviceWriteEndsTheStackToDevicePump) {
  for (const std::size_t writers : {0u, 3u}) {
    SCOPED_TRACE(fmt::format("{} writers", writers));
    Runtime rt(4);
    auto device = std::make_shared<ScriptedDevice>(rt.executor());
    device->fail_writes();
    if (writers > 0) device->allow_writers();
    Stack stack = make_stack(rt);
    std::vector<asio::any_io_executor> on(writers, koru_common::runtime::io_executors(rt.executor(), 4).back());
    DevicePumps pumps = spawn_device_pumps(rt.executor(), guard_of(device), std::move(stack.parts.stack), on);
    ASSERT_TRUE(
        stack.parts.udp->send_to(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1),
                                 asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 53),
                                 asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.1"), 40000)));
    auto first = tun_test::run_bounded(rt, first_pump_exit(pumps));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "tun stack→device pump failed: write refused");
    EXPECT_FALSE(pumps[0].finished());
    finish(rt, pumps, stack);
    auto aborted = pumps[0].outcome();
    EXPECT_EQ(describe_pump_exit(pumps[0].name(), aborted).rfind("tun device→stack pump failed", 0), 0u);
  }
}

// With writers on threads of their own, each flow's packets all go through
// one writer, in the order the stack sent them, and the flows spread over
// the writers; the device's own handle writes none.
TEST(TunDevicePumps, WritersKeepEachFlowOnOneWriterInOrder) {
  Runtime rt(4);
  auto device = std::make_shared<ScriptedDevice>(rt.executor());
  device->allow_writers();
  Stack stack = make_stack(rt);
  std::shared_ptr<koru_lwip::NetstackUdpSocket> udp = stack.parts.udp;
  const auto executors = koru_common::runtime::io_executors(rt.executor(), 4);
  DevicePumps pumps = spawn_device_pumps(rt.executor(), guard_of(device), std::move(stack.parts.stack),
                                         {executors[1], executors[2], executors[3]});
  constexpr int kFlows = 8, kEach = 6;  // within the stack's UDP send queue of 64
  for (int i = 0; i < kEach; ++i) {
    for (int f = 0; f < kFlows; ++f) {
      const std::string payload = fmt::format("{}:{}", f, i);
      ASSERT_TRUE(udp->send_to(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                             payload.size()),
                               asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 5353),
                               asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.1"),
                                                       static_cast<std::uint16_t>(40000 + f))));
    }
  }
  auto written = tun_test::run_bounded(rt, [](std::shared_ptr<ScriptedDevice> d) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (d->written().size() < kFlows * kEach) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  }(device));
  ASSERT_TRUE(written.has_value()) << device->written().size() << " of " << kFlows * kEach << " written";

  const std::vector<Bytes> packets = device->written();
  const std::vector<int> by = device->writers();
  std::map<int, int> writer_of, next_of;
  std::set<int> used;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    const std::string payload = udp_payload_of(packets[k]);
    const int flow = std::stoi(payload.substr(0, payload.find(':')));
    const int index = std::stoi(payload.substr(payload.find(':') + 1));
    EXPECT_NE(by[k], 0) << payload << " written by the pump itself";
    auto [at, fresh] = writer_of.emplace(flow, by[k]);
    EXPECT_EQ(at->second, by[k]) << "flow " << flow << " went through two writers";
    EXPECT_EQ(next_of[flow]++, index) << "flow " << flow << " out of order";
    used.insert(by[k]);
  }
  EXPECT_GT(used.size(), 1u) << "every flow went through one writer";
  udp.reset();
  finish(rt, pumps, stack);
}

// The kernel of a private namespace on the far side of a real device: a UDP
// datagram to an address behind the split routes reaches the stack, and the
// stack's answer reaches the kernel socket.
// Opens the real device in `ns` (10.77.0.1/24, with `v6` also fd00:77::1/64)
// with the split default routes into it, kept in `routes`.
std::shared_ptr<TunDevice> open_routed_device(Runtime& rt, tun_test::PrivateNetns& ns,
                                              std::optional<InstalledRouteList>& routes, bool v6 = false) {
  std::shared_ptr<TunDevice> device;
  ns.run_in([&] {
    TunDeviceInputs in;
    in.library_path = "/dev/net/tun";
    in.adapter_name = "koru-tun";
    in.inet4 = {asio::ip::make_address_v4("10.77.0.1"), 24};
    if (v6) in.inet6 = Inet6Network{asio::ip::make_address_v6("fd00:77::1"), 64};
    in.executor = rt.executor();
    auto opened = open_tun_device(in);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    device = *opened;
    routes = route::install_routes(device->interface_index(), split_default_routes(v6));
  });
  return device;
}

TEST(TunDevicePumps, RealDeviceRoundTrip) {
  TUN_TEST_NETNS(ns);
  Runtime rt(2);
  std::optional<InstalledRouteList> routes;  // kept here, so that they go in the namespace
  tun_test::ReleaseInNetns release(*ns, [&] { routes.reset(); });
  std::shared_ptr<TunDevice> device = open_routed_device(rt, *ns, routes);
  ASSERT_TRUE(device);
  Stack stack = make_stack(rt);
  auto udp = stack.parts.udp;
  auto guard = std::make_shared<TunRouteGuard>(std::nullopt, std::move(device), std::nullopt);
  DevicePumps pumps = spawn_device_pumps(rt.executor(), std::move(guard), std::move(stack.parts.stack));

  int fd = ns->run([] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    EXPECT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4)
        << std::strerror(errno);
    return s;
  });
  auto got = tun_test::run_bounded(rt, udp->receive());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string((*got)->payload.begin(), (*got)->payload.end()), "ping");
  EXPECT_EQ((*got)->source.address(), asio::ip::make_address("10.77.0.1"));
  ASSERT_TRUE(udp->send_to(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("pong"), 4),
                           (*got)->destination, (*got)->source));
  char buf[16] = {};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ::close(fd);
  ASSERT_EQ(n, 4) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 4), "pong");
  char from_text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
  EXPECT_STREQ(from_text, "192.0.2.1");
  EXPECT_EQ(ntohs(from.sin_port), 5353);

  udp.reset();
  ns->run_in([&] { routes.reset(); });
  finish(rt, pumps, stack);
}

// What the stack makes of a packet's TCP or UDP checksum, by how the system
// handed the packet over. One the system built itself and left the checksum
// of to the device (flagged NEEDS_CSUM, only the pseudo-header sum in the
// field) is taken without a check; without the flag a wrong checksum drops
// the packet, and so does a bare pseudo-header sum. The packets go into the
// device through a packet socket, which sets the flag as the test asks; a
// TCP SYN that is taken gets its SYN-ACK, a UDP datagram reaches the stack's
// socket. Each kind ends with a right one, so that whatever was dropped
// before it is known to be dropped once that one is through.
enum class Sum { Right, Partial, Wrong };

// The folded one's complement sum of big-endian words, added to `sum`.
std::uint32_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// An IPv4 packet from 10.77.0.1:`port` to 192.0.2.1:80, TCP (a SYN) or UDP
// (with `payload`), its transport checksum as `sum` says.
Bytes checksummed_packet(std::uint8_t protocol, std::uint16_t port, std::string_view payload, Sum sum) {
  const std::size_t head = protocol == IPPROTO_TCP ? 20 : 8;
  Bytes p = udp_packet(payload);  // the IPv4 header and addresses
  p.resize(20);
  p.resize(20 + head + payload.size(), 0);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[9] = protocol;
  p[10] = p[11] = 0;
  const std::uint16_t ip_sum = static_cast<std::uint16_t>(~ones_sum(p.data(), 20));
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  p[11] = static_cast<std::uint8_t>(ip_sum);
  std::uint8_t* t = p.data() + 20;
  t[0] = static_cast<std::uint8_t>(port >> 8), t[1] = static_cast<std::uint8_t>(port), t[2] = 0, t[3] = 80;
  std::size_t field = 6;
  if (protocol == IPPROTO_TCP) {
    t[7] = 1;        // sequence number 1
    t[12] = 0x50;    // a header of 20 bytes
    t[13] = 0x02;    // SYN
    t[14] = 0xFF;    // window
    field = 16;
  } else {
    t[4] = static_cast<std::uint8_t>((head + payload.size()) >> 8);
    t[5] = static_cast<std::uint8_t>(head + payload.size());
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(20 + head));
  const std::size_t length = head + payload.size();
  std::uint8_t pseudo[12] = {p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], 0, protocol,
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const std::uint32_t partial = ones_sum(pseudo, sizeof pseudo);
  const std::uint16_t right = static_cast<std::uint16_t>(~ones_sum(t, length, partial));
  std::uint16_t value = right;
  if (sum == Sum::Partial) value = static_cast<std::uint16_t>(partial);
  if (sum == Sum::Wrong) value = static_cast<std::uint16_t>(right ^ 0x0101);
  EXPECT_NE(static_cast<std::uint16_t>(partial), right) << "pick another port: the partial sum is the right one";
  t[field] = static_cast<std::uint8_t>(value >> 8);
  t[field + 1] = static_cast<std::uint8_t>(value);
  return p;
}

TEST(TunDevicePumps, RealDeviceTrustsOnlyTheChecksumsTheSystemLeftToIt) {
  TUN_TEST_NETNS(ns);
  Runtime rt(2);
  std::optional<InstalledRouteList> routes;
  tun_test::ReleaseInNetns release(*ns, [&] { routes.reset(); });
  std::shared_ptr<TunDevice> device = open_routed_device(rt, *ns, routes);
  ASSERT_TRUE(device);
  const int index = static_cast<int>(device->interface_index());
  Stack stack = make_stack(rt);
  auto udp = stack.parts.udp;
  DevicePumps pumps = spawn_device_pumps(rt.executor(), guard_of(std::move(device)), std::move(stack.parts.stack));

  struct Case {
    const char* what;
    std::uint8_t protocol;
    bool flagged;
    Sum sum;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"UDP, no flag, a wrong checksum", IPPROTO_UDP, false, Sum::Wrong, false},
      {"UDP, flagged, the pseudo-header sum", IPPROTO_UDP, true, Sum::Partial, true},
      {"UDP, no flag, the pseudo-header sum", IPPROTO_UDP, false, Sum::Partial, false},
      {"TCP, no flag, a wrong checksum", IPPROTO_TCP, false, Sum::Wrong, false},
      {"TCP, no flag, the pseudo-header sum", IPPROTO_TCP, false, Sum::Partial, false},
      {"TCP, flagged, the pseudo-header sum", IPPROTO_TCP, true, Sum::Partial, true},
      {"TCP, no flag, the right checksum", IPPROTO_TCP, false, Sum::Right, true},
      {"UDP, no flag, the right checksum", IPPROTO_UDP, false, Sum::Right, true},
  };
  const auto port_of = [](std::size_t i) { return static_cast<std::uint16_t>(41000 + i); };

  std::set<std::uint16_t> syn_acked;
  ns->run_in([&] {
    // What the stack writes into the device arrives at the system as
    // received on it: the tap sees the SYN-ACKs.
    const int tap = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(tap, 0) << std::strerror(errno);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = index;
    ASSERT_EQ(::bind(tap, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    const timeval limit{5, 0};
    ::setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const int out = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0) << std::strerror(errno);
    const int on = 1;
    ASSERT_EQ(::setsockopt(out, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on), 0) << std::strerror(errno);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = index;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const Bytes packet = checksummed_packet(c.protocol, port_of(i), c.what, c.sum);
      // The virtio-net header, in the host's order: NEEDS_CSUM, the
      // checksum from the transport header on, its field at 6 or 16.
      Bytes frame(10, 0);
      if (c.flagged) {
        frame[0] = 1;
        const std::uint16_t start = 20, offset = c.protocol == IPPROTO_TCP ? 16 : 6;
        std::memcpy(&frame[6], &start, 2);
        std::memcpy(&frame[8], &offset, 2);
      }
      frame.insert(frame.end(), packet.begin(), packet.end());
      ASSERT_EQ(::sendto(out, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(frame.size()))
          << c.what << ": " << std::strerror(errno);
    }
    ::close(out);

    // The SYN-ACKs up to the one for the last TCP case.
    std::uint16_t last_tcp = 0;
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (cases[i].protocol == IPPROTO_TCP) last_tcp = port_of(i);
    while (!syn_acked.contains(last_tcp)) {
      std::uint8_t buf[2048];
      sockaddr_ll from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(tap, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      ASSERT_GT(n, 0) << "no SYN-ACK for the last TCP case: " << std::strerror(errno);
      if (from.sll_pkttype == PACKET_OUTGOING || n < 40 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_TCP) continue;
      const std::uint8_t* t = buf + (buf[0] & 0x0F) * 4;
      if ((t[13] & 0x12) == 0x12) syn_acked.insert(static_cast<std::uint16_t>(t[2] << 8 | t[3]));
    }
    ::close(tap);
  });

  std::set<std::string> datagrams;
  while (!datagrams.contains(cases.back().what)) {
    auto got = tun_test::run_bounded(rt, udp->receive());
    ASSERT_TRUE(got.has_value() && got->has_value()) << "the last UDP case did not reach the stack";
    datagrams.insert(std::string((*got)->payload.begin(), (*got)->payload.end()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool taken = c.protocol == IPPROTO_TCP ? syn_acked.contains(port_of(i)) : datagrams.contains(c.what);
    EXPECT_EQ(taken, c.taken) << c.what;
  }

  udp.reset();
  ns->run_in([&] { routes.reset(); });
  finish(rt, pumps, stack);
}

// Bulk TCP both ways through the real device: the system hands the device
// segments of many MTUs with their checksums left to finish, the stack takes
// each whole, and every byte arrives in order (odd sizes, so that a segment
// ends on an odd byte). Also with the device's writes on writers of their own
// (second handles on the device, on other threads): once the pumps have
// ended those handles are closed too, and the device is gone.
void carry_bulk_tcp(std::size_t writers);

TEST(TunDevicePumps, RealDeviceCarriesBulkTcpBothWays) {
  for (const std::size_t writers : {0u, 1u, 3u}) {
    SCOPED_TRACE(fmt::format("{} writers", writers));
    carry_bulk_tcp(writers);
  }
}

void carry_bulk_tcp(std::size_t writers) {
  TUN_TEST_NETNS(ns);
  Runtime rt(4);
  std::optional<InstalledRouteList> routes;
  tun_test::ReleaseInNetns release(*ns, [&] { routes.reset(); });
  std::shared_ptr<TunDevice> device = open_routed_device(rt, *ns, routes, true);
  ASSERT_TRUE(device);
  Stack stack = make_stack(rt);
  const auto executors = koru_common::runtime::io_executors(rt.executor(), 4);
  std::vector<asio::any_io_executor> on(executors.end() - static_cast<std::ptrdiff_t>(writers), executors.end());
  DevicePumps pumps =
      spawn_device_pumps(rt.executor(), guard_of(std::move(device)), std::move(stack.parts.stack), on);

  constexpr std::size_t kUp = (8 << 20) + 1, kDown = (4 << 20) + 3;
  Bytes up(kUp), down(kDown);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 13 + (i >> 11));

  for (const char* target : {"192.0.2.1", "2001:db8::1"}) {
    SCOPED_TRACE(target);
    const auto to = asio::ip::tcp::endpoint(asio::ip::make_address(target), 80);
    const int fd = ns->run([&] { return ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    Bytes got_down;
    std::thread client([&] {
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // A fresh IPv6 address may still be tentative for a moment.
      for (int tries = 0; ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0; ++tries) {
        if (errno != EADDRNOTAVAIL || tries == 50) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (std::size_t at = 0; at < up.size();) {
        const ssize_t n = ::send(fd, up.data() + at, up.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      std::uint8_t buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got_down.insert(got_down.end(), buf, buf + n);
      }
    });

    auto served = tun_test::run_bounded(
        rt,
        [](koru_lwip::NetstackTcpListener& listener, const Bytes& reply) -> asio::awaitable<std::optional<Bytes>> {
          auto stream = co_await listener.accept();
          if (!stream) co_return std::nullopt;
          Bytes got;
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            auto n = co_await stream->read(buf);
            if (!n) co_return std::nullopt;
            if (*n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
          for (std::size_t at = 0; at < reply.size();) {
            auto n = co_await stream->write(std::span<const std::uint8_t>(reply).subspan(at));
            if (!n) co_return std::nullopt;
            at += *n;
          }
          auto shut = co_await stream->shutdown();
          if (!shut) co_return std::nullopt;
          co_return got;
        }(*stack.parts.tcp, down),
        std::chrono::seconds(30));
    client.join();
    ::close(fd);
    ASSERT_TRUE(served.has_value() && served->has_value()) << "the stack's side did not finish";
    EXPECT_EQ((*served)->size(), up.size());
    EXPECT_TRUE(**served == up) << "upload corrupted";
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_TRUE(got_down == down) << "download corrupted";
  }

  ns->run_in([&] { routes.reset(); });
  finish(rt, pumps, stack);
  ns->run_in([&] { EXPECT_FALSE(*adapter_exists("koru-tun")); });
}

}  // namespace
}  // namespace koru_listener::tun
