#pragma once
// Shared by the Shadowsocks, Trojan, UDP-over-TCP and Snell targets: a
// cursor over the fuzz input, an in-memory stream that hands the server's
// bytes out in reads of a chosen size and keeps what the client writes, and
// a dialer that hands that stream to an outbound, a runner that completes
// one coroutine on a private io_context, and the ways the Snell client reads
// a session.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <koru_common/stream.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/snell/adapter.hpp>
#include <koru_proxy/snell/stream.hpp>

namespace ss_fuzz {

using Bytes = std::vector<std::uint8_t>;

// Takes bytes off the front of the input; past its end every read gives 0.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  bool empty() const noexcept { return pos >= size; }
  std::size_t left() const noexcept { return size - pos; }
  std::uint8_t u8() noexcept { return pos < size ? data[pos++] : 0; }
  std::uint16_t u16() noexcept {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint64_t u64() noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return v;
  }
  // Up to `n` bytes (fewer at the end of the input).
  std::span<const std::uint8_t> take(std::size_t n) noexcept {
    n = std::min(n, left());
    const std::span<const std::uint8_t> out(data + pos, n);
    pos += n;
    return out;
  }
  std::span<const std::uint8_t> rest() noexcept { return take(left()); }
};

// Read sizes a selector byte picks: whole buffers, single bytes, and sizes
// that split the 18-byte sealed lengths and the 16-byte tags.
inline std::size_t read_size(std::uint8_t selector) {
  static constexpr std::size_t kSizes[] = {std::numeric_limits<std::size_t>::max(), 1, 2, 7, 16, 17, 18, 19,
                                           33, 100, 1000, 4096, 16383, 16384, 65536, 3};
  return kSizes[selector & 0x0F];
}

// Reads of a few bytes cost a coroutine round each: after this many, reads
// and buffers grow to at least 4096 bytes, so a long stream stays cheap.
inline constexpr int kSmallReads = 512;

// The server's side of a connection: reads hand out `wire` in pieces of at
// most `max_read` bytes (for the first kSmallReads reads), then the end of
// stream; writes are kept.
class ScriptStream final : public koru_common::ProxyStream {
 public:
  ScriptStream(Bytes wire, std::size_t max_read) : wire_(std::move(wire)), max_read_(max_read) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (++reads_ == kSmallReads) max_read_ = std::max<std::size_t>(max_read_, 4096);
    const std::size_t n = std::min({buf.size(), wire_.size() - pos_, max_read_});
    std::copy_n(wire_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { co_return koru_common::IoResult<void>{}; }

  // Replaces what the reads hand out from here on.
  void set_wire(Bytes wire) {
    wire_ = std::move(wire);
    pos_ = 0;
  }
  const Bytes& wire() const noexcept { return wire_; }
  // How much of the wire the client has read.
  std::size_t consumed() const noexcept { return pos_; }
  const Bytes& written() const noexcept { return written_; }

 private:
  Bytes wire_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
  int reads_ = 0;
  Bytes written_;
};

// A dialer whose one connection is a given stream (then nothing).
class ScriptDialer final : public koru_common::TcpDialer {
 public:
  explicit ScriptDialer(koru_common::ProxyStreamPtr stream) : stream_(std::move(stream)) {}
  bool is_chained() const noexcept override { return false; }
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> connect_host(std::string, std::uint16_t,
                                                                                   bool) override {
    if (!stream_) co_return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::ConnectionRefused, "used"));
    co_return std::move(stream_);
  }

 private:
  koru_common::ProxyStreamPtr stream_;
};

// The client's read buffer: `size` bytes (at most 70000) for the first
// kSmallReads reads, then at least 4096.
class ClientBuffer {
 public:
  explicit ClientBuffer(std::size_t size) : buf_(std::min<std::size_t>(size, 70000)) {}
  std::span<std::uint8_t> next() {
    if (++reads_ == kSmallReads && buf_.size() < 4096) buf_.resize(4096);
    return buf_;
  }

 private:
  Bytes buf_;
  int reads_ = 0;
};

// Runs `body` (a callable returning asio::awaitable<void>) to completion.
template <class F>
void run(F&& body) {
  asio::io_context io;
  asio::co_spawn(io, std::forward<F>(body), asio::detached);
  io.run();
}

// How a Snell target reads the server's bytes: plain session reads, the
// tunnel a dial hands out (the reply byte, data, the server's zero chunk),
// read_reply then plain reads, or the outbound's UDP session (the reply, then
// one datagram a record).
enum class SnellReader { Plain, Tunnel, Reply, Udp };

struct SnellRun {
  Bytes got;            // what plain reads gave
  std::string end;      // how they ended: "" cleanly, else the error
  bool zero_end = false;  // ended by the server's zero chunk
};

// Reads everything from `transport` with a session stream made as the
// outbound `options` would make it; aborts on a read larger than its buffer.
inline asio::awaitable<void> read_snell(SnellReader reader, koru_proxy::SnellOptions options,
                                        koru_common::ProxyStreamPtr transport, ClientBuffer& reads, SnellRun& run) {
  namespace snell = koru_proxy::snell;
  using koru_proxy::SnellVersion;
  if (reader == SnellReader::Udp) {
    options.server = "127.0.0.1";
    options.port = 1;
    options.udp = true;
    koru_proxy::SnellAdapter adapter("snell", options, std::make_shared<ScriptDialer>(std::move(transport)));
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = 53;
    auto conn = co_await adapter.dial_udp(m);
    for (; conn;) {
      const auto buf = reads.next();
      auto got = co_await (*conn)->recv_from(buf);
      if (!got) co_return;
      if (got->size > buf.size()) std::abort();
    }
    co_return;
  }
  auto stream =
      options.version == SnellVersion::V6
          ? std::make_unique<snell::SnellStream>(std::move(transport), options.psk, *options.v6_mode,
                                                 snell::v6_shape::derive_profile(*options.v6_mode, options.psk))
          : std::make_unique<snell::SnellStream>(
                std::move(transport), options.psk,
                options.version == SnellVersion::V3 ? snell::Framing::V3 : snell::Framing::V4);
  if (reader == SnellReader::Tunnel) {
    auto tunnel = snell::make_tunnel(std::move(stream));
    for (;;) {
      const auto buf = reads.next();
      auto n = co_await tunnel->read(buf);
      if (!n || *n == 0) co_return;
      if (*n > buf.size()) std::abort();
    }
  }
  if (reader == SnellReader::Reply && !co_await snell::read_reply(*stream)) co_return;
  for (;;) {
    const auto buf = reads.next();
    auto n = co_await stream->read(buf);
    if (!n) {
      run.end = n.error().message();
      run.zero_end = snell::is_zero_chunk(n.error());
      co_return;
    }
    if (*n > buf.size()) std::abort();
    if (*n == 0) co_return;
    run.got.insert(run.got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace ss_fuzz
