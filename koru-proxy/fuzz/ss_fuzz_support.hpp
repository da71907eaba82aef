#pragma once
// Shared by the Shadowsocks, Trojan, UDP-over-TCP and Snell targets, on top
// of koru_fuzz's cursor, stream and runner: the read sizes a selector byte
// picks, a growing server stream of those, a dialer that hands that stream
// to an outbound, the client's read buffer, the layout of the UDP frame
// targets, and the ways the Snell client reads a session.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <koru_common/stream.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_fuzz/support.hpp>
#include "shadowsocks/protocol.hpp"
#include "snell/adapter.hpp"
#include <koru_proxy/snell/stream.hpp>

namespace ss_fuzz {

using koru_fuzz::Bytes;

// Read sizes a selector byte picks: whole buffers, single bytes, and sizes
// that split the 18-byte sealed lengths and the 16-byte tags.
inline std::size_t read_size(std::uint8_t selector) {
  static constexpr std::size_t kSizes[] = {std::numeric_limits<std::size_t>::max(), 1, 2, 7, 16, 17, 18, 19,
                                           33, 100, 1000, 4096, 16383, 16384, 65536, 3};
  return kSizes[selector & 0x0F];
}

// Equal as they go on the wire (an IPv4-mapped address encodes as IPv4).
inline bool same_source(const koru_proxy::socks_addr::Target& a, const koru_proxy::socks_addr::Target& b) {
  Bytes x, y;
  koru_proxy::socks_addr::append(x, a);
  koru_proxy::socks_addr::append(y, b);
  return x == y;
}

// The server's side of a connection: `wire` in reads of read_size(selector)
// bytes, growing after koru_fuzz::kSmallReads of them.
inline std::unique_ptr<koru_fuzz::ScriptStream> script_stream(Bytes wire, std::uint8_t selector) {
  return std::make_unique<koru_fuzz::ScriptStream>(std::move(wire), read_size(selector),
                                                   koru_fuzz::ScriptStream::Growth::AfterSmallReads);
}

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
// koru_fuzz::kSmallReads reads, then at least 4096.
class ClientBuffer {
 public:
  explicit ClientBuffer(std::size_t size) : buf_(std::min<std::size_t>(size, 70000)) {}
  std::span<std::uint8_t> next() {
    if (++reads_ == koru_fuzz::kSmallReads && buf_.size() < 4096) buf_.resize(4096);
    return buf_;
  }

 private:
  Bytes buf_;
  int reads_ = 0;
};

// The input of the UDP frame targets: byte 0 picks the transport's read
// size (low nibble), the receive buffer (bits 4-6) and whether a datagram is
// sent first (bit 7), so a returned name can resolve to its target; the rest
// is the server's bytes.
struct FrameInput {
  explicit FrameInput(koru_fuzz::Input& in) : mode(in.u8()) {
    const auto rest = in.rest();
    wire.assign(rest.begin(), rest.end());
  }
  std::unique_ptr<koru_fuzz::ScriptStream> stream() const { return script_stream(wire, mode); }
  Bytes buffer() const {
    static constexpr std::size_t kBuffers[] = {0, 1, 5, 64, 512, 1500, 65535, 65536};
    return Bytes(kBuffers[(mode >> 4) & 7]);
  }
  bool ping_first() const noexcept { return mode & 0x80; }

  std::uint8_t mode;
  Bytes wire;
};

// What a frame target sends first, and where to.
inline constexpr std::uint8_t kPing[] = {'p'};
inline koru_common::SocketAddr ping_target() { return {asio::ip::make_address("127.0.0.1"), 53}; }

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

// The server's bytes of a Snell target and, while every record in them is
// one a correct client reads (`pure`), the data up to the first zero chunk.
struct SnellScript {
  Bytes wire;
  Bytes expected;
  bool zero = false;
  bool pure = true;

  // The rest of the input as it is.
  static SnellScript raw(koru_fuzz::Input& in) {
    SnellScript s;
    const auto rest = in.rest();
    s.wire.assign(rest.begin(), rest.end());
    s.pure = false;
    return s;
  }
  // The ops of a script that spoil it: 1 a sealed record of N filler bytes
  // (without a cipher, raw bytes as 2), 2 N raw bytes, 3 cut the last N bytes.
  void spoil(std::uint8_t op, koru_fuzz::Input& in, koru_proxy::shadowsocks::AeadCipher* writer) {
    if (op == 1 && writer) {
      writer->seal(Bytes(in.u8(), 0x11), wire);
    } else if (op <= 2) {
      const auto bytes = in.take(in.u8());
      wire.insert(wire.end(), bytes.begin(), bytes.end());
    } else {
      wire.resize(wire.size() - std::min<std::size_t>(wire.size(), in.u8()));
    }
    pure = false;
  }
};

// A record's data of `n` bytes: up to an input byte's count of them from the
// input, the rest `fill`.
inline Bytes snell_data(koru_fuzz::Input& in, std::size_t n, std::uint8_t fill) {
  const auto literal = in.take(std::min<std::size_t>(in.u8(), n));
  Bytes b(literal.begin(), literal.end());
  b.resize(n, fill);
  return b;
}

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

// Reads `s` the way `reader` does, with a session made as `options` say;
// `sizes` picks the transport's read size (low nibble) and the client's
// buffer (high nibble). Plain reads of a pure script give back exactly its
// data and end at its first zero chunk, else cleanly.
inline void read_script(SnellReader reader, const koru_proxy::SnellOptions& options, const SnellScript& s,
                        std::uint8_t sizes) {
  ClientBuffer reads(read_size(sizes >> 4));
  SnellRun run;
  koru_fuzz::run(read_snell(reader, options, script_stream(s.wire, sizes), reads, run));
  if (reader == SnellReader::Plain && s.pure &&
      (run.got != s.expected || (s.zero ? !run.zero_end : !run.end.empty())))
    std::abort();
}

}  // namespace ss_fuzz
