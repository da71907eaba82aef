// The stack against a real peer: the Linux kernel of a private network
// namespace, whose sockets are routed into a TUN device that a test pump
// connects to the stack. Plus the checks that need no peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <tuple>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <koru_lwip/stack.hpp>
#include <koru_lwip/tcp_checksum.hpp>

#include "koru_test/netns.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/tcp_window.hpp"

namespace {

using namespace std::chrono_literals;
using koru_common::IoErrorKind;
using koru_lwip::NetStack;
using koru_lwip::NetstackTcpStream;
using koru_lwip::Packet;

constexpr auto kLimit = 10s;
// Packets each test pump moved: named in a failed connect, they tell a stalled pump from a silent stack.
std::atomic<int> g_in{0}, g_out{0};

// IPv4 TCP segments from this port that the output pump carried: a gap in
// their sequence numbers is a segment lost before the device.
std::atomic<std::uint16_t> g_watched_port{0};
std::atomic<std::uint64_t> g_watched_bytes{0}, g_watched_gaps{0};
std::uint32_t g_watched_next = 0;  // the output pump's only
bool g_watched_started = false;
// The most TCP payload in one packet the output pump carried (IPv4 or IPv6).
std::atomic<std::size_t> g_largest_payload{0};

// A TCP segment the stack sent (its headers are in the packet's own bytes):
// where its TCP header starts (0: not TCP), its source port, sequence number
// and payload length.
struct TcpView {
  std::size_t ip = 0;
  std::uint16_t from = 0;
  std::uint32_t seq = 0;
  std::size_t payload = 0;
};

TcpView tcp_view(const koru_lwip::OutputPacket& out) {
  const Packet& p = out.head;
  TcpView v;
  if (p.size() >= 40 && p[0] >> 4 == 4 && p[9] == 6) v.ip = (p[0] & 0x0f) * 4u;
  if (p.size() >= 60 && p[0] >> 4 == 6 && p[6] == 6) v.ip = 40;
  if (v.ip == 0 || p.size() < v.ip + 20) return TcpView{};
  const std::size_t ip = v.ip;
  v.from = static_cast<std::uint16_t>(p[ip] << 8 | p[ip + 1]);
  v.seq = static_cast<std::uint32_t>(p[ip + 4]) << 24 | p[ip + 5] << 16 | p[ip + 6] << 8 | p[ip + 7];
  v.payload = out.size() - ip - (p[ip + 12] >> 4) * 4u;
  return v;
}

// The receive window the stack announced last on IPv4 segments from this
// port: the acknowledged sequence number (high half) and the window in bytes.
std::atomic<std::uint16_t> g_window_port{0};
std::atomic<std::uint64_t> g_window{0};
constexpr unsigned kWindowScale = 4;  // the stack's window scale shift

void note_window(const koru_lwip::OutputPacket& out) {
  const TcpView v = tcp_view(out);
  const Packet& p = out.head;
  if (v.ip == 0 || p[0] >> 4 != 4 || v.from != g_window_port.load()) return;
  const std::size_t ip = v.ip;
  const std::uint8_t flags = p[ip + 13];
  if ((flags & 0x02) != 0 || (flags & 0x10) == 0) return;  // a SYN's window is not scaled
  const std::uint32_t ack =
      static_cast<std::uint32_t>(p[ip + 8]) << 24 | p[ip + 9] << 16 | p[ip + 10] << 8 | p[ip + 11];
  const std::uint32_t window = static_cast<std::uint32_t>(p[ip + 14] << 8 | p[ip + 15]) << kWindowScale;
  g_window = static_cast<std::uint64_t>(ack) << 32 | window;
}

// The right edge of the window announced last: acknowledged + window.
std::uint32_t right_edge() {
  const std::uint64_t w = g_window.load();
  return static_cast<std::uint32_t>(w >> 32) + static_cast<std::uint32_t>(w);
}

void note_payload(const koru_lwip::OutputPacket& p) {
  const TcpView v = tcp_view(p);
  if (v.ip != 0 && v.payload > g_largest_payload.load()) g_largest_payload = v.payload;
}

void watch_segment(const koru_lwip::OutputPacket& p) {
  const TcpView v = tcp_view(p);
  if (v.ip == 0 || p.head[0] >> 4 != 4 || v.from != g_watched_port.load()) return;
  const std::uint32_t seq = v.seq;
  const std::size_t payload = v.payload;
  if (payload == 0) return;
  if (g_watched_started && static_cast<std::int32_t>(seq - g_watched_next) > 0) ++g_watched_gaps;
  if (!g_watched_started || static_cast<std::int32_t>(seq + payload - g_watched_next) > 0)
    g_watched_next = seq + static_cast<std::uint32_t>(payload);
  g_watched_started = true;
  g_watched_bytes += payload;
}

std::uint8_t pattern(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>((i * 131u + seed) & 0xff);
}

// The io_context with two threads that every test runs its stack on.
class Runner {
 public:
  Runner() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::io_context& io() { return io_; }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(strand_, std::move(a), asio::use_future);
  }
  // The result of a coroutine, bounded by kLimit; nullopt on time-out.
  template <class T>
  std::optional<T> get(asio::awaitable<T> a) {
    auto f = spawn(std::move(a));
    if (f.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  bool run(asio::awaitable<void> a) {
    auto f = spawn(std::move(a));
    if (f.wait_for(kLimit) != std::future_status::ready) return false;
    f.get();
    return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A kernel socket inside the namespace, with bounded blocking calls.
struct KernelSocket {
  int fd = -1;
  KernelSocket() = default;
  explicit KernelSocket(int f) : fd(f) {}
  KernelSocket(KernelSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~KernelSocket() {
    if (fd >= 0) ::close(fd);
  }
  sockaddr_storage local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss;
  }
};

sockaddr_storage make_addr(const std::string& ip, std::uint16_t port) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  }
  return ss;
}

socklen_t addr_len(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

asio::ip::address to_address(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof(text));
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
  }
  return asio::ip::make_address(text);
}

std::uint16_t to_port(const sockaddr_storage& ss) {
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

void set_timeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool send_all(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until end of stream or error; errno of the error in *err (0 at EOF).
std::vector<std::uint8_t> recv_all(int fd, int* err) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) {
      *err = 0;
      return out;
    }
    if (n < 0) {
      *err = errno;
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

asio::awaitable<std::vector<std::uint8_t>> stream_read_all(NetstackTcpStream& s,
                                                           std::optional<koru_common::IoError>* error) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(3000);  // smaller than a segment: the leftover path runs too
  for (;;) {
    auto r = co_await s.read(buf);
    if (!r) {
      *error = r.error();
      co_return out;
    }
    if (*r == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

// Writes one byte at a time until a write fails: the failure's message, or
// "no error" if none has within half of kLimit (the runner's bound). Writes
// go on being queued until the core has taken in the connection's end,
// however long that takes on a busy machine.
asio::awaitable<std::string> write_until_error(NetstackTcpStream& s) {
  const std::vector<std::uint8_t> one = {'x'};
  const auto until = std::chrono::steady_clock::now() + kLimit / 2;
  while (std::chrono::steady_clock::now() < until) {
    auto r = co_await s.write(one);
    if (!r) co_return r.error().message();
  }
  co_return std::string("no error");
}

// Starts `op` and cancels it on one strand of `io`, so that the cancel runs
// once the operation waits: whether it then ended with operation_aborted
// within kLimit.
template <typename Awaitable>
::testing::AssertionResult aborted_when_cancelled(asio::io_context& io, Awaitable op) {
  auto strand = asio::make_strand(io);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<std::promise<std::exception_ptr>>();
  std::promise<void> started;
  asio::post(strand, [&, cancel, ended] {
    asio::co_spawn(strand, std::move(op),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [ended](std::exception_ptr e, auto&&...) { ended->set_value(e); }));
    started.set_value();
  });
  started.get_future().wait();
  asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::all); });
  auto end = ended->get_future();
  if (end.wait_for(kLimit) != std::future_status::ready)
    return ::testing::AssertionFailure() << "it did not end";
  const std::exception_ptr e = end.get();
  if (!e) return ::testing::AssertionFailure() << "it completed";
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& error) {
    if (error.code() == asio::error::operation_aborted) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "it ended with " << error.code().message();
  } catch (...) {
  }
  return ::testing::AssertionFailure() << "it ended with another exception";
}

// Whether `done()` holds within kLimit (polled).
bool eventually(const std::function<bool()>& done) { return koru_test::eventually(done, kLimit); }

// Whether the kernel socket `fd` reaches TCP_CLOSE within kLimit (polled).
bool reaches_tcp_close(int fd) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
      ADD_FAILURE() << "TCP_INFO: " << std::strerror(errno);
      return false;
    }
    if (info.tcpi_state == TCP_CLOSE) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

asio::awaitable<bool> stream_write_all(NetstackTcpStream& s, std::vector<std::uint8_t> data) {
  std::size_t at = 0;
  while (at < data.size()) {
    auto r = co_await s.write(std::span<const std::uint8_t>(data).subspan(at));
    if (!r || *r == 0 || *r > 32 * 1024) co_return false;  // a write takes at most 32 KiB
    at += *r;
  }
  co_return true;
}

// Writes `data` through buffers the stream lends, a whole one at a time.
asio::awaitable<bool> stream_write_all_lent(NetstackTcpStream& s, std::vector<std::uint8_t> data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::span<std::uint8_t> room = s.lend_buffer();
    if (room.size() != koru_lwip::kLentChunkBytes) co_return false;
    const std::size_t n = std::min(room.size(), data.size() - at);
    std::memcpy(room.data(), data.data() + at, n);
    auto r = co_await s.write_lent(n);
    if (!r) co_return false;
    at += n;
  }
  co_return true;
}

class KernelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = koru_test::NetNamespace::create(&why);
    if (!ns_) GTEST_SKIP() << "no private network namespace: " << why;
    koru_test::TunConfig cfg;
    cfg.ipv6 = "fd00::1";
    cfg.routes = {"10.0.0.0/8", "203.0.113.0/24", "fd00:1::/32"};
    std::string err;
    tun_ = koru_test::open_tun(*ns_, cfg, &err);
    ASSERT_TRUE(tun_) << err;
    start_stack();
  }

  void TearDown() override {
    stop_pumps();
    runner_.stop();
    parts_.reset();
  }

  void start_stack() {
    auto parts = NetStack::create(runner_.io().get_executor(), packet_queue_, 64, 1500, drop_limit_,
                                  /*partial_tcp_checksums=*/false, large_segments_);
    ASSERT_TRUE(parts) << parts.error().message();
    parts_.emplace(std::move(*parts));
    in_ = std::make_shared<asio::posix::stream_descriptor>(pump_strand_, ::dup(tun_->fd));
    out_ = std::make_shared<asio::posix::stream_descriptor>(pump_strand_, ::dup(tun_->fd));
    // device -> stack; the pump holds the only sink, so ending it ends the core
    asio::co_spawn(pump_strand_, pump_in(in_, std::move(parts_->stack.sink)), asio::detached);
    out_done_ = std::make_shared<std::promise<void>>();
    out_ended_ = out_done_->get_future();
    asio::co_spawn(pump_strand_, pump_out(out_, parts_->stack.output, out_done_, held_back_), asio::detached);
  }

  // Ends the device pump (and with it the core); true once the core's
  // teardown is done.
  bool stop_pumps() {
    if (!in_) return true;
    std::promise<void> closed;
    asio::post(pump_strand_, [&] {
      in_->close();
      closed.set_value();
    });
    closed.get_future().wait_for(kLimit);
    bool done = false;
    if (parts_) {
      auto signal = parts_->stack.teardown_done;
      done = runner_
                 .get([](koru_lwip::TeardownSignal s) -> asio::awaitable<bool> {
                   co_return co_await s.wait(kLimit);
                 }(signal))
                 .value_or(false);
    }
    // What the teardown sent last (its resets) reaches the device before the
    // device goes: the output stream ends once drained, and the pump with it.
    if (out_ended_.valid()) out_ended_.wait_for(kLimit);
    std::promise<void> out_closed;
    asio::post(pump_strand_, [&] {
      out_->close();
      out_closed.set_value();
    });
    out_closed.get_future().wait_for(kLimit);
    in_.reset();
    out_.reset();
    return done;
  }

  // Each pump holds its descriptor until it ends: a packet the core still
  // hands out after the fixture closed the device finds a closed descriptor,
  // never a freed one.
  static asio::awaitable<void> pump_in(std::shared_ptr<asio::posix::stream_descriptor> dev,
                                       koru_lwip::NetstackSink sink) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] =
          co_await dev->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++g_in;
      auto r = co_await sink.send(Packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
      if (!r) co_return;
    }
  }

  // Segments with payload that the output pump keeps instead of writing
  // them: the first copy of the `nth` (from 0) sent from `port`.
  struct HeldBack {
    std::uint16_t port = 0;
    int nth = 0;
    std::mutex mu;
    int seen = 0;
    std::optional<std::uint32_t> first_seq;  // the first byte of the download
    std::vector<koru_lwip::OutputPacket> held;
    // Whether `packet` is to be kept back (it is then kept).
    bool keep(const koru_lwip::OutputPacket& packet) {
      const TcpView v = tcp_view(packet);
      std::lock_guard lock(mu);
      if (port == 0 || v.ip == 0 || v.from != port || v.payload == 0) return false;
      if (!first_seq) first_seq = v.seq;
      if (seen++ != nth) return false;
      held.push_back(packet);
      return true;
    }
  };

  // Writes a packet as the device's writers do: its own bytes and its
  // slices in one vectored write.
  static asio::awaitable<asio::error_code> write_packet(asio::posix::stream_descriptor& dev,
                                                        const koru_lwip::OutputPacket& packet) {
    std::vector<asio::const_buffer> parts;
    parts.push_back(asio::buffer(packet.head));
    for (const auto& slice : packet.tail) parts.push_back(asio::buffer(slice.bytes().data(), slice.size));
    auto [ec, n] = co_await dev.async_write_some(parts, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec && n != packet.size())
      ADD_FAILURE() << "the device took " << n << " of " << packet.size() << " bytes";
    co_return ec;
  }

  static asio::awaitable<void> pump_out(std::shared_ptr<asio::posix::stream_descriptor> dev,
                                        koru_lwip::NetstackOutput output,
                                        std::shared_ptr<std::promise<void>> done,
                                        std::shared_ptr<HeldBack> held_back) {
    struct Ended {
      std::shared_ptr<std::promise<void>> done;
      ~Ended() { done->set_value(); }
    } ended{std::move(done)};
    std::vector<koru_lwip::OutputPacket> batch;
    for (;;) {
      batch.clear();
      if (!co_await output.receive_batch(batch, 16)) co_return;
      for (const koru_lwip::OutputPacket& packet : batch) {
        ++g_out;
        watch_segment(packet);
        note_payload(packet);
        note_window(packet);
        if (held_back->keep(packet)) continue;
        const asio::error_code ec = co_await write_packet(*dev, packet);
        if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) co_return;
      }
    }
  }

  // `receive_buffer`, when set, bounds the client's window; `local_port`,
  // when set, is the client's port.
  KernelSocket connect_tcp(const std::string& ip, std::uint16_t port, int receive_buffer = 0,
                           std::uint16_t local_port = 0) {
    KernelSocket s;
    ns_->run_in([&] {
      const auto to = make_addr(ip, port);
      s.fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      set_timeouts(s.fd);
      if (receive_buffer > 0)
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      if (local_port != 0) {
        const int on = 1;
        ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto from = make_addr(to.ss_family == AF_INET ? "0.0.0.0" : "::", local_port);
        if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), addr_len(from)) != 0)
          ADD_FAILURE() << "bind port " << local_port << ": " << std::strerror(errno);
      }
      if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), addr_len(to)) != 0) {
        ADD_FAILURE() << "connect " << ip << ": " << std::strerror(errno) << " in " << g_in << " out "
                      << g_out;
      }
    });
    return s;
  }

  KernelSocket udp_socket(int family) {
    KernelSocket s;
    ns_->run_in([&] {
      s.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      set_timeouts(s.fd);
    });
    return s;
  }

  std::unique_ptr<NetstackTcpStream> accept() {
    auto s = runner_.get(parts_->tcp->accept());
    if (!s) return nullptr;
    return std::move(*s);
  }

  // Writes `sent` down `stream` and shuts it down while `client` reads to
  // the end: what the client read, and its error (0 at a clean end).
  // With `lent`, through buffers the stream lends.
  std::pair<std::vector<std::uint8_t>, int> download_then_shutdown(KernelSocket& client,
                                                                   NetstackTcpStream& stream,
                                                                   const std::vector<std::uint8_t>& sent,
                                                                   bool lent = false) {
    int err = -1;
    auto received = std::async(std::launch::async, [&] { return recv_all(client.fd, &err); });
    EXPECT_TRUE(runner_.get(lent ? stream_write_all_lent(stream, sent) : stream_write_all(stream, sent))
                    .value_or(false));
    auto shut = runner_.get(stream.shutdown());
    EXPECT_TRUE(shut && *shut);
    if (received.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the client read no end of stream within " << kLimit.count() << " s";
      ::shutdown(client.fd, SHUT_RDWR);
    }
    auto got = received.get();
    return {std::move(got), err};
  }

  std::size_t packet_queue_ = 512;
  bool large_segments_ = false;
  std::shared_ptr<HeldBack> held_back_ = std::make_shared<HeldBack>();
  std::chrono::steady_clock::duration drop_limit_ = std::chrono::seconds(10);
  std::unique_ptr<koru_test::NetNamespace> ns_;
  std::optional<koru_test::TunDevice> tun_;
  Runner runner_;
  asio::strand<asio::io_context::executor_type> pump_strand_{runner_.io().get_executor()};
  std::optional<NetStack::Parts> parts_;
  std::shared_ptr<asio::posix::stream_descriptor> in_;
  std::shared_ptr<asio::posix::stream_descriptor> out_;
  std::shared_ptr<std::promise<void>> out_done_;  // set when the output pump ends
  std::future<void> out_ended_;
};

// ---- TCP

TEST_F(KernelPeerTest, TcpToAnyAddressCarriesMegabytesBothWaysThenClientFinFirst) {
  for (const auto& [ip, port] : {std::pair<std::string, std::uint16_t>{"10.1.2.3", 80}, {"fd00:1::5", 443}}) {
    SCOPED_TRACE(ip);
    KernelSocket client = connect_tcp(ip, port);
    auto stream = accept();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->local(), asio::ip::tcp::endpoint(asio::ip::make_address(ip), port));
    const auto mine = client.local();
    EXPECT_EQ(stream->remote(), asio::ip::tcp::endpoint(to_address(mine), to_port(mine)));

    // Several times lwIP's window and send buffer, both directions at once.
    const std::size_t up_size = 3 * 1024 * 1024 + 17, down_size = 2 * 1024 * 1024 + 5;
    std::vector<std::uint8_t> up(up_size), down(down_size);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = pattern(i, 7);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = pattern(i, 91);

    std::optional<koru_common::IoError> read_error;
    auto read_done = runner_.spawn(stream_read_all(*stream, &read_error));
    auto write_done = runner_.spawn(stream_write_all(*stream, down));
    std::thread sender([&] {
      EXPECT_TRUE(send_all(client.fd, up));
      ::shutdown(client.fd, SHUT_WR);  // the client's FIN first
    });
    std::vector<std::uint8_t> got_down;
    std::size_t need = down.size();
    std::uint8_t buf[65536];
    while (got_down.size() < need) {
      const ssize_t n = ::recv(client.fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got_down.insert(got_down.end(), buf, buf + n);
    }
    sender.join();
    EXPECT_TRUE(got_down == down) << "received " << got_down.size() << " of " << down.size();
    ASSERT_EQ(write_done.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(write_done.get());
    ASSERT_EQ(read_done.wait_for(kLimit), std::future_status::ready);
    const auto got_up = read_done.get();
    EXPECT_FALSE(read_error) << read_error->message();
    EXPECT_TRUE(got_up == up) << "stream read " << got_up.size() << " of " << up.size();

    // Half-closed by the client; the stream still writes, then shuts down.
    const std::vector<std::uint8_t> tail = {'e', 'n', 'd'};
    EXPECT_TRUE(runner_.get(stream_write_all(*stream, tail)).value_or(false));
    auto shut = runner_.get(stream->shutdown());
    ASSERT_TRUE(shut && *shut);
    int err = -1;
    EXPECT_EQ(recv_all(client.fd, &err), tail);
    EXPECT_EQ(err, 0);
    // After both FINs the stream reads end of data for good.
    std::optional<koru_common::IoError> again;
    EXPECT_TRUE(runner_.get(stream_read_all(*stream, &again)).value_or(std::vector<std::uint8_t>{1}).empty());
    EXPECT_FALSE(again);
  }
}

TEST_F(KernelPeerTest, StreamShutsDownFirstThenClientFin) {
  KernelSocket client = connect_tcp("10.9.8.7", 8080);
  auto stream = accept();
  ASSERT_TRUE(stream);
  const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_TRUE(runner_.get(stream_write_all(*stream, hello)).value_or(false));
  auto shut = runner_.get(stream->shutdown());
  ASSERT_TRUE(shut && *shut);
  int err = -1;
  EXPECT_EQ(recv_all(client.fd, &err), hello);
  EXPECT_EQ(err, 0);

  const std::vector<std::uint8_t> bye = {'b', 'y', 'e'};
  EXPECT_TRUE(send_all(client.fd, bye));
  ::shutdown(client.fd, SHUT_WR);
  std::optional<koru_common::IoError> read_error;
  EXPECT_EQ(runner_.get(stream_read_all(*stream, &read_error)), bye);
  EXPECT_FALSE(read_error);
}

// Dropped without shutdown, a stream's connection is reset only once every
// byte it wrote has reached the client. The client's small window keeps
// lwIP's send buffer full, so that at the drop much is still unsent.
TEST_F(KernelPeerTest, DroppedStreamDeliversAllItWroteThenResetsClient) {
  for (const std::size_t size : {std::size_t{4}, std::size_t{256 * 1024 + 3}, std::size_t{1024 * 1024}}) {
    SCOPED_TRACE(size);
    KernelSocket client = connect_tcp("10.1.2.3", 22, 4096);
    auto stream = accept();
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> sent(size);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i, 5);
    int err = 0;
    auto received = std::async(std::launch::async, [&] { return recv_all(client.fd, &err); });
    EXPECT_TRUE(runner_.get(stream_write_all(*stream, sent)).value_or(false));
    stream.reset();  // no shutdown
    ASSERT_EQ(received.wait_for(kLimit), std::future_status::ready);
    const auto got = received.get();
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

// A stack whose streams, once dropped, get 300 ms to deliver.
class ShortDropLimitTest : public KernelPeerTest {
 protected:
  ShortDropLimitTest() { drop_limit_ = std::chrono::milliseconds(300); }
};

// A client that takes nothing (its window stays shut) cannot hold the
// connection of a dropped stream: it is reset at the drop limit, with the
// undelivered rest discarded.
TEST_F(ShortDropLimitTest, DroppedStreamIsResetAtTheLimitWhenTheClientDoesNotRead) {
  KernelSocket client = connect_tcp("10.1.2.3", 23, 2048);  // a window of a few segments
  auto stream = accept();
  ASSERT_TRUE(stream);
  // Within what the write queue and lwIP's send buffer take without waiting.
  const std::vector<std::uint8_t> sent(32 * 1024, 'w');
  EXPECT_TRUE(runner_.get(stream_write_all(*stream, sent)).value_or(false));
  stream.reset();  // no shutdown
  // The reset arrives while the client still reads nothing.
  ASSERT_TRUE(reaches_tcp_close(client.fd)) << "no reset within " << kLimit.count() << " s";
  int err = 0;
  const auto got = recv_all(client.fd, &err);
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_LT(got.size(), sent.size());
}

// A stream that shut down before it was dropped is closed with a FIN once
// lwIP has taken what it queued, however long that takes: a client slower
// than the drop limit still gets every byte and the end of stream, no reset.
TEST_F(ShortDropLimitTest, StreamShutDownThenDroppedOutlastsTheLimitForASlowClient) {
  KernelSocket client = connect_tcp("10.1.2.3", 24, 2048);  // a window of a few segments
  auto stream = accept();
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> sent(32 * 1024);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i, 11);
  EXPECT_TRUE(runner_.get(stream_write_all(*stream, sent)).value_or(false));
  auto shut = runner_.get(stream->shutdown());
  ASSERT_TRUE(shut && *shut);
  stream.reset();
  std::this_thread::sleep_for(3 * drop_limit_);  // the client takes nothing until the limit is long past
  int err = -1;
  const auto got = recv_all(client.fd, &err);
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A stream that shut down and is then dropped while its client's bytes lie
// unread resets the client, as a socket closed with bytes unread does. Here
// they shut the client's window: lwIP's close after its FIN would leave it
// shut and the client's sends stalled (until lwIP's FIN-WAIT-2 timeout), the
// client never told that its bytes were lost.
TEST_F(KernelPeerTest, StreamShutDownThenDroppedWithTheClientsBytesUnreadResetsTheClient) {
  KernelSocket client = connect_tcp("10.1.2.3", 25);
  auto stream = accept();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(koru_test::shuts_peer_window(client.fd, kLimit)) << "the window stayed open for " << kLimit.count() << " s";
  auto shut = runner_.get(stream->shutdown());
  ASSERT_TRUE(shut && *shut);
  stream.reset();
  ASSERT_TRUE(reaches_tcp_close(client.fd)) << "no reset within " << kLimit.count() << " s";
  int err = -1;
  EXPECT_TRUE(recv_all(client.fd, &err).empty());
  EXPECT_EQ(err, 0) << std::strerror(err);  // the FIN came first
  const std::uint8_t more = 'm';
  EXPECT_EQ(::send(client.fd, &more, 1, MSG_NOSIGNAL), -1);
}

// lwIP sends a stream's bytes from the stream's own chunks, so they must stay
// while any segment over them may go again: also once the connection left
// the core's table, closed with a FIN but not yet acknowledged. Here the
// client's small window keeps most of the download unacknowledged at the
// close; the client then ends its own side first (lwIP finishes the close
// on its own) or not, and reads only afterwards: every byte arrives as it
// was written, and the end of stream after it.
TEST_F(KernelPeerTest, ClosedConnectionSendsItsUnacknowledgedDownloadWhole) {
  struct Case {
    const char* ip;
    bool client_fin_first;
    std::size_t size;
  };
  for (const Case c : {Case{"10.1.2.3", true, 128 * 1024 + 7}, Case{"10.1.2.3", false, 200 * 1024},
                       Case{"fd00:1::5", true, 96 * 1024}, Case{"fd00:1::5", false, 1}}) {
    SCOPED_TRACE(std::string(c.ip) + (c.client_fin_first ? " client FIN first" : " client reads") + " " +
                 std::to_string(c.size));
    KernelSocket client = connect_tcp(c.ip, 28, 2048);
    auto stream = accept();
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> sent(c.size);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i, 17);
    EXPECT_TRUE(runner_.get(stream_write_all(*stream, sent)).value_or(false));
    auto shut = runner_.get(stream->shutdown());
    ASSERT_TRUE(shut && *shut);
    stream.reset();
    if (c.client_fin_first) ::shutdown(client.fd, SHUT_WR);
    int err = -1;
    const auto got = recv_all(client.fd, &err);
    EXPECT_EQ(err, 0) << std::strerror(err);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

// A stack torn down while a closed connection still holds unacknowledged
// bytes resets it (its bytes go with the stack; lwIP keeps no pcb that
// would send from them later), and the next stack serves.
TEST_F(KernelPeerTest, TeardownResetsAClosedConnectionWithBytesInFlight) {
  KernelSocket client = connect_tcp("10.1.2.4", 29, 2048);
  auto stream = accept();
  ASSERT_TRUE(stream);
  const std::vector<std::uint8_t> sent(128 * 1024, 'q');
  EXPECT_TRUE(runner_.get(stream_write_all(*stream, sent)).value_or(false));
  auto shut = runner_.get(stream->shutdown());
  ASSERT_TRUE(shut && *shut);
  stream.reset();
  ASSERT_TRUE(stop_pumps());
  ASSERT_TRUE(reaches_tcp_close(client.fd)) << "no reset within " << kLimit.count() << " s";
  int err = 0;
  const auto got = recv_all(client.fd, &err);
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_LT(got.size(), sent.size());

  parts_.reset();
  start_stack();
  KernelSocket again = connect_tcp("10.1.2.4", 29, 2048);
  auto next = accept();
  ASSERT_TRUE(next);
  const auto [bytes, end] = download_then_shutdown(again, *next, sent);
  EXPECT_EQ(end, 0);
  EXPECT_TRUE(bytes == sent);
}

// A segment's payload goes to the device by reference to the stream's chunk,
// which the packet holds: a copy that still waits for the device after the
// client acknowledged its bytes through another one keeps them. The first
// copy of one data segment is kept back (the client never gets it), lwIP
// sends it again, the client reads the download whole and closes; only then
// is the kept copy written, and it still carries its bytes although the
// connection let go of its chunks, and a download in between took the
// chunks' buffers that came back to their pool. Written by copy and through
// buffers the stream lent.
TEST_F(KernelPeerTest, SegmentWaitingForTheDeviceKeepsItsBytesAfterTheirRetransmissionIsAcknowledged) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool lent;
  };
  for (const Case c : {Case{"10.1.2.3", 41, false}, Case{"fd00:1::5", 42, false}, Case{"10.1.2.3", 43, true},
                       Case{"fd00:1::5", 44, true}}) {
    SCOPED_TRACE(std::string(c.ip) + (c.lent ? " lent" : " copied"));
    {
      std::lock_guard lock(held_back_->mu);
      held_back_->port = c.port;
      held_back_->nth = 40;  // in full flight: the client's duplicate acknowledgements call it again
      held_back_->seen = 0;
      held_back_->first_seq.reset();
      held_back_->held.clear();
    }
    KernelSocket client = connect_tcp(c.ip, c.port);
    auto stream = accept();
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> sent(1024 * 1024 + 5);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i, 29);
    const auto [got, err] = download_then_shutdown(client, *stream, sent, c.lent);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size();
    stream.reset();
    ::close(std::exchange(client.fd, -1));
    // The kept segment lies in the download's first 64 KiB, acknowledged long
    // before its end (the stack's send buffer holds a fraction of it).
    KernelSocket next = connect_tcp(c.ip, static_cast<std::uint16_t>(c.port + 100));
    auto after = accept();
    ASSERT_TRUE(after);

    std::vector<koru_lwip::OutputPacket> held;
    std::uint32_t first_seq = 0;
    {
      std::lock_guard lock(held_back_->mu);
      held_back_->port = 0;
      held.swap(held_back_->held);
      first_seq = held_back_->first_seq.value_or(0);
    }
    ASSERT_EQ(held.size(), 1u);
    {
      // Were the kept segment's chunk back in the pool, this download's
      // chunks would take its buffer and write over its bytes.
      KernelSocket other = connect_tcp(c.ip, static_cast<std::uint16_t>(c.port + 200));
      auto between = accept();
      ASSERT_TRUE(between);
      std::vector<std::uint8_t> fill(1024 * 1024);
      for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = pattern(i, 77);
      const auto [bytes, end] = download_then_shutdown(other, *between, fill, c.lent);
      EXPECT_EQ(end, 0);
      EXPECT_TRUE(bytes == fill);
    }
    const koru_lwip::OutputPacket& late = held.front();
    ASSERT_FALSE(late.tail.empty()) << "the segment's payload was copied, not referred to";
    for (const auto& slice : late.tail)
      EXPECT_EQ(slice.chunk.use_count(), 1) << "the stack still holds the chunk";
    const TcpView v = tcp_view(late);
    const std::size_t offset = v.seq - first_seq;
    ASSERT_LE(offset + v.payload, sent.size());
    const Packet whole = late.flat();
    EXPECT_TRUE(std::equal(whole.end() - static_cast<std::ptrdiff_t>(v.payload), whole.end(),
                           sent.begin() + static_cast<std::ptrdiff_t>(offset)))
        << "the kept copy's bytes changed";
    // Written late, the old copy is a duplicate to the client: it changes nothing.
    std::promise<asio::error_code> wrote;
    asio::co_spawn(pump_strand_, write_packet(*out_, late),
                   [&wrote](std::exception_ptr, asio::error_code ec) { wrote.set_value(ec); });
    EXPECT_FALSE(wrote.get_future().get());
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    const auto [bytes, end] = download_then_shutdown(next, *after, hello);
    EXPECT_EQ(end, 0);
    EXPECT_TRUE(bytes == hello);
  }
}

// The stream's bytes by copy (write) and through lent buffers (lend,
// write_lent), `sizes` bytes at a time in turn, every `copy_every`-th write a
// copy.
asio::awaitable<bool> stream_write_mixed(NetstackTcpStream& s, std::vector<std::uint8_t> data,
                                         std::vector<std::size_t> sizes, std::size_t copy_every) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < data.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], data.size() - at);
    if (k % copy_every == copy_every - 1) {
      auto r = co_await s.write(std::span<const std::uint8_t>(data).subspan(at, n));
      if (!r || *r == 0) co_return false;
      at += *r;
      continue;
    }
    const std::span<std::uint8_t> room = s.lend_buffer();
    if (room.size() < n) co_return false;
    std::memcpy(room.data(), data.data() + at, n);
    auto r = co_await s.write_lent(n);
    if (!r) co_return false;
    at += n;
  }
  co_return true;
}

// One lent write of `bytes`; its error's message, empty when it went.
asio::awaitable<std::string> write_one_lent(NetstackTcpStream& s, std::vector<std::uint8_t> bytes) {
  const std::span<std::uint8_t> room = s.lend_buffer();
  std::memcpy(room.data(), bytes.data(), bytes.size());
  auto r = co_await s.write_lent(bytes.size());
  co_return r ? std::string() : r.error().message();
}

// Bytes written through buffers the stream lends arrive whole and in order,
// in any size up to a whole buffer and between copied writes.
TEST_F(KernelPeerTest, LentWritesCarryADownloadWholeBetweenCopiedOnes) {
  for (const auto& [ip, port] : {std::pair<std::string, std::uint16_t>{"10.1.2.3", 50}, {"fd00:1::5", 51}}) {
    SCOPED_TRACE(ip);
    KernelSocket client = connect_tcp(ip, port);
    auto stream = accept();
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> sent(3 * 1024 * 1024 + 9);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i, 37);
    int err = -1;
    auto received = std::async(std::launch::async, [&] { return recv_all(client.fd, &err); });
    const std::vector<std::size_t> sizes = {koru_lwip::kLentChunkBytes, 1, 1000,
                                            koru_lwip::kLentChunkBytes - 1, 20000};
    EXPECT_TRUE(runner_.get(stream_write_mixed(*stream, sent, sizes, 7)).value_or(false));
    auto shut = runner_.get(stream->shutdown());
    EXPECT_TRUE(shut && *shut);
    ASSERT_EQ(received.wait_for(kLimit), std::future_status::ready);
    const auto got = received.get();
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size();
  }
}

// A lent write sends all its bytes or none: one whose wait for room in the
// stream's queue is cancelled (the core held up, eight chunks queued) sends
// nothing and leaves its buffer with the stream, and the bytes that arrive
// are those of the writes that reported success; once the client's reset
// has reached the stream a lent write fails with a broken pipe.
TEST_F(KernelPeerTest, CancelledOrFailedLentWriteSendsNothingOfItsBuffer) {
  KernelSocket client = connect_tcp("10.1.2.3", 52);
  auto stream = accept();
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> expected;
  const auto chunk = [](std::size_t k, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = pattern(i, static_cast<std::uint8_t>(k * 17));
    return bytes;
  };
  {
    // The core's strand held up: nothing leaves the stream's queue.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    } guard{release};
    std::promise<void> holding;
    asio::post(parts_->stack.executor, [&holding, released] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
    for (std::size_t k = 0; k < 8; ++k) {
      const auto bytes = chunk(k, 1000 + k);
      ASSERT_EQ(runner_.get(write_one_lent(*stream, bytes)), std::optional<std::string>(""));
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // The ninth waits for room; cancelled once it waits (on its strand).
    const std::uint8_t* ninth_room = stream->lend_buffer().data();
    ASSERT_TRUE(
        aborted_when_cancelled(runner_.io(), write_one_lent(*stream, std::vector<std::uint8_t>(5000, 'X'))))
        << "the ninth lent write, while eight chunks were queued";
    EXPECT_EQ(stream->lend_buffer().data(), ninth_room) << "the cancelled write's buffer left the stream";
  }
  // The core goes on; the next lent write, in the same buffer, and the end.
  const auto last = chunk(9, 3000);
  EXPECT_EQ(runner_.get(write_one_lent(*stream, last)), std::optional<std::string>(""));
  expected.insert(expected.end(), last.begin(), last.end());
  auto shut = runner_.get(stream->shutdown());
  ASSERT_TRUE(shut && *shut);
  int err = -1;
  const auto got = recv_all(client.fd, &err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size();

  // Reset by its client, the connection refuses lent writes (a few may still
  // be queued before the core drops it).
  KernelSocket gone = connect_tcp("10.1.2.3", 53);
  auto dropped = accept();
  ASSERT_TRUE(dropped);
  linger lg{1, 0};
  ::setsockopt(gone.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(std::exchange(gone.fd, -1));
  std::optional<koru_common::IoError> read_error;
  ASSERT_TRUE(runner_.get(stream_read_all(*dropped, &read_error)));
  ASSERT_TRUE(read_error) << "no broken pipe after the reset";
  std::string failure;
  for (int i = 0; i < 20 && failure.empty(); ++i)
    failure = runner_.get(write_one_lent(*dropped, {'x'})).value_or("");
  EXPECT_EQ(failure, "broken pipe");
}

// A stack whose packet queues hold four packets.
class ShortQueueTest : public KernelPeerTest {
 protected:
  ShortQueueTest() { packet_queue_ = 4; }
};

// A core pass that sends more than the output queue has room for waits for
// the device instead of dropping what lwIP counts as sent: the client gets
// every segment once and in order, none after a retransmission timeout.
TEST_F(ShortQueueTest, OutputQueueFullWaitsForTheDeviceAndLosesNoSegment) {
  g_watched_port = 26;
  g_watched_bytes = 0;
  g_watched_gaps = 0;
  KernelSocket client = connect_tcp("10.1.2.3", 26);
  auto stream = accept();
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> sent(1024 * 1024);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i, 3);
  const auto [got, err] = download_then_shutdown(client, *stream, sent);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size();
  EXPECT_EQ(g_watched_gaps.load(), 0u);
  EXPECT_EQ(g_watched_bytes.load(), sent.size());  // no segment sent twice
  g_watched_port = 0;
}

// A stack for a device that splits large TCP segments again (this fixture's
// device hands them to the system whole, which takes them as they are).
class LargeSegmentTest : public KernelPeerTest {
 protected:
  LargeSegmentTest() { large_segments_ = true; }
};

// Segments of many MSS carry a download whole and in order, and end with one
// FIN after the last byte: at full speed, and with a client window smaller
// than a segment, where lwIP cuts the segment at the head of its queue to
// what the window takes (a cut that left the FIN on the head too ended the
// client's stream early).
TEST_F(LargeSegmentTest, DownloadInSegmentsOfManyMssArrivesWholeThenFin) {
  struct Case {
    const char* ip;
    int receive_buffer;
  };
  for (const Case c : {Case{"10.1.2.3", 0}, Case{"10.1.2.3", 16 * 1024}, Case{"fd00:1::5", 0},
                       Case{"fd00:1::5", 16 * 1024}}) {
    SCOPED_TRACE(std::string(c.ip) + " receive buffer " + std::to_string(c.receive_buffer));
    g_largest_payload = 0;
    // Where a cut falls depends on timing: several connections each.
    for (int round = 0; round < 6; ++round) {
      KernelSocket client = connect_tcp(c.ip, 27, c.receive_buffer);
      auto stream = accept();
      ASSERT_TRUE(stream);
      std::vector<std::uint8_t> sent(2 * 1024 * 1024 + 11);
      for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = pattern(i, 13);
      const auto [got, err] = download_then_shutdown(client, *stream, sent);
      EXPECT_EQ(err, 0);
      EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size();
    }
    if (c.receive_buffer == 0) {
      EXPECT_GT(g_largest_payload.load(), std::size_t{1460});  // one packet, not IP fragments
    }
    EXPECT_LE(g_largest_payload.load(), NetStack::kLargeSegmentBytes);
  }
}

// A client may take its port again for the same destination while lwIP
// still holds the last connection on it in TIME-WAIT (the stream closed
// first): the new SYN opens a new connection at once.
TEST_F(KernelPeerTest, ClientReusingItsPortDuringTimeWaitConnectsAtOnce) {
  struct Case {
    std::string ip;
    std::uint16_t port;
    std::uint16_t client_port;
    std::size_t uploaded;  // what the first connection carried from the client
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 80, 47001, 0},
      {"10.1.2.3", 80, 47002, 1024 * 1024},
      {"fd00:1::5", 443, 47003, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " port " + std::to_string(c.client_port));
    {
      KernelSocket client = connect_tcp(c.ip, c.port, 0, c.client_port);
      auto stream = accept();
      ASSERT_TRUE(stream);
      std::optional<koru_common::IoError> read_error;
      auto read_done = runner_.spawn(stream_read_all(*stream, &read_error));
      EXPECT_TRUE(send_all(client.fd, std::vector<std::uint8_t>(c.uploaded, 'u')));
      auto shut = runner_.get(stream->shutdown());  // the stack's FIN first: lwIP ends in TIME-WAIT
      ASSERT_TRUE(shut && *shut);
      int err = -1;
      EXPECT_TRUE(recv_all(client.fd, &err).empty());
      EXPECT_EQ(err, 0);
      ::shutdown(client.fd, SHUT_WR);
      ASSERT_EQ(read_done.wait_for(kLimit), std::future_status::ready);
      EXPECT_EQ(read_done.get().size(), c.uploaded);
      // The client's side is closed once lwIP acknowledged its FIN.
      ASSERT_TRUE(reaches_tcp_close(client.fd));
    }
    KernelSocket again = connect_tcp(c.ip, c.port, 0, c.client_port);
    auto stream = accept();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->remote().port(), c.client_port);
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    EXPECT_TRUE(runner_.get(stream_write_all(*stream, hello)).value_or(false));
    auto shut = runner_.get(stream->shutdown());
    ASSERT_TRUE(shut && *shut);
    int err = -1;
    EXPECT_EQ(recv_all(again.fd, &err), hello);
    EXPECT_EQ(err, 0);
  }
}

// A burst of connections larger than the accept loop takes at once waits in
// the accept queue: none is reset, each is accepted and carries its data.
TEST_F(KernelPeerTest, BurstOfConnectionsBeforeAnyAcceptIsHeldNotReset) {
  constexpr int kBurst = 200;
  std::vector<KernelSocket> clients;
  for (int i = 0; i < kBurst; ++i)
    clients.push_back(connect_tcp("10.4.0.1", static_cast<std::uint16_t>(1000 + i)));
  std::vector<std::unique_ptr<NetstackTcpStream>> streams;
  for (int i = 0; i < kBurst; ++i) {
    auto stream = accept();
    if (!stream) break;
    const std::vector<std::uint8_t> hello = {'o', 'k'};
    EXPECT_TRUE(runner_.get(stream_write_all(*stream, hello)).value_or(false));
    auto shut = runner_.get(stream->shutdown());
    EXPECT_TRUE(shut && *shut);
    streams.push_back(std::move(stream));
  }
  EXPECT_EQ(streams.size(), std::size_t{kBurst});
  int whole = 0;
  for (auto& c : clients) {
    int err = -1;
    const auto got = recv_all(c.fd, &err);
    if (err == 0 && got == std::vector<std::uint8_t>{'o', 'k'}) ++whole;
  }
  EXPECT_EQ(whole, kBurst);
}

TEST_F(KernelPeerTest, ClientResetLetsStreamReadTheRestThenBrokenPipe) {
  KernelSocket client = connect_tcp("10.1.2.3", 25);
  auto stream = accept();
  ASSERT_TRUE(stream);
  const std::vector<std::uint8_t> rest = {'r', 'e', 's', 't'};
  EXPECT_TRUE(send_all(client.fd, rest));
  // Wait for the segment's ACK to be likely on the wire: read the first bytes.
  std::vector<std::uint8_t> buf(2);
  auto first = runner_.get(stream->read(buf));
  ASSERT_TRUE(first && *first && **first == 2);
  linger lg{1, 0};
  ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(std::exchange(client.fd, -1));  // reset

  std::optional<koru_common::IoError> read_error;
  const auto got = runner_.get(stream_read_all(*stream, &read_error));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{'s', 't'}));
  ASSERT_TRUE(read_error);
  EXPECT_EQ(read_error->kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(read_error->message(), "broken pipe");
  // Writes fail once the core has dropped the connection (a few may still be
  // queued before that).
  auto write_error = runner_.get(write_until_error(*stream));
  EXPECT_EQ(write_error, "broken pipe");
}

// Lent segments keep the window shut until they are consumed, and consuming
// opens it by exactly that much: the right edge the client is shown (its
// acknowledged bytes plus the window) moves by each consumption that lwIP
// announces at once (at least its update threshold, 35,840 bytes), a loan
// goes on where the consumed bytes ended, a read in between takes the lent
// bytes next, and the client's FIN ends the loans.
TEST_F(KernelPeerTest, LentSegmentsOpenTheWindowByExactlyWhatWasConsumed) {
  g_window_port = 82;
  KernelSocket client = connect_tcp("10.1.2.3", 82);
  auto stream = accept();
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->lender_now(), stream.get());
  // Below the window and a multiple of its scale, as are the steps below.
  constexpr std::size_t kSent = 120000;
  std::vector<std::uint8_t> up(kSent);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = pattern(i, 33);
  ASSERT_TRUE(send_all(client.fd, up));
  ASSERT_TRUE(eventually([&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(client.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked == 0;
  })) << "the stack did not acknowledge every byte";
  ASSERT_TRUE(eventually([] { return g_window.load() != 0; }));
  const std::uint32_t edge0 = right_edge();

  std::vector<std::uint8_t> got;
  const auto take = [&](const koru_common::ReadLender::Loan& loan, std::size_t n) {
    for (std::span<const std::uint8_t> slice : loan.slices) {
      const std::size_t m = std::min(n, slice.size());
      got.insert(got.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(m));
      n -= m;
    }
  };
  // The edge moved by `opened` since the start, once lwIP has said so.
  const auto edge_moves_to = [&](std::uint32_t before, std::uint32_t opened) {
    EXPECT_TRUE(eventually([&] { return right_edge() != before; })) << "no window update";
    EXPECT_EQ(right_edge() - edge0, opened);
  };

  // A loan of everything at hand, of which 40,000 bytes are consumed.
  auto loan = stream->lend(SIZE_MAX);
  ASSERT_TRUE(loan);
  ASSERT_GE(loan->bytes, 40000u);
  ASSERT_LE(loan->slices.size(), koru_common::ReadLender::kMaxSlices);
  take(*loan, 40000);
  stream->consumed(40000);
  edge_moves_to(edge0, 40000);

  // A read takes the next lent bytes (and opens the window by them).
  std::vector<std::uint8_t> buf(3000);
  auto read = runner_.get(stream->read(buf));
  ASSERT_TRUE(read && *read && **read == buf.size());
  got.insert(got.end(), buf.begin(), buf.end());

  // 37,000 more: with the read's 3,000 above the threshold.
  loan = stream->lend(37000);
  ASSERT_TRUE(loan);
  ASSERT_EQ(loan->bytes, 37000u);
  take(*loan, loan->bytes);
  stream->consumed(loan->bytes);
  edge_moves_to(edge0 + 40000, 80000);

  // The last 40,000 in one consumption.
  loan = stream->lend(SIZE_MAX);
  ASSERT_TRUE(loan);
  ASSERT_EQ(loan->bytes, kSent - 80000);
  take(*loan, loan->bytes);
  stream->consumed(loan->bytes);
  edge_moves_to(edge0 + 80000, kSent);
  EXPECT_TRUE(got == up) << "lent " << got.size() << " of " << up.size() << " bytes";

  // Nothing at hand, then the client's FIN: the end, for loans and reads.
  loan = stream->lend(SIZE_MAX);
  ASSERT_TRUE(loan);
  EXPECT_EQ(loan->bytes, 0u);
  EXPECT_FALSE(loan->end);
  ::shutdown(client.fd, SHUT_WR);
  ASSERT_TRUE(runner_.run(stream->wait_readable()));
  loan = stream->lend(SIZE_MAX);
  ASSERT_TRUE(loan);
  EXPECT_EQ(loan->bytes, 0u);
  EXPECT_TRUE(loan->end);
  read = runner_.get(stream->read(buf));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, 0u);
}

// Bytes lent when the client resets are still lent and written; after them a
// loan fails as a read does.
TEST_F(KernelPeerTest, ClientResetLetsTheLentBytesGoThenTheLoanFailsWithBrokenPipe) {
  KernelSocket client = connect_tcp("10.1.2.3", 26);
  auto stream = accept();
  ASSERT_TRUE(stream);
  const std::vector<std::uint8_t> sent = {'l', 'e', 'n', 't'};
  ASSERT_TRUE(send_all(client.fd, sent));
  ASSERT_TRUE(runner_.run(stream->wait_readable()));
  auto loan = stream->lend(SIZE_MAX);
  ASSERT_TRUE(loan);
  ASSERT_EQ(loan->bytes, sent.size());
  stream->consumed(1);
  linger lg{1, 0};
  ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(std::exchange(client.fd, -1));  // reset
  // Once the core has dropped the connection (writes fail then, and the
  // segment queue has ended before), the lent rest still comes first.
  const auto write_error = runner_.get(write_until_error(*stream));
  ASSERT_EQ(write_error, "broken pipe");
  loan = stream->lend(SIZE_MAX);
  ASSERT_TRUE(loan) << loan.error().message();
  std::vector<std::uint8_t> rest;
  for (auto slice : loan->slices) rest.insert(rest.end(), slice.begin(), slice.end());
  EXPECT_EQ(rest, (std::vector<std::uint8_t>{'e', 'n', 't'}));
  stream->consumed(loan->bytes);
  auto failed = stream->lend(SIZE_MAX);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(failed.error().message(), "broken pipe");
}

// A read or an accept whose wait is cancelled ends with operation_aborted,
// as any cancelled wait of a coroutine does (not as a broken pipe or the
// listener's end), and takes nothing: what comes later goes to the next one.
TEST_F(KernelPeerTest, CancelledReadOrAcceptEndsAbortedAndTheNextOneGetsWhatComes) {
  KernelSocket client = connect_tcp("10.1.2.3", 80);
  auto stream = accept();
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> buf(16);
  std::optional<KernelSocket> second;
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> wait;
    std::function<void()> then;  // what comes after the cancel, and is taken by the next one
  };
  const Case cases[] = {
      {"read", [&]() -> asio::awaitable<void> { (void)co_await stream->read(buf); },
       [&] {
         EXPECT_TRUE(send_all(client.fd, {'h', 'i'}));
         auto got = runner_.get(stream->read(buf));
         ASSERT_TRUE(got && *got);
         EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got)),
                   (std::vector<std::uint8_t>{'h', 'i'}));
       }},
      {"accept", [&]() -> asio::awaitable<void> { (void)co_await parts_->tcp->accept(); },
       [&] {
         second.emplace(connect_tcp("10.1.2.4", 80));
         EXPECT_TRUE(accept());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing has come for the wait when it is cancelled.
    ASSERT_TRUE(aborted_when_cancelled(runner_.io(), c.wait()));
    c.then();
  }
}

// ---- UDP

TEST_F(KernelPeerTest, UdpToAnyAddressArrivesWithItsDestinationAndRepliesComeFromIt) {
  EXPECT_EQ(parts_->udp->local_endpoint().address(), asio::ip::make_address("0.0.0.0"));
  for (const auto& [ip, port, kernel_ip] :
       {std::tuple<std::string, std::uint16_t, std::string>{"203.0.113.5", 53, "10.0.0.1"},
        {"fd00:1::35", 5353, "fd00::1"}}) {
    SCOPED_TRACE(ip);
    KernelSocket client = udp_socket(ip.find(':') == std::string::npos ? AF_INET : AF_INET6);
    const auto to = make_addr(ip, port);
    const std::string query = "query to " + ip;
    ASSERT_EQ(::sendto(client.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       addr_len(to)),
              static_cast<ssize_t>(query.size()));
    const auto mine = client.local();
    auto dgram = runner_.get(parts_->udp->receive());
    ASSERT_TRUE(dgram && *dgram);
    EXPECT_EQ((*dgram)->destination, asio::ip::udp::endpoint(asio::ip::make_address(ip), port));
    // The kernel's source: the device's address and the socket's port.
    EXPECT_EQ((*dgram)->source, asio::ip::udp::endpoint(asio::ip::make_address(kernel_ip), to_port(mine)));
    EXPECT_EQ(std::string((*dgram)->payload.begin(), (*dgram)->payload.end()), query);

    const std::string answer = "answer from " + ip;
    auto sent =
        parts_->udp->send_to(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()),
                             (*dgram)->destination, (*dgram)->source);
    ASSERT_TRUE(sent) << sent.error().message();
    char buf[2048];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        ::recvfrom(client.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), answer);
    EXPECT_EQ(to_address(from), asio::ip::make_address(ip));
    EXPECT_EQ(to_port(from), port);
  }
}

// What the client did reaches its stream ahead of the reads (PeerWatch),
// with the bytes before it still queued: its FIN (then, once the stream's
// FIN is acknowledged, the end both ways), its reset, and the stack closing
// under a connection still open.
TEST_F(KernelPeerTest, TheStreamTellsWhatItsClientDidAheadOfItsReads) {
  KernelSocket fin_client = connect_tcp("10.1.3.1", 30);
  auto fin_stream = accept();
  KernelSocket reset_client = connect_tcp("10.1.3.2", 30);
  auto reset_stream = accept();
  KernelSocket open_client = connect_tcp("10.1.3.3", 30);
  auto open_stream = accept();
  ASSERT_TRUE(fin_stream && reset_stream && open_stream);
  for (NetstackTcpStream* stream : {fin_stream.get(), reset_stream.get(), open_stream.get()}) {
    EXPECT_TRUE(koru_common::watches_peer(*stream));
    const koru_common::PeerState st = stream->peer_state();
    EXPECT_EQ(st.error, 0);
    EXPECT_FALSE(st.hung_up || st.fin);
  }
  const std::vector<std::uint8_t> unread = {'u', 'n', 'r', 'e', 'a', 'd'};

  EXPECT_TRUE(send_all(fin_client.fd, unread));
  ::shutdown(fin_client.fd, SHUT_WR);
  EXPECT_TRUE(eventually([&] { return fin_stream->peer_state().fin; }));
  EXPECT_EQ(fin_stream->peer_state().error, 0);  // a half-close, no end
  EXPECT_FALSE(fin_stream->peer_state().hung_up);
  // The stream's FIN too, acknowledged: over both ways, without an error.
  const auto shut = runner_.get(fin_stream->shutdown());
  ASSERT_TRUE(shut && *shut);
  EXPECT_TRUE(runner_.run(fin_stream->wait_peer()));
  EXPECT_TRUE(fin_stream->peer_state().hung_up);
  EXPECT_EQ(fin_stream->peer_state().error, 0);

  EXPECT_TRUE(send_all(reset_client.fd, unread));
  linger lg{1, 0};
  ::setsockopt(reset_client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(std::exchange(reset_client.fd, -1));
  EXPECT_TRUE(runner_.run(reset_stream->wait_peer()));
  EXPECT_EQ(reset_stream->peer_state().error, ECONNRESET);
  EXPECT_EQ(open_stream->peer_state().error, 0);

  ASSERT_TRUE(stop_pumps());  // the stack closes
  EXPECT_TRUE(runner_.run(open_stream->wait_peer()));
  EXPECT_EQ(open_stream->peer_state().error, ECONNABORTED);
  EXPECT_EQ(reset_stream->peer_state().error, ECONNRESET);  // the first news stays
  EXPECT_EQ(fin_stream->peer_state().error, 0);
}

// ---- lifecycle

TEST_F(KernelPeerTest, TeardownClosesConnectionsEndsStreamsAndASecondStackServesAgain) {
  KernelSocket shut_client = connect_tcp("10.1.1.1", 1000);
  auto shut_stream = accept();
  KernelSocket open_client = connect_tcp("10.1.1.2", 1000);
  auto open_stream = accept();
  ASSERT_TRUE(shut_stream && open_stream);
  auto shut = runner_.get(shut_stream->shutdown());
  ASSERT_TRUE(shut && *shut);
  int err = -1;
  EXPECT_TRUE(recv_all(shut_client.fd, &err).empty());
  EXPECT_EQ(err, 0);  // FIN

  auto udp = parts_->udp;
  ASSERT_TRUE(stop_pumps());  // every sink gone: the core tears down
  EXPECT_TRUE(parts_->stack.teardown_done.done());
  // The connection that was not shut down gets a reset.
  char c;
  EXPECT_EQ(::recv(open_client.fd, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // Every stream of the core ends.
  EXPECT_EQ(runner_.get(parts_->tcp->accept())
                .value_or(std::make_unique<NetstackTcpStream>(0, asio::ip::tcp::endpoint(),
                                                              asio::ip::tcp::endpoint(), nullptr)),
            nullptr);
  auto received = runner_.get(udp->receive());
  ASSERT_TRUE(received);
  EXPECT_FALSE(*received);
  auto out = runner_.get(parts_->stack.output.receive());
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  std::vector<std::uint8_t> buf(16);
  auto read = runner_.get(open_stream->read(buf));
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().message(), "broken pipe");
  const std::uint8_t byte = 1;
  auto sent = udp->send_to(std::span(&byte, 1), asio::ip::udp::endpoint(), asio::ip::udp::endpoint());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(sent.error().message(), "udp send failed: netstack core gone");
  shut_stream.reset();
  open_stream.reset();
  udp.reset();

  // A second stack in the same process takes lwIP over and serves again.
  parts_.reset();
  start_stack();
  KernelSocket again = connect_tcp("10.7.7.7", 7);
  auto stream = accept();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->local(), asio::ip::tcp::endpoint(asio::ip::make_address("10.7.7.7"), 7));
  const std::vector<std::uint8_t> ping = {'p'};
  EXPECT_TRUE(send_all(again.fd, ping));
  EXPECT_EQ(runner_.get([](NetstackTcpStream& s) -> asio::awaitable<std::size_t> {
    std::vector<std::uint8_t> b(4);
    auto r = co_await s.read(b);
    co_return r ? *r : 0;
  }(*stream)),
            1u);
}

// ---- without a peer

TEST(NetstackSetup, MtuBelowTheIpv6MinimumIsRefused) {
  asio::io_context io;
  auto parts = NetStack::create(io.get_executor(), 512, 64, 1279);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().kind, koru_lwip::NetstackError::Kind::MtuTooSmall);
  EXPECT_EQ(parts.error().mtu, 1279);
  EXPECT_EQ(parts.error().message(), "MTU 1279 is below the IPv6 minimum 1280");
  koru_lwip::NetstackError lwip;
  lwip.lwip_code = -8;
  EXPECT_EQ(lwip.message(), "LwIP error (-8)");
}

TEST(NetstackSetup, UdpSendQueueHoldsSixtyFourThenRefusesAndCoreGoneAfterTeardown) {
  asio::io_context io;  // not run yet: the core has not taken anything
  auto parts = NetStack::create(io.get_executor(), 512, 64, 1280);
  ASSERT_TRUE(parts) << parts.error().message();
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  const asio::ip::udp::endpoint from(asio::ip::make_address("203.0.113.5"), 53);
  const asio::ip::udp::endpoint to(asio::ip::make_address("10.0.0.1"), 40000);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(parts->udp->send_to(payload, from, to)) << i;
  auto full = parts->udp->send_to(payload, from, to);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(full.error().message(), "udp out queue full (datagram dropped)");

  // One flush sends all 64 (they leave through the output queue), then the
  // queue takes datagrams again.
  std::atomic<int> packets{0};
  auto output = parts->stack.output;
  asio::co_spawn(
      io,
      [](koru_lwip::NetstackOutput o, std::atomic<int>* n) -> asio::awaitable<void> {
        while (auto p = co_await o.receive()) ++*n;
      }(output, &packets),
      asio::detached);
  const auto run_until = [&io](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!cond() && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  };
  run_until([&] { return packets.load() == 64; });
  EXPECT_EQ(packets.load(), 64);
  EXPECT_TRUE(parts->udp->send_to(payload, from, to));

  // Dropping the only sink ends the core.
  parts->stack.sink.close();
  run_until([&] { return parts->stack.teardown_done.done(); });
  EXPECT_TRUE(parts->stack.teardown_done.done());
  auto gone = parts->udp->send_to(payload, from, to);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "udp send failed: netstack core gone");
  // The output stream ends with the core.
  run_until([&] { return io.stopped(); });
  EXPECT_TRUE(io.stopped());
}

// The one's complement sum of big-endian 16-bit words (an odd last byte
// padded with zero), folded.
std::uint32_t folded_sum(const std::uint8_t* p, std::size_t len, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < len; i += 2)
    sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < len ? p[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// A SYN from `from` to `to` (both IPv4 or both IPv6), with its checksums.
Packet syn_packet(const asio::ip::address& from, const asio::ip::address& to) {
  const bool v4 = from.is_v4();
  const std::size_t ip = v4 ? 20 : 40;
  Packet p(ip + 20, 0);
  std::uint32_t pseudo = 6 + 20;
  if (v4) {
    p[0] = 0x45;
    p[3] = 40;
    p[8] = 64;
    p[9] = 6;
    const auto a = from.to_v4().to_bytes(), b = to.to_v4().to_bytes();
    std::copy(a.begin(), a.end(), p.begin() + 12);
    std::copy(b.begin(), b.end(), p.begin() + 16);
    const std::uint32_t header = ~folded_sum(p.data(), 20) & 0xFFFF;
    p[10] = static_cast<std::uint8_t>(header >> 8);
    p[11] = static_cast<std::uint8_t>(header);
    pseudo = folded_sum(p.data() + 12, 8, pseudo);
  } else {
    p[0] = 0x60;
    p[5] = 20;
    p[6] = 6;
    p[7] = 64;
    const auto a = from.to_v6().to_bytes(), b = to.to_v6().to_bytes();
    std::copy(a.begin(), a.end(), p.begin() + 8);
    std::copy(b.begin(), b.end(), p.begin() + 24);
    pseudo = folded_sum(p.data() + 8, 32, pseudo);
  }
  std::uint8_t* tcp = p.data() + ip;
  tcp[0] = 0xC3, tcp[1] = 0x50;  // port 50000
  tcp[2] = 0x00, tcp[3] = 0x50;  // port 80
  tcp[7] = 1;                    // sequence number 1
  tcp[12] = 5 << 4;
  tcp[13] = 0x02;  // SYN
  tcp[14] = 0xFF, tcp[15] = 0xFF;
  const std::uint32_t check = ~folded_sum(tcp, 20, pseudo) & 0xFFFF;
  tcp[16] = static_cast<std::uint8_t>(check >> 8);
  tcp[17] = static_cast<std::uint8_t>(check);
  return p;
}

// A stack built for a device that finishes TCP checksums hands out its
// segments with the pseudo-header sum in the checksum field: completed over
// the TCP header and payload, as the system completes an offloaded one, the
// checksum is right.
TEST(NetstackSetup, PartialTcpChecksumsCarryThePseudoHeaderSum) {
  struct Case {
    const char* from;
    const char* to;
  };
  for (const Case c : {Case{"10.9.0.2", "203.0.113.7"}, Case{"fd00::2", "2001:db8::7"}}) {
    SCOPED_TRACE(c.from);
    asio::io_context io;
    const auto run_until = [&io](const std::function<bool()>& cond) {
      const auto deadline = std::chrono::steady_clock::now() + kLimit;
      while (!cond() && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    };
    {
      auto parts = NetStack::create(io.get_executor(), 512, 64, 1500, std::chrono::seconds(10),
                                    /*partial_tcp_checksums=*/true);
      ASSERT_TRUE(parts) << parts.error().message();
      std::vector<Packet> out;
      asio::co_spawn(
          io,
          [](koru_lwip::NetstackOutput o, std::vector<Packet>* got) -> asio::awaitable<void> {
            while (auto p = co_await o.receive()) got->push_back(std::move(*p));
          }(parts->stack.output, &out),
          asio::detached);
      const auto from = asio::ip::make_address(c.from), to = asio::ip::make_address(c.to);
      asio::co_spawn(io, parts->stack.sink.send(syn_packet(from, to)), asio::detached);
      run_until([&] { return !out.empty(); });
      ASSERT_FALSE(out.empty());
      Packet& synack = out.front();
      const std::size_t ip = from.is_v4() ? 20 : 40;
      ASSERT_GE(synack.size(), ip + 20);
      std::uint8_t* tcp = synack.data() + ip;
      EXPECT_EQ(tcp[13], 0x12);  // SYN and ACK
      const std::uint32_t pseudo = from.is_v4() ? folded_sum(synack.data() + 12, 8, 6 + synack.size() - ip)
                                                : folded_sum(synack.data() + 8, 32, 6 + synack.size() - ip);
      EXPECT_EQ(tcp[16] << 8 | tcp[17], static_cast<int>(pseudo));
      // What the system does with it: the complement of the sum from the TCP
      // header on, field included, goes into the field.
      const std::uint32_t finished = ~folded_sum(tcp, synack.size() - ip) & 0xFFFF;
      tcp[16] = static_cast<std::uint8_t>(finished >> 8);
      tcp[17] = static_cast<std::uint8_t>(finished);
      EXPECT_EQ(folded_sum(tcp, synack.size() - ip, pseudo), 0xFFFFu);
      if (from.is_v4()) {
        EXPECT_EQ(folded_sum(synack.data(), 20), 0xFFFFu);  // the IPv4 header's is whole
      }

      parts->stack.sink.close();
      run_until([&] { return parts->stack.teardown_done.done(); });
      ASSERT_TRUE(parts->stack.teardown_done.done());
    }
    run_until([&] { return io.stopped(); });
  }
}

}  // namespace
