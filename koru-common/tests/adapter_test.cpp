/*
 * Checks the value types and base-class defaults that outbound proxies build on: proxy errors and
 * their conversion to and from I/O errors, the protocol clock, the latency history, and the
 * default methods of adapters and streams. Most tests walk a table of inputs and wanted results.
 * The asynchronous ones pass an awaitable to run(), which drives it to its result on an io_context
 * of its own. RecordingStream and MinimalAdapter stand in for a connection and a proxy, so no
 * network is touched. The protocol clock offset is shared by the whole process, so its test clears
 * it before and after use.
 */
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "koru_common/adapter.hpp"
#include "koru_common/protocol_clock.hpp"

using namespace koru_common;

// Each hop wrapper puts its own prefix before the text of the error inside it, so two nested hops
// read from the outside in. The fmt formatter must give the same text as message().
TEST(ProxyError, DisplayTexts) {
  struct Case {
    ProxyError error;
    std::string want;
  };
  const Case cases[] = {
      {ProxyError::io(IoError(IoErrorKind::TimedOut, "read timed out")), "IO error: read timed out"},
      {ProxyError::config("bad cipher"), "Config error: bad cipher"},
      {ProxyError::dns("no answer"), "DNS error: no answer"},
      {ProxyError::proxy("handshake"), "Proxy error: handshake"},
      {ProxyError::not_supported("udp"), "Not supported: udp"},
      {ProxyError::auth_failed(), "proxy authentication failed"},
      {ProxyError::http_connect(407), "HTTP CONNECT failed with status 407"},
      {ProxyError::socks5_reply(5), "SOCKS5 connect failed with reply code 0x05"},
      {ProxyError::socks5_reply(0xff), "SOCKS5 connect failed with reply code 0xff"},
      {ProxyError::socks5_no_acceptable_method(), "SOCKS5: no acceptable authentication method"},
      {ProxyError::no_proxy_available(), "no proxy available"},
      {ProxyError::udp_not_supported_by_relay(), "UDP not supported by this relay chain"},
      {ProxyError::other("plain words"), "plain words"},
      {ProxyError::relay_hop(1, ProxyError::relay_hop(2, ProxyError::no_proxy_available())),
       "relay chain failed at hop 1: relay chain failed at hop 2: no proxy available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.want);
    EXPECT_EQ(fmt::format("{}", c.error), c.want);
  }
  // innermost() goes through both wrappers to the cause, while hop() and inner() look at one
  // layer: hop 1 outside, hop 2 one step in.
  const auto nested = ProxyError::relay_hop(1, ProxyError::relay_hop(2, ProxyError::no_proxy_available()));
  EXPECT_EQ(nested.innermost().kind(), ProxyErrorKind::NoProxyAvailable);
  EXPECT_EQ(nested.hop(), 1u);
  EXPECT_EQ(nested.inner()->hop(), 2u);
}

// An I/O cause with an OS code passes through as it is. The other errors tabled here are flattened
// to "context: message", and all that remains of their type is whether the kind is Unsupported or
// Other.
TEST(ProxyError, IntoIoError) {
  const IoError refused = IoError::from_os(ECONNREFUSED);
  {
    // An Io cause comes back unchanged, wrappers and context dropped.
    IoError e = ProxyError::relay_hop(0, ProxyError::io(refused)).into_io_error("ctx");
    EXPECT_EQ(e, refused);
    EXPECT_EQ(e.raw_os_error(), ECONNREFUSED);
  }
  struct Case {
    ProxyError error;
    IoErrorKind kind;
    std::string text;
  };
  // The kind is decided by the innermost cause: hop 3 around not_supported gives Unsupported, hop
  // 1 around a DNS error gives Other. An I/O error without an OS code is flattened too, so "no
  // mptcp" becomes "relay: IO error: no mptcp".
  const Case cases[] = {
      {ProxyError::udp_not_supported_by_relay(), IoErrorKind::Unsupported,
       "relay: UDP not supported by this relay chain"},
      {ProxyError::relay_hop(3, ProxyError::not_supported("x")), IoErrorKind::Unsupported,
       "relay: relay chain failed at hop 3: Not supported: x"},
      {ProxyError::io(IoError(IoErrorKind::Unsupported, "no mptcp")), IoErrorKind::Unsupported,
       "relay: IO error: no mptcp"},
      {ProxyError::auth_failed(), IoErrorKind::Other, "relay: proxy authentication failed"},
      {ProxyError::relay_hop(1, ProxyError::dns("nx")), IoErrorKind::Other,
       "relay: relay chain failed at hop 1: DNS error: nx"},
  };
  for (const auto& c : cases) {
    IoError e = c.error.into_io_error("relay");
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.message(), c.text);
    // A flattened error must not look like a raw system error, because callers tell the two apart
    // by the OS code.
    EXPECT_FALSE(e.has_os_error());
  }
}

// Errors whose type still matters stay Io and get no prefix: OS codes, out of memory, Unsupported
// and a carried ProxyError. One with only a text of the program's own turns into Proxy, so
// "deadline passed" becomes "dial: deadline passed".
TEST(ProxyError, FromIoError) {
  struct Case {
    IoError io;
    bool stays_io;
  };
  const Case cases[] = {
      {IoError::from_os(ECONNRESET), true},
      {IoError(IoErrorKind::OutOfMemory, "oom"), true},
      {IoError(IoErrorKind::Unsupported, "nope"), true},
      {ProxyError::auth_failed().carry_in_io_error(), true},
      {IoError(IoErrorKind::TimedOut, "deadline passed"), false},
      {IoError(IoErrorKind::ConnectionRefused, "refused by peer"), false},
  };
  for (const auto& c : cases) {
    ProxyError p = ProxyError::from_io_error("dial", c.io);
    if (c.stays_io) {
      // Fatal on purpose: io_error() is dereferenced on the next line.
      ASSERT_EQ(p.kind(), ProxyErrorKind::Io) << c.io.message();
      EXPECT_EQ(*p.io_error(), c.io);
    } else {
      ASSERT_EQ(p.kind(), ProxyErrorKind::Proxy);
      EXPECT_EQ(p.text(), "dial: " + c.io.message());
    }
  }
  // The carried error comes back whole; an I/O error round trip keeps the Io variant.
  const IoError carried = ProxyError::http_connect(502).carry_in_io_error();
  EXPECT_EQ(carried.message(), "HTTP CONNECT failed with status 502");
  // carried_proxy_error() returns a pointer that is null when nothing is carried, as for the plain
  // EPIPE below, so it is checked before use.
  ASSERT_NE(ProxyError::carried_proxy_error(carried), nullptr);
  EXPECT_EQ(ProxyError::carried_proxy_error(carried)->status(), 502);
  EXPECT_EQ(ProxyError::carried_proxy_error(IoError::from_os(EPIPE)), nullptr);
  // into_io_error hands back the bare EPIPE without "y", and its OS code then keeps it Io without
  // "x".
  const ProxyError back =
      ProxyError::from_io_error("x", ProxyError::io(IoError::from_os(EPIPE)).into_io_error("y"));
  EXPECT_EQ(back.kind(), ProxyErrorKind::Io);
}

// The later error wins, except when the earlier one is raw and the later is not. Raw means an OS
// code or out of memory, also when found inside a hop wrapper.
TEST(ProxyError, MergePreferringKeepsARawEarlierError) {
  const ProxyError raw = ProxyError::io(IoError::from_os(ECONNREFUSED));
  const ProxyError raw2 = ProxyError::relay_hop(0, ProxyError::io(IoError::from_os(ENETUNREACH)));
  const ProxyError oom = ProxyError::io(IoError(IoErrorKind::OutOfMemory, "oom"));
  const ProxyError cooked = ProxyError::io(IoError(IoErrorKind::TimedOut, "t"));
  const ProxyError text = ProxyError::proxy("p");
  struct Case {
    std::optional<ProxyError> earlier;
    ProxyError later;
    ProxyError want;
  };
  // For example raw then cooked keeps raw, since a timeout of the program's own says less than a
  // refusal by the system. Raw then raw2 takes raw2, and cooked then text takes text, because
  // neither of those is raw.
  const Case cases[] = {
      {std::nullopt, text, text}, {text, raw, raw}, {raw, text, raw},     {raw, cooked, raw},
      {raw, raw2, raw2},          {oom, text, oom}, {cooked, text, text}, {raw2, text, raw2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProxyError::merge_preferring(c.earlier, c.later), c.want)
        << (c.earlier ? c.earlier->message() : "none") << " / " << c.later.message();
}

// Maps free error text to a short fixed phrase, ignoring case, with "connection failed" when
// nothing matches.
TEST(ProxyError, ClassifyOutboundError) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Several rows match more than one phrase and so pin the precedence: a reset or timeout during a
  // TLS handshake is reported as the reset or timeout, not as a TLS failure. "dns" counts even
  // inside a word, as in "mydnshost".
  const Case cases[] = {
      {"CONNECTION REFUSED", "connection refused"},
      {"", "connection failed"},
      {"tls handshake: connection reset by peer", "connection reset"},
      {"TLS handshake timed out", "timed out"},
      {"dial via x exceeded the 5s deadline", "timed out"},
      {"stream aborted", "connection reset"},
      {"HTTP unexpected status 503", "unexpected HTTP status"},
      {"tls: peer closed", "TLS handshake failed"},
      {"bad certificate", "TLS handshake failed"},
      {"unexpected eof", "closed before any reply"},
      {"broken pipe", "closed before any reply"},
      {"koru-dns resolver: no address for x", "name resolution failed"},
      {"dial mydnshost.example", "name resolution failed"},
      {"Network Unreachable", "network unreachable"},
      {"something else", "connection failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_outbound_error(c.text), c.want) << c.text;
}

TEST(ProtocolClock, OffsetIsAppliedOnlyWhenSet) {
  using namespace std::chrono;
  // The offset is process-wide, so one left by another test would spoil the comparison with the
  // system clock.
  set_protocol_clock_offset(std::nullopt);
  // Reading the system clock on both sides brackets protocol_now() without assuming how long the
  // call takes.
  const auto before = system_clock::now();
  const auto now = protocol_now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  const system_clock::time_point t{seconds(1'700'000'000)};
  struct Case {
    std::optional<std::int64_t> offset;
    system_clock::time_point want;
  };
  // Offsets are in nanoseconds and are cut to 100-ns steps: 1'500'000'123 adds 1 s and 500'000'100
  // ns, dropping the last 23. In the last row 1.7e9 s minus 1.8e9 s would be negative, so the time
  // is left alone.
  const Case cases[] = {
      {std::nullopt, t},
      {0, t},
      {1'500'000'123, t + seconds(1) + nanoseconds(500'000'100)},  // 100-ns steps
      {-2'000'000'000, t - seconds(2)},
      {-(std::int64_t{1'800'000'000} * 1'000'000'000), t},  // before the epoch: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(apply_protocol_clock_offset(t, c.offset), c.want);
  // Only 10 ns remain before the largest time point, so adding 1000 ns would overflow; the time
  // comes back unchanged.
  EXPECT_EQ(apply_protocol_clock_offset(system_clock::time_point::max() - nanoseconds(10), 1000),
            system_clock::time_point::max() - nanoseconds(10));

  set_protocol_clock_offset(std::int64_t{3'600} * 1'000'000'000);
  // The offset is one hour; the spare minute absorbs the time between the two clock reads.
  EXPECT_GT(protocol_now(), system_clock::now() + minutes(59));
  // Restores the real clock for tests that run later in the same process.
  set_protocol_clock_offset(std::nullopt);
  EXPECT_EQ(protocol_clock_offset(), std::nullopt);
}

TEST(LatencyRing, BoundedHistoryAndAliveFlag) {
  LatencyRing ring(3);
  // A ring without samples counts as alive.
  EXPECT_TRUE(ring.alive());
  EXPECT_TRUE(ring.recent().empty());
  // The ring holds three samples, so the fourth push drops the oldest: 20, 30 and 40 remain,
  // oldest first.
  for (std::uint16_t d : {10, 20, 30, 40}) ring.push(d);
  auto samples = ring.recent();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].delay, 20);
  EXPECT_EQ(samples[2].delay, 40);
  EXPECT_LE(samples[0].time, samples[2].time);
  // A delay of 0 marks the target as not alive, and the next non-zero sample revives it. Only the
  // latest sample decides.
  ring.push(0);
  EXPECT_FALSE(ring.alive());
  ring.push(5);
  EXPECT_TRUE(ring.alive());
}

namespace {

// An in-memory stream that records what it is given.
class RecordingStream final : public ProxyStream {
 public:
  // A max_write smaller than the data forces short writes, and 0 makes write() accept nothing. The
  // flag behind destroyed belongs to the caller and must outlive the stream.
  explicit RecordingStream(bool* destroyed = nullptr, std::size_t max_write = 1024)
      : destroyed_(destroyed), max_write_(max_write) {}
  ~RecordingStream() override {
    if (destroyed_) *destroyed_ = true;
  }
  // Hands out what is left of input, up to the buffer size, and removes it so that the next read
  // continues from there. Once input is empty it returns 0, which read_exact takes as end of
  // stream.
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), input.size());
    std::copy_n(input.begin(), n, buf.begin());
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  // Reports a short count as success, so a caller that needs all bytes sent has to loop.
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(data.size(), max_write_);
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> written;

 private:
  bool* destroyed_;
  std::size_t max_write_;
};

// Overrides little beyond its name, type, dials and health, so that the test below reaches the
// base class defaults for the rest.
class MinimalAdapter final : public OutboundAdapter {
 public:
  std::string_view name() const noexcept override { return "hy2-node"; }
  AdapterType adapter_type() const noexcept override { return AdapterType::Hysteria2; }
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dial_tcp(const Metadata&) override {
    co_return fail(ProxyError::no_proxy_available());
  }
  asio::awaitable<Result<PacketConnPtr, ProxyError>> dial_udp(const Metadata&) override {
    co_return fail(ProxyError::no_proxy_available());
  }
  std::shared_ptr<AdapterHealth> health_state() const override { return health_; }

 private:
  std::shared_ptr<AdapterHealth> health_ = std::make_shared<AdapterHealth>();
};

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  // run_for returns as soon as no work is left; five seconds is only the upper bound.
  io.run_for(std::chrono::seconds(5));
  // get() also rethrows an exception that escaped the operation, which then fails the test.
  return fut.get();
}

}  // namespace

TEST(OutboundAdapter, DefaultsAndRefusingConnectOver) {
  MinimalAdapter a;
  const Metadata m;
  EXPECT_EQ(a.detail_text(), "");
  EXPECT_TRUE(a.support_udp());
  EXPECT_EQ(a.current_member(m), nullptr);
  EXPECT_EQ(a.inner_for(m), nullptr);
  EXPECT_EQ(a.dial_chain(), std::nullopt);
  EXPECT_FALSE(a.udp_fail_closed(true));
  EXPECT_EQ(a.tls_server_name(), std::nullopt);
  EXPECT_EQ(a.rematch_target(), std::nullopt);
  a.reset();
  EXPECT_NE(a.health_state(), nullptr);

  // Declared before the stream because the stream's destructor writes to it.
  bool destroyed = false;
  auto stream = std::make_unique<RecordingStream>(&destroyed);
  auto pending = a.connect_over(std::move(stream), m);
  EXPECT_FALSE(destroyed);  // nothing happens before the call is awaited
  auto r = run(std::move(pending));
  // The refusing default takes ownership and destroys the stream, so a refused connection is not
  // left open.
  EXPECT_TRUE(destroyed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ProxyErrorKind::NotSupported);
  EXPECT_EQ(r.error().message(), "Not supported: hy2-node: connect_over not supported");
}

TEST(ProxyStream, DefaultVectoredWriteAndFullWrites) {
  RecordingStream s(nullptr, 3);
  // The empty first slice checks that the default vectored write skips it instead of reporting 0
  // bytes.
  const std::vector<std::uint8_t> a{}, b{1, 2, 3, 4, 5}, c{6};
  const std::span<const std::uint8_t> parts[] = {a, b, c};
  auto n = run(s.write_vectored(parts));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);  // first non-empty slice only, as far as write takes it
  EXPECT_EQ(s.written, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(s.is_write_vectored());
  EXPECT_TRUE(s.buffered_bytes().empty());
  EXPECT_EQ(s.raw_tcp(), nullptr);

  // Drops the three bytes of the vectored write, so the comparison below sees write_all's output
  // alone.
  s.written.clear();
  // With at most 3 bytes a call, write_all needs two writes for b: 3 bytes, then 2.
  ASSERT_TRUE(run(write_all(s, b)).has_value());
  EXPECT_EQ(s.written, b);

  // The first read_exact takes 9 and 8. The second wants four bytes, gets the 7 and then a read of
  // 0, and must fail rather than return a partly filled buffer.
  s.input = {9, 8, 7};
  std::array<std::uint8_t, 2> two{};
  ASSERT_TRUE(run(read_exact(s, two)).has_value());
  EXPECT_EQ(two[1], 8);
  std::array<std::uint8_t, 4> four{};
  auto short_read = run(read_exact(s, four));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);

  // A stream that accepts 0 bytes makes no progress, so write_all has to give up with WriteZero
  // instead of looping for ever.
  RecordingStream full(nullptr, 0);
  auto zero = run(write_all(full, b));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), IoErrorKind::WriteZero);
}
