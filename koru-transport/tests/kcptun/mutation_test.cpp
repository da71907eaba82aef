// Mutated datagrams of a real KCP sender. Through a KcpConn (cipher, FEC,
// control block) every mutated copy is refused or carries the same bytes, so
// the stream read equals the stream sent; straight into the FEC decoder and
// Kcp::input (no cipher to refuse them) they end in the input's own errors,
// never in a crash.

#include <random>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "koru_transport/kcptun/cipher.hpp"
#include "koru_transport/kcptun/conn.hpp"
#include "koru_transport/kcptun/fec.hpp"
#include "koru_transport/kcptun/kcp.hpp"

namespace {

using namespace koru_transport::kcptun;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kConv = 0x5151;

// The datagrams a sender emits for `data`: KCP segments (every one sent
// once, the window wide open), FEC shards and parity with `header` free
// bytes in front of each.
std::vector<Bytes> sender_datagrams(const Bytes& data, std::size_t ds, std::size_t ps, std::size_t header) {
  std::vector<Bytes> packets;
  Kcp k(kConv, [&](std::span<const std::uint8_t> d) {
    packets.emplace_back(d.begin(), d.end());
    return d.size();
  });
  k.set_nodelay(1, 0, 1, 10);
  k.set_wndsize(1024, 1024);
  k.set_rmt_wnd(1024);
  EXPECT_TRUE(k.set_mtu(1200));
  EXPECT_TRUE(k.send(data));
  EXPECT_TRUE(k.update(0));
  EXPECT_TRUE(k.flush());
  std::vector<Bytes> out;
  if (ds == 0) {
    for (auto& p : packets) {
      Bytes d(header, 0);
      d.insert(d.end(), p.begin(), p.end());
      out.push_back(std::move(d));
    }
    return out;
  }
  FecEncoder enc(ds, ps, header);
  const auto t0 = FecEncoder::Clock::now();
  for (auto& p : packets) {
    for (auto& d : enc.encode(p, t0)) out.push_back(std::move(d));
  }
  return out;
}

// One mutation of `d`: a flipped bit, a byte overwritten, cut short,
// lengthened, or replaced by noise.
Bytes mutate(const Bytes& d, std::mt19937& rng) {
  Bytes m = d;
  switch (rng() % 5) {
    case 0:
      m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      break;
    case 2:
      m.resize(rng() % m.size());
      break;
    case 3:
      m.resize(m.size() + 1 + rng() % 64, static_cast<std::uint8_t>(rng()));
      break;
    default:
      m.resize(rng() % 1400);
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
  }
  return m;
}

struct PipelineCase {
  const char* crypt;
  std::size_t ds, ps;
};

TEST(KcpConnMutation, MutatedCopiesAreRefusedAndTheStreamStaysWhole) {
  const PipelineCase cases[] = {{"aes", 10, 3}, {"aes-128-gcm", 10, 3}, {"salsa20", 0, 0}, {"none", 10, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crypt);
    std::mt19937 rng(31);
    Bytes data(150000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto key = session_key("mutation");
    const KcpCipher cipher = KcpCipher::from_name(c.crypt, key);
    std::vector<Bytes> wire;
    std::size_t mutated = 0;
    for (auto& d : sender_datagrams(data, c.ds, c.ps, cipher.header_size())) {
      cipher.seal(d);
      for (unsigned i = 0, n = rng() % 3; i < n; ++i, ++mutated) wire.push_back(mutate(d, rng));
      wire.push_back(std::move(d));
    }

    asio::io_context io;
    asio::ip::udp::socket peer(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
    udp.connect(peer.local_endpoint());
    const auto conn_ep = udp.local_endpoint();
    KcptunOptions o;
    o.key = "mutation";
    o.crypt = c.crypt;
    o.datashard = c.ds;
    o.parityshard = c.ps;
    o.sockbuf = 8 << 20;
    auto conn =
        dial(io.get_executor(), std::make_unique<koru_common::ConnectedUdpSocket>(std::move(udp)), kConv, o);
    ASSERT_TRUE(conn) << conn.error().message();
    Bytes got;
    std::string failure;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Nothing is sent twice: at most 32 datagrams wait in the socket at
          // any time, so that none is lost to a full receive buffer.
          for (std::size_t i = 0; i < wire.size(); ++i) {
            (void)co_await peer.async_send_to(asio::buffer(wire[i]), conn_ep,
                                              asio::experimental::as_tuple(asio::use_awaitable));
            for (int spin = 0; spin < 100000 && (*conn)->stats().datagrams_received + 32 <= i; ++spin)
              co_await asio::post(io, asio::use_awaitable);
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::array<std::uint8_t, 16384> buf{};
          while (got.size() < data.size()) {
            auto n = co_await (*conn)->read(buf);
            if (!n || *n == 0) {
              failure = n ? "early end" : n.error().message();
              co_return;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
          done = true;
        },
        asio::detached);
    // The stream can be whole before the last datagrams on the wire are
    // read (copies that carry nothing new): they are waited for as well.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!done || (*conn)->stats().datagrams_received < wire.size()) && failure.empty() &&
           std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(done) << "stream incomplete: " << got.size() << " of " << data.size();
    EXPECT_TRUE(got == data);
    // Every mutated copy was refused, bar the few a cipher without integrity
    // over its nonce lets through unchanged in substance.
    const auto stats = (*conn)->stats();
    EXPECT_GE(stats.datagrams_rejected + mutated / 10, mutated);
    EXPECT_EQ(stats.datagrams_received, wire.size());
  }
}

TEST(KcpInputMutation, MutatedSegmentsAndShardsEndInKnownErrors) {
  std::mt19937 rng(47);
  Bytes data(60000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto clean = sender_datagrams(data, 10, 3, 0);
  Kcp k(kConv, [](std::span<const std::uint8_t> d) { return d.size(); });
  k.set_wndsize(1024, 1024);
  ASSERT_TRUE(k.update(0));
  FecDecoder dec(10, 3);
  std::size_t errors = 0;
  auto feed = [&](std::span<const std::uint8_t> pkt, bool regular) {
    auto r = k.input(pkt, regular, false);
    if (r) return;
    ++errors;
    const auto kind = r.error().kind;
    EXPECT_TRUE(kind == KcpErrorKind::InvalidSegmentSize || kind == KcpErrorKind::ConvInconsistent ||
                kind == KcpErrorKind::InvalidSegmentDataSize || kind == KcpErrorKind::UnsupportedCmd)
        << r.error().debug();
    EXPECT_FALSE(r.error().message().empty());
  };
  std::vector<std::uint8_t> buf(1 << 18);
  for (int round = 0; round < 20; ++round) {
    for (const auto& d : clean) {
      const Bytes m = rng() % 2 ? mutate(d, rng) : d;
      if (m.size() < 8) continue;
      const std::uint16_t type = static_cast<std::uint16_t>(m[4] | (m[5] << 8));
      if (type != kFecData && type != kFecParity) {
        feed(m, true);
        continue;
      }
      auto out = dec.decode(m);
      if (out.immediate) feed(*out.immediate, true);
      for (auto& r : out.rebuilt) feed(r, false);
      (void)k.recv(buf);
    }
    ASSERT_TRUE(k.update(static_cast<std::uint32_t>(round * 100)));
  }
  EXPECT_GT(errors, 0u);
}

}  // namespace
