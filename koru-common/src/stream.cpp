#include "koru_common/stream.hpp"
#include "koru_common/write_vectored.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/log.hpp"

namespace koru_common {

asio::awaitable<IoResult<std::size_t>> ProxyStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  for (std::span<const std::uint8_t> b : bufs) {
    if (b.empty()) continue;
    IoResult<std::size_t> n = co_await write(b);
    co_return n;
  }
  IoResult<std::size_t> n = co_await write(std::span<const std::uint8_t>());
  co_return n;
}

asio::awaitable<IoResult<void>> write_all(ProxyStream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    IoResult<std::size_t> n = co_await stream.write(data);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all_vectored(ProxyStream& stream,
                                                   std::span<std::span<const std::uint8_t>> parts) {
  std::size_t first = 0;
  if (!stream.is_write_vectored()) {
    for (; first < parts.size(); ++first) {
      IoResult<void> w = co_await write_all(stream, parts[first]);
      if (!w) co_return w;
      parts[first] = {};
    }
    co_return IoResult<void>{};
  }
  for (;;) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) co_return IoResult<void>{};
    IoResult<std::size_t> n = co_await stream.write_vectored(parts.subspan(first));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    for (std::size_t left = *n; left > 0 && first < parts.size(); ++first) {
      const std::size_t k = std::min(left, parts[first].size());
      parts[first] = parts[first].subspan(k);
      left -= k;
      if (!parts[first].empty()) break;
    }
  }
}

asio::awaitable<IoResult<void>> read_exact(ProxyStream& stream, std::span<std::uint8_t> buf,
                                           std::string_view eof_text) {
  while (!buf.empty()) {
    IoResult<std::size_t> n = co_await stream.read(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, std::string(eof_text)));
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace koru_common

// ---- Stream and packet implementations ----------------------------------

namespace koru_common {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::ip::udp::endpoint canonical_udp(const SocketAddr& a) {
  IpAddr ip = a.ip;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return {ip, a.port};
}
}  // namespace

asio::awaitable<IoResult<std::size_t>> TcpProxyStream::read(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpProxyStream::write(std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), kTuple);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpProxyStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  std::vector<asio::const_buffer> list;
  list.reserve(bufs.size());
  for (auto b : bufs) list.emplace_back(b.data(), b.size());
  auto [ec, n] = co_await socket_.async_write_some(list, kTuple);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpProxyStream::flush() { co_return IoResult<void>{}; }

void abort_socket(asio::ip::tcp::socket& socket) noexcept {
  if (!socket.is_open()) return;
  asio::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

asio::awaitable<IoResult<void>> TcpProxyStream::shutdown() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return fail(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> CountingStream::read(std::span<std::uint8_t> buf) {
  IoResult<std::size_t> n = co_await inner_->read(buf);
  if (n && counters_) counters_->download.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> CountingStream::write(std::span<const std::uint8_t> data) {
  IoResult<std::size_t> n = co_await inner_->write(data);
  if (n && counters_) counters_->upload.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> CountingStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  IoResult<std::size_t> n = co_await inner_->write_vectored(bufs);
  if (n && counters_) counters_->upload.fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

// ---- Duplex pipe ----------------------------------------------------------

namespace {

// One direction of a pipe: a byte queue between a writer and a reader.
struct PipeDirection {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  PipeDirection(const asio::any_io_executor& ex, std::size_t cap) : readable(ex, 1), writable(ex, 1), capacity(cap) {}

  std::mutex mu;
  std::deque<std::uint8_t> bytes;
  bool write_closed = false;  // the writer shut down or went away
  bool read_closed = false;   // the reader went away
  Signal readable;            // holds a token when something changed for the reader
  Signal writable;            // holds a token when something changed for the writer
  std::size_t capacity;

  static void poke(Signal& s) { s.try_send(asio::error_code{}, true); }
};

class PipeEnd final : public ProxyStream {
 public:
  PipeEnd(std::shared_ptr<PipeDirection> in, std::shared_ptr<PipeDirection> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override {
    {
      std::lock_guard lock(out_->mu);
      out_->write_closed = true;
    }
    PipeDirection::poke(out_->readable);
    {
      std::lock_guard lock(in_->mu);
      in_->read_closed = true;
    }
    PipeDirection::poke(in_->writable);
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::lock_guard lock(in_->mu);
        if (!in_->bytes.empty()) {
          const std::size_t n = std::min(buf.size(), in_->bytes.size());
          std::copy_n(in_->bytes.begin(), n, buf.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          PipeDirection::poke(in_->writable);
          co_return n;
        }
        if (in_->write_closed) co_return std::size_t{0};
      }
      (void)co_await in_->readable.async_receive(kTuple);
    }
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    for (;;) {
      {
        std::lock_guard lock(out_->mu);
        if (out_->read_closed) co_return fail(IoError(IoErrorKind::BrokenPipe, "pipe reader closed"));
        if (out_->write_closed) co_return fail(IoError(IoErrorKind::BrokenPipe, "pipe shut down"));
        const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
        if (room > 0) {
          const std::size_t n = std::min(room, data.size());
          out_->bytes.insert(out_->bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          PipeDirection::poke(out_->readable);
          co_return n;
        }
      }
      (void)co_await out_->writable.async_receive(kTuple);
    }
  }

  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    {
      std::lock_guard lock(out_->mu);
      out_->write_closed = true;
    }
    PipeDirection::poke(out_->readable);
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<PipeDirection> in_;
  std::shared_ptr<PipeDirection> out_;
};

}  // namespace

std::pair<ProxyStreamPtr, ProxyStreamPtr> duplex_pipe(asio::any_io_executor executor, std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto a_to_b = std::make_shared<PipeDirection>(executor, capacity);
  auto b_to_a = std::make_shared<PipeDirection>(executor, capacity);
  ProxyStreamPtr a = std::make_unique<PipeEnd>(b_to_a, a_to_b);
  ProxyStreamPtr b = std::make_unique<PipeEnd>(a_to_b, b_to_a);
  return {std::move(a), std::move(b)};
}

// ---- UDP ------------------------------------------------------------------

asio::awaitable<Result<Received, ProxyError>> UdpPacketConn::recv_from(std::span<std::uint8_t> buf) {
  if (peer_) {
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
    co_return Received{n, *peer_};
  }
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, kTuple);
  if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
  co_return Received{n, SocketAddr::from(from)};
}

asio::awaitable<Result<std::size_t, ProxyError>> UdpPacketConn::send_to(std::span<const std::uint8_t> data,
                                                                        SocketAddr target) {
  if (peer_) {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
    co_return n;
  }
  const asio::ip::udp::endpoint to = canonical_udp(target);
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), to, kTuple);
  if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
  co_return n;
}

IoResult<SocketAddr> UdpPacketConn::local_addr() const {
  asio::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return fail(IoError::from_error_code(ec));
  return SocketAddr::from(ep);
}

asio::awaitable<Result<Received, ProxyError>> CountingPacketConn::recv_from(std::span<std::uint8_t> buf) {
  auto r = co_await inner_->recv_from(buf);
  if (r && counters_) counters_->download.fetch_add(r->size, std::memory_order_relaxed);
  co_return r;
}

asio::awaitable<Result<std::size_t, ProxyError>> CountingPacketConn::send_to(std::span<const std::uint8_t> data,
                                                                             SocketAddr target) {
  auto r = co_await inner_->send_to(data, target);
  if (r && counters_) counters_->upload.fetch_add(*r, std::memory_order_relaxed);
  co_return r;
}

asio::awaitable<IoResult<std::size_t>> ConnectedUdpSocket::send(std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await socket_.async_send(asio::buffer(data.data(), data.size()), kTuple);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> ConnectedUdpSocket::recv(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

void ConnectedUdpSocket::configure(std::size_t buffer_size, std::uint8_t dscp) {
  asio::error_code ec;
  if (buffer_size != 0) {
    socket_.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(buffer_size)), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(buffer_size)), ec);
  }
  if (dscp != 0) {
    const int tos = static_cast<int>(dscp) << 2;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
}

IoResult<SocketAddr> ConnectedUdpSocket::local_addr() const {
  asio::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return fail(IoError::from_error_code(ec));
  return SocketAddr::from(ep);
}

struct PacketConnSocket::Shared {
  using Queue = asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::uint8_t>)>;
  Shared(PacketConnPtr c, SocketAddr r, const asio::any_io_executor& ex)
      : conn(std::move(c)), remote(r), write_queue(ex, kWriteQueue), read_queue(ex, kReadQueue) {}

  PacketConnPtr conn;
  SocketAddr remote;
  Queue write_queue;
  Queue read_queue;
  std::atomic<std::uint64_t> pending_writes{0};
  std::atomic<std::uint64_t> dropped_tx{0};
  std::atomic<std::uint64_t> dropped_rx{0};
  std::atomic<bool> closed{false};
};

namespace {

constexpr std::string_view kPacketSocketTarget = "koru_proxy::dialer::packet_conn_socket";

void count_drop(std::atomic<std::uint64_t>& counter, std::string_view reason) {
  const std::uint64_t n = counter.fetch_add(1) + 1;
  if ((n & (n - 1)) == 0) {
    log::debug(kPacketSocketTarget, fmt::format("packet conn socket: datagram dropped ({})", reason),
               {{"dropped", n}});
  }
}

asio::awaitable<void> packet_writer(std::shared_ptr<PacketConnSocket::Shared> shared) {
  for (;;) {
    auto [ec, datagram] = co_await shared->write_queue.async_receive(kTuple);
    if (ec) break;
    auto sent = co_await shared->conn->send_to(datagram, shared->remote);
    if (!sent) break;
    shared->pending_writes.fetch_sub(1);
  }
  shared->closed.store(true);
  (void)shared->conn->close();
}

asio::awaitable<void> packet_reader(std::shared_ptr<PacketConnSocket::Shared> shared) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto got = co_await shared->conn->recv_from(buf);
    if (!got) break;
    std::vector<std::uint8_t> datagram(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
    if (!shared->read_queue.try_send(asio::error_code{}, std::move(datagram))) {
      if (shared->read_queue.is_open()) count_drop(shared->dropped_rx, "read queue full");
    }
  }
  (void)shared->conn->close();
  shared->read_queue.close();
}

}  // namespace

PacketConnSocket::PacketConnSocket(PacketConnPtr conn, SocketAddr remote, const asio::any_io_executor& executor)
    : shared_(std::make_shared<Shared>(std::move(conn), remote, executor)) {
  if (auto local = shared_->conn->local_addr()) local_ = *local;
  asio::co_spawn(executor, packet_reader(shared_), asio::detached);
  asio::co_spawn(executor, packet_writer(shared_), asio::detached);
}

PacketConnSocket::~PacketConnSocket() {
  const std::uint64_t rx = shared_->dropped_rx.load(), tx = shared_->dropped_tx.load();
  if (rx != 0 || tx != 0) {
    log::debug(kPacketSocketTarget, "packet conn socket closed with dropped datagrams",
               {{"dropped_rx", rx}, {"dropped_tx", tx}});
  }
  shared_->write_queue.close();
  shared_->read_queue.close();
}

std::uint64_t PacketConnSocket::dropped_tx() const noexcept { return shared_->dropped_tx.load(); }
std::uint64_t PacketConnSocket::dropped_rx() const noexcept { return shared_->dropped_rx.load(); }

asio::awaitable<IoResult<std::size_t>> PacketConnSocket::send(std::span<const std::uint8_t> data) {
  if (shared_->closed.load() || !shared_->write_queue.is_open())
    co_return fail(IoError(IoErrorKind::BrokenPipe, "udp endpoint closed"));
  shared_->pending_writes.fetch_add(1);
  if (!shared_->write_queue.try_send(asio::error_code{}, std::vector<std::uint8_t>(data.begin(), data.end()))) {
    shared_->pending_writes.fetch_sub(1);
    if (!shared_->write_queue.is_open()) co_return fail(IoError(IoErrorKind::BrokenPipe, "udp endpoint closed"));
    count_drop(shared_->dropped_tx, "write queue full");
  }
  co_return data.size();
}

asio::awaitable<IoResult<std::size_t>> PacketConnSocket::recv(std::span<std::uint8_t> buf) {
  auto [ec, datagram] = co_await shared_->read_queue.async_receive(kTuple);
  if (ec) co_return fail(IoError(IoErrorKind::BrokenPipe, "udp endpoint closed"));
  const std::size_t n = std::min(buf.size(), datagram.size());
  std::copy_n(datagram.begin(), n, buf.begin());
  co_return n;
}

IoResult<SocketAddr> PacketConnSocket::local_addr() const {
  if (!local_) return fail(IoError(IoErrorKind::NotConnected, "udp endpoint has no local address"));
  return *local_;
}

}  // namespace koru_common
