// mux.cool: the frames the client writes, the metadata it accepts from a
// server, and the session driven frame by frame against a server played by
// the test over an in-memory pipe (bad server bytes, streams ending, the
// stall behind a stream that stops reading, keep-alive and the silence
// watch on a clock the test drives, UDP flows).

#include <gtest/gtest.h>

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "mux/muxcool/frame.hpp"
#include "mux/muxcool/session.hpp"

namespace {

namespace mc = koru_proxy::mux::muxcool;
using Bytes = std::vector<std::uint8_t>;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;

Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string show(const Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}
// A Keep frame with TCP data from the server.
Bytes keep(std::uint16_t id, std::string_view data, std::uint8_t option = 1) {
  Bytes f = {0, 4, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 2, option};
  f.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// ---- frames ----

TEST(MuxCoolFrames, NewFrameTable) {
  struct Case {
    std::string name;
    std::uint16_t id;
    mc::Network network;
    std::string host;
    std::uint16_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"11-byte domain, TCP", 1, mc::Network::Tcp, "example.com", 443,
       "0014 0001 01 00 01 01bb 02 0b" + show(text("example.com"))},
      {"IPv4, UDP", 2, mc::Network::Udp, "10.0.0.1", 53, "000c 0002 01 00 02 0035 01 0a000001"},
      {"IPv6", 0x1234, mc::Network::Tcp, "2001:db8::1", 80,
       "0018 1234 01 00 01 0050 03 20010db8000000000000000000000001"},
      {"empty name", 7, mc::Network::Tcp, "", 1, "0009 0007 01 00 01 0001 02 00"},
      // Not a literal in full: a name.
      {"dotted name that is no address", 3, mc::Network::Tcp, "1.2.3.4.5", 8,
       "0012 0003 01 00 01 0008 02 09" + show(text("1.2.3.4.5"))},
      {"255-byte name", 9, mc::Network::Tcp, std::string(255, 'n'), 2,
       "0108 0009 01 00 01 0002 02 ff" + show(text(std::string(255, 'n')))},
  };
  for (const auto& c : cases) {
    auto got = mc::encode_new_frame(c.id, c.network, c.host, c.port);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(show(*got), show(hex(c.want))) << c.name;
  }
  auto too_long = mc::encode_new_frame(1, mc::Network::Tcp, std::string(256, 'x'), 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(too_long.error().message(), "mux.cool: domain '" + std::string(256, 'x') + "' exceeds 255 bytes");
}

TEST(MuxCoolFrames, KeepEndAndKeepAliveBytes) {
  EXPECT_EQ(show(mc::keep_data_frame(5, text("abc"))), "0004000502010003616263");
  EXPECT_EQ(show(mc::end_frame(0x0102)), "000401020300");
  EXPECT_EQ(show(mc::keep_alive_frame()), "000400000400");
  const SocketAddr v4{asio::ip::make_address("1.2.3.4"), 53};
  const SocketAddr mapped{asio::ip::make_address("::ffff:1.2.3.4"), 53};
  const SocketAddr v6{asio::ip::make_address("::1"), 5353};
  EXPECT_EQ(show(mc::keep_udp_frame(2, v4, text("q"))), "000c0002020102003501010203040001" "71");
  EXPECT_EQ(show(mc::keep_udp_frame(2, mapped, text("q"))), show(mc::keep_udp_frame(2, v4, text("q"))));
  EXPECT_EQ(show(mc::keep_udp_frame(2, v6, {})),
            "0018000202010214e903000000000000000000000000000000010000");
}

TEST(MuxCoolFrames, ParseMetaTable) {
  struct Case {
    std::string name;
    std::string meta;
    std::string error;  // empty: accepted
    IoErrorKind kind = IoErrorKind::InvalidData;
  };
  const std::vector<Case> cases = {
      {"three bytes", "000102", "mux.cool: meta shorter than 4 bytes"},
      {"End with data option", "00010301", "mux.cool: End frame with data option"},
      {"New without destination", "00010100", "mux.cool: New frame without destination"},
      {"New with network 3", "0001010003", "mux.cool: unknown network type 3"},
      {"UDP Keep cut before the type", "00010201020035", "mux.cool: truncated address", IoErrorKind::UnexpectedEof},
      {"New IPv4 cut", "000101000100350102", "mux.cool: truncated IPv4 address", IoErrorKind::UnexpectedEof},
      {"domain without its length", "0001010001003502", "mux.cool: truncated domain address",
       IoErrorKind::UnexpectedEof},
      {"domain shorter than its length", "000101000100350204616263", "mux.cool: truncated domain address",
       IoErrorKind::UnexpectedEof},
      {"IPv6 cut", "00010100010035030000", "mux.cool: truncated IPv6 address", IoErrorKind::UnexpectedEof},
      {"address type 4", "0001010001003504", "mux.cool: unknown address type 4"},
      {"TCP Keep ignores what follows", "0001020101ffff09", ""},
      {"End ignores what follows", "000103020201", ""},
      {"unknown status passes to the reader", "00010900", ""},
      {"empty domain", "000102010200350200", ""},
  };
  for (const auto& c : cases) {
    auto got = mc::parse_meta(hex(c.meta));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
  }
  auto udp = mc::parse_meta(hex("0007020102 1f90 03 00000000000000000000000000000001"));
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->session_id, 7);
  EXPECT_EQ(std::get<SocketAddr>(udp->target), (SocketAddr{asio::ip::make_address("::1"), 8080}));
  auto named = mc::parse_meta(hex("00070201020035 02 03 616263"));
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<mc::DomainTarget>(named->target), (mc::DomainTarget{"abc", 53}));
  auto tcp_keep = mc::parse_meta(hex("0007020101"));
  ASSERT_TRUE(tcp_keep);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(tcp_keep->target));
}

// ---- the session against a server the test plays ----

// A session over an in-memory pipe on one io_context that the test runs
// until nothing more can happen, so a wait that does not end is seen as
// pending rather than timed.
class Rig {
 public:
  explicit Rig(std::shared_ptr<koru_common::time::TimeSource> time = nullptr,
               std::shared_ptr<koru_transport::InboxShare> share = nullptr) {
    auto [near, far] = koru_common::duplex_pipe(io.get_executor(), 1 << 20);
    session = mc::Session::create(io.get_executor(), std::move(near), std::move(time), std::move(share));
    server = std::move(far);
  }
  ~Rig() {
    session.reset();
    settle();
  }
  void settle() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // Starts `op`; its result once it finished (check with ->has_value()).
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(op), [out](std::exception_ptr e, T v) {
      if (!e) *out = std::move(v);
    });
    settle();
    return out;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = start(std::move(op));
    EXPECT_TRUE(r->has_value()) << "still pending";
    return std::move(**r);
  }
  ProxyStreamPtr open(std::string host = "127.0.0.1", std::uint16_t port = 80) {
    auto s = run(session->open_stream(std::move(host), port));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  void feed(const Bytes& b) {
    auto r = run(koru_common::write_all(*server, b));
    EXPECT_TRUE(r);
  }
  IoResult<std::string> read_some(koru_common::ProxyStream& s) {
    std::array<std::uint8_t, 65536> buf{};
    auto r = run(s.read(buf));
    if (!r) return koru_common::fail(std::move(r.error()));
    return std::string(reinterpret_cast<char*>(buf.data()), *r);
  }

  asio::io_context io;
  mc::SessionPtr session;
  ProxyStreamPtr server;
};

// Reads the client's bytes with one reader coroutine that lives as long as
// the rig: what has arrived is in `got`.
class Tap {
 public:
  explicit Tap(Rig& rig) {
    asio::co_spawn(
        rig.io,
        [s = rig.server.get(), got = got_]() -> asio::awaitable<void> {
          std::array<std::uint8_t, 65536> buf{};
          for (;;) {
            auto r = co_await s->read(buf);
            if (!r || *r == 0) co_return;
            got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
          }
        },
        asio::detached);
    rig.settle();
  }
  // Everything the client wrote so far, then forgets it.
  Bytes take() { return std::exchange(*got_, Bytes()); }

 private:
  std::shared_ptr<Bytes> got_ = std::make_shared<Bytes>();
};

TEST(MuxCoolSession, StreamsOpenWriteAndEnd) {
  Rig rig;
  Tap tap(rig);
  auto a = rig.open("example.com", 443);
  auto b = rig.open("10.0.0.1", 53);
  // Nothing precedes the first frame: the carrier starts with New for id 1.
  EXPECT_EQ(show(tap.take()), show(cat({*mc::encode_new_frame(1, mc::Network::Tcp, "example.com", 443),
                                        *mc::encode_new_frame(2, mc::Network::Tcp, "10.0.0.1", 53)})));
  EXPECT_EQ(rig.session->stream_count(), 2u);

  // A 20000-byte write is taken as 8192 bytes in one Keep frame.
  const std::string big(20000, 'w');
  auto wrote = rig.run(a->write(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 8192u);
  const Bytes frame = tap.take();
  ASSERT_EQ(frame.size(), 8u + 8192u);
  EXPECT_EQ(show(Bytes(frame.begin(), frame.begin() + 8)), "0004000102012000");
  EXPECT_EQ(rig.run(a->write({})).value_or(99), 0u);

  // Server data, in pieces smaller than the frame, reaches the right stream.
  rig.feed(cat({keep(2, "to b"), keep(1, "hello a")}));
  std::array<std::uint8_t, 3> small{};
  EXPECT_EQ(rig.run(a->read(small)).value_or(0), 3u);
  EXPECT_EQ(rig.read_some(*a).value_or("?"), "lo a");
  EXPECT_EQ(rig.read_some(*b).value_or("?"), "to b");

  // Shutdown sends End once; later writes are refused; reads go on until
  // the server's End.
  EXPECT_TRUE(rig.run(b->shutdown()));
  EXPECT_TRUE(rig.run(b->shutdown()));
  EXPECT_EQ(show(tap.take()), "000400020300");
  auto refused = rig.run(b->write(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(refused.error().message(), "mux.cool: stream closed");
  rig.feed(cat({keep(2, "late answer"), hex("000400020300")}));
  EXPECT_EQ(rig.read_some(*b).value_or("?"), "late answer");
  EXPECT_EQ(rig.read_some(*b).value_or("?"), "");

  // The server's End ends reading; the stream may still write.
  rig.feed(hex("000400010300"));
  EXPECT_EQ(rig.read_some(*a).value_or("?"), "");
  EXPECT_EQ(rig.read_some(*a).value_or("?"), "");
  EXPECT_TRUE(rig.run(a->write(std::span(reinterpret_cast<const std::uint8_t*>("z"), 1))));
  EXPECT_EQ(show(tap.take()), "00040001020100017a");
  // Dropped without shutdown: End goes out from the session.
  auto c = rig.open("1.1.1.1", 1);
  (void)tap.take();
  c.reset();
  rig.settle();
  EXPECT_EQ(show(tap.take()), "000400030300");
  a.reset();
  rig.settle();
  EXPECT_EQ(show(tap.take()), "000400010300");
  EXPECT_EQ(rig.session->stream_count(), 0u);
}

TEST(MuxCoolSession, ServerFramesThatDoNotEndTheSession) {
  struct Case {
    std::string name;
    Bytes frames;                    // sent before "next" for stream 1
    std::vector<std::string> reads;  // what stream 1's reads give, an error as "!text"
  };
  const std::vector<Case> cases = {
      {"data for an id never opened", keep(9, "lost"), {"next"}},
      {"KeepAlive with the data option is 6 bytes", hex("000400000401"), {"next"}},
      {"Keep with data and the error bit", keep(1, "dropped", 0x03), {"!mux.cool: remote stream error", "next"}},
      {"Keep with the error bit only", hex("000400010202"), {"!mux.cool: remote stream error", "next"}},
      {"Keep without data", hex("000400010200"), {"next"}},
      {"empty data", keep(1, ""), {"next"}},
      // Data frames queued together come out of one read.
      {"512 metadata bytes", cat({hex("0200 0001 02 01"), Bytes(508, 0xee), hex("0004"), text("long")}),
       {"longnext"}},
      {"UDP-style Keep with a domain for a TCP stream", hex("000b0001020102003502" "02" "6162" "0003" "646e73"),
       {"dnsnext"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    Tap tap(rig);
    auto s = rig.open();
    rig.feed(cat({c.frames, keep(1, "next")}));
    for (const auto& want : c.reads) {
      auto got = rig.read_some(*s);
      if (want.starts_with('!')) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), want.substr(1)) << c.name;
        EXPECT_EQ(got.error().kind(), IoErrorKind::Other) << c.name;
      } else {
        EXPECT_EQ(got.value_or("!" + (got ? "" : got.error().message())), want) << c.name;
      }
    }
    EXPECT_FALSE(rig.session->closed()) << c.name;
  }
}

// One read takes every data frame already queued, up to its buffer; an End
// or an error queued behind data is the next read's, never lost or moved
// ahead of the bytes before it.
TEST(MuxCoolSession, OneReadGathersQueuedFrames) {
  struct Case {
    std::string name;
    Bytes frames;
    std::size_t buffer;
    std::vector<std::string> reads;  // an error as "!text"; "" is the end
  };
  const std::vector<Case> cases = {
      {"frames in one buffer", cat({keep(1, "abc"), keep(1, "defg"), keep(1, "h")}), 64, {"abcdefgh"}},
      {"a buffer smaller than the frames", cat({keep(1, "abc"), keep(1, "defg")}), 5, {"abcde", "fg"}},
      {"the end behind data", cat({keep(1, "ab"), keep(1, "cd"), hex("000400010300")}), 64, {"abcd", "", ""}},
      {"an error behind data", cat({keep(1, "ab"), hex("000400010202"), keep(1, "cd")}), 64,
       {"ab", "!mux.cool: remote stream error", "cd"}},
      {"another stream's frames between", cat({keep(1, "ab"), keep(2, "xx"), keep(1, "cd")}), 64, {"abcd"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    Tap tap(rig);
    auto s = rig.open();
    auto other = rig.open();
    rig.feed(c.frames);
    for (const auto& want : c.reads) {
      std::vector<std::uint8_t> buf(c.buffer);
      auto got = rig.run(s->read(buf));
      if (want.starts_with('!')) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), want.substr(1)) << c.name;
      } else {
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *got), want) << c.name;
      }
    }
    EXPECT_FALSE(rig.session->closed()) << c.name;
  }
}

// Ending the writing ends only the writing: an answer still on its way is
// read, and nothing counts as the server's close before the server's End. A
// server of the v2ray line closes a stream the client ended with the error
// bit: after the client's own End that reads as the end, before it as the
// error. A stream dropped after its shutdown leaves the table without a
// second End.
TEST(MuxCoolSession, AStreamShutForWritingReadsOnUntilTheServersEnd) {
  Rig rig;
  Tap tap(rig);
  auto asked = rig.open();
  auto waiting = rig.open();
  auto refused = rig.open();
  auto dropped = rig.open();
  EXPECT_TRUE(rig.run(asked->shutdown()));
  EXPECT_TRUE(rig.run(waiting->shutdown()));
  EXPECT_TRUE(rig.run(dropped->shutdown()));
  (void)tap.take();
  std::array<std::uint8_t, 64> buf{};
  auto pending = rig.start(waiting->read(buf));
  EXPECT_FALSE(pending->has_value()) << "the reading ended with the writing";
  rig.feed(cat({keep(1, "answer"), hex("000400010302"), hex("000400030302")}));
  EXPECT_EQ(rig.read_some(*asked).value_or("?"), "answer");
  EXPECT_EQ(rig.read_some(*asked).value_or("?"), "");
  auto failed = rig.read_some(*refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mux.cool: remote stream closed with error");
  EXPECT_FALSE(pending->has_value());
  rig.feed(hex("000400020302"));
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->value_or(99), 0u);
  EXPECT_EQ(rig.session->stream_count(), 1u);
  dropped.reset();
  rig.settle();
  EXPECT_EQ(rig.session->stream_count(), 0u);
  EXPECT_EQ(show(tap.take()), "");
}

TEST(MuxCoolSession, RemoteEndWithErrorForgetsTheStream) {
  Rig rig;
  Tap tap(rig);
  auto s = rig.open();
  auto other = rig.open();
  rig.feed(cat({hex("000400010302"), keep(1, "late"), keep(2, "still here")}));
  auto got = rig.read_some(*s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mux.cool: remote stream closed with error");
  // The id left the table: the later frame was ignored and reading ends.
  EXPECT_EQ(rig.read_some(*s).value_or("?"), "");
  EXPECT_EQ(rig.read_some(*other).value_or("?"), "still here");
}

TEST(MuxCoolSession, BadServerBytesEndTheSession) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string cause;
    IoErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"metadata length 513", hex("0201"), "mux.cool: meta length 513 exceeds 512", IoErrorKind::InvalidData},
      {"server-initiated stream", hex("000c 0005 01 00 01 0050 01 7f000001"), "mux.cool: server-initiated stream",
       IoErrorKind::InvalidData},
      {"unknown status", hex("0004 0001 07 00"), "mux.cool: unknown frame status 7", IoErrorKind::InvalidData},
      {"End with the data option", hex("0004 0001 03 01"), "mux.cool: End frame with data option",
       IoErrorKind::InvalidData},
      {"metadata of 2 bytes", hex("0002 0001"), "mux.cool: meta shorter than 4 bytes", IoErrorKind::InvalidData},
      {"UDP Keep with a cut IPv6 address", hex("000a 0001 02 01 02 0035 03 0000 0000"),
       "mux.cool: truncated IPv6 address", IoErrorKind::UnexpectedEof},
      {"carrier ends inside a frame", hex("0004 0001 02 01 0010 6162"), "mux.cool session closed",
       IoErrorKind::UnexpectedEof},
      {"carrier ends between frames", {}, "mux.cool session closed", IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    Rig rig;
    Tap tap(rig);
    auto s = rig.open();
    rig.feed(c.bytes);
    if (c.kind == IoErrorKind::UnexpectedEof && c.cause == "mux.cool session closed") {
      EXPECT_TRUE(rig.run(rig.server->shutdown())) << c.name;
    }
    EXPECT_TRUE(rig.session->closed()) << c.name;
    auto first = rig.read_some(*s);
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error().message(), "mux.cool session aborted: " + c.cause) << c.name;
    EXPECT_EQ(first.error().kind(), c.kind) << c.name;
    auto second = rig.read_some(*s);
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error().message(), "mux.cool session closed") << c.name;
    EXPECT_EQ(rig.read_some(*s).value_or("?"), "") << c.name;
    auto w = rig.run(s->write(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().message(), "mux.cool session closed") << c.name;
    auto again = rig.run(rig.session->open_stream("127.0.0.1", 1));
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message(), "mux.cool session closed") << c.name;
    EXPECT_FALSE(rig.session->usable()) << c.name;
  }
}

TEST(MuxCoolSession, ClosingEndsEveryStream) {
  Rig rig;
  Tap tap(rig);
  auto s = rig.open();
  rig.session->close();
  rig.settle();
  auto got = rig.read_some(*s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mux.cool session aborted: mux.cool session closed");
  EXPECT_EQ(got.error().kind(), IoErrorKind::Other);
  // The driver let the carrier go: the server sees its end.
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(rig.run(rig.server->read(buf)).value_or(99), 0u);
}

// The protocol has no per-stream window, and a stream that stops reading
// holds nobody back: the session reads on, its sibling gets its frame at
// once, and the paused stream later reads all it was sent, in order.
TEST(MuxCoolSession, AStreamThatStopsReadingHoldsNobodyBack) {
  Rig rig;
  Tap tap(rig);
  auto idle = rig.open();
  auto busy = rig.open();
  (void)tap.take();
  Bytes burst;
  for (int i = 0; i < 40; ++i) burst = cat({burst, keep(1, fmt::format("m{:02}", i))});
  rig.feed(cat({burst, keep(2, "for busy")}));
  EXPECT_EQ(rig.read_some(*busy).value_or("?"), "for busy");
  EXPECT_TRUE(rig.run(busy->write(std::span(reinterpret_cast<const std::uint8_t*>("up"), 2))));
  EXPECT_EQ(show(tap.take()), "000400020201000275" "70");
  std::string want, all;
  for (int i = 0; i < 40; ++i) want += fmt::format("m{:02}", i);
  while (all.size() < want.size()) {
    const auto got = rig.read_some(*idle);
    ASSERT_TRUE(got && !got->empty()) << all;
    all += *got;
  }
  EXPECT_EQ(all, want);
  EXPECT_FALSE(rig.session->closed());
}

// A stream that leaves more than its hold bound unread, and reads nothing
// for 500 ms, is retired alone: the server gets its End, its reader the
// bytes it held and then the retirement; the sibling and the session go on.
TEST(MuxCoolSession, AStreamPastItsHoldBoundIsRetiredAlone) {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  Rig rig(clock);
  Tap tap(rig);
  auto paused = rig.open();
  auto live = rig.open();
  (void)tap.take();
  const std::string piece(8192, 'p');
  constexpr std::size_t kFits = mc::kStreamHoldBytes / 8192;
  const Bytes frame = keep(1, piece);
  Bytes flood;
  for (std::size_t i = 0; i < kFits + 4; ++i) flood.insert(flood.end(), frame.begin(), frame.end());
  const Bytes all = cat({flood, keep(2, "still here")});
  auto fed = rig.start(koru_common::write_all(*rig.server, all));
  std::array<std::uint8_t, 64> buf{};
  auto live_read = rig.start(live->read(buf));
  EXPECT_FALSE(live_read->has_value()) << "the frame behind the one past the bound went ahead";
  clock->advance(std::chrono::milliseconds(600));
  rig.settle();
  EXPECT_TRUE(fed->has_value());
  ASSERT_TRUE(live_read->has_value() && **live_read);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), ***live_read), "still here");
  EXPECT_EQ(show(tap.take()), "000400010300");  // End for the retired stream
  std::size_t total = 0;
  for (;;) {
    auto got = rig.read_some(*paused);
    if (!got) {
      EXPECT_EQ(got.error().kind(), IoErrorKind::ConnectionAborted);
      EXPECT_EQ(got.error().message(), "mux.cool: stream retired: consumer stalled past its receive bound");
      break;
    }
    ASSERT_FALSE(got->empty());
    total += got->size();
  }
  EXPECT_EQ(total, kFits * 8192);
  EXPECT_FALSE(rig.session->closed());
  EXPECT_TRUE(rig.run(live->write(std::span(reinterpret_cast<const std::uint8_t*>("up"), 2))));
}

// Two sessions of one pool count against one receive bound: a stalled
// stream on session A holds it whole, and a download on session B, once no
// reader consumed for the stall time, evicts it from the other session and
// arrives whole. The evicted stream's reader gets the retirement, and
// session A sends its End at its next frame for it.
TEST(MuxCoolSession, SessionsOfOnePoolShareOneReceiveBound) {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  auto share = std::make_shared<koru_transport::InboxShare>(8 * 8192);
  Rig a(clock, share), b(clock, share);
  Tap tap_a(a), tap_b(b);
  auto stalled = a.open();
  auto live = b.open();
  (void)tap_a.take();
  (void)tap_b.take();
  for (int i = 0; i < 8; ++i) a.feed(keep(1, std::string(8192, 's')));
  EXPECT_EQ(share->held(), 8u * 8192);
  std::string want;
  Bytes download;
  for (int i = 0; i < 24; ++i) {
    std::string piece(8192, '\0');
    for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>('a' + (i * 5 + k) % 26);
    want += piece;
    download = cat({download, keep(1, piece)});
  }
  auto fed = b.start(koru_common::write_all(*b.server, download));
  std::array<std::uint8_t, 65536> buf{};
  auto first = b.start(live->read(buf));
  EXPECT_FALSE(first->has_value()) << "the bound is full: the download waits";
  clock->advance(std::chrono::milliseconds(600));
  b.settle();
  ASSERT_TRUE(first->has_value() && **first);
  std::string got(reinterpret_cast<const char*>(buf.data()), ***first);
  while (got.size() < want.size()) {
    const auto more = b.read_some(*live);
    ASSERT_TRUE(more && !more->empty()) << got.size();
    got += *more;
  }
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(fed->has_value());
  auto evicted = a.read_some(*stalled);
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(show(tap_a.take()), "");
  a.feed(keep(1, "late"));
  EXPECT_EQ(show(tap_a.take()), "000400010300");  // End for the evicted stream
  EXPECT_EQ(show(tap_b.take()), "");
  EXPECT_EQ(share->held(), 0u);
  EXPECT_FALSE(a.session->closed());
  EXPECT_FALSE(b.session->closed());
}

TEST(MuxCoolSession, ManyQueuedFramesAreReadInOrder) {
  Rig rig;
  Tap tap(rig);
  auto s = rig.open();
  Bytes burst;
  for (int i = 0; i < 50; ++i) burst = cat({burst, keep(1, fmt::format("<{:02}>", i))});
  rig.feed(burst);
  std::string want;
  for (int i = 0; i < 50; ++i) want += fmt::format("<{:02}>", i);
  // A read takes what is queued, whole frames and the part that fits.
  std::string all;
  while (all.size() < want.size()) {
    const auto got = rig.read_some(*s);
    ASSERT_TRUE(got && !got->empty()) << all;
    all += *got;
  }
  EXPECT_EQ(all, want);
}

// The same server frames cut at random points give every stream the same
// bytes: the reader keeps its place across reads of any size.
TEST(MuxCoolSession, FramesCutAnywhereGiveTheSameStreams) {
  std::mt19937 rng(20270102);
  Bytes wire;
  std::vector<std::string> want(3);
  for (int i = 0; i < 120; ++i) {
    const int id = static_cast<int>(rng() % 3);
    switch (rng() % 4) {
      case 0:
        wire = cat({wire, hex("000400000400")});  // KeepAlive
        break;
      case 1:
        wire = cat({wire, keep(9, "nobody's")});
        break;
      default: {
        const std::string data(1 + rng() % 900, static_cast<char>('a' + i % 26));
        wire = cat({wire, keep(static_cast<std::uint16_t>(id + 1), data)});
        want[id] += data;
      }
    }
  }
  // Each stream ends, so its reader does too.
  wire = cat({wire, hex("000400010300 000400020300 000400030300")});
  for (int round = 0; round < 6; ++round) {
    Rig rig;
    Tap tap(rig);
    std::vector<ProxyStreamPtr> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(rig.open());
    std::vector<std::string> got(3);
    // Readers keep up as the pieces come, so no queue fills.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          rig.io,
          [s = streams[i].get(), out = &got[i]]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 333> buf{};
            for (;;) {
              auto r = co_await s->read(buf);
              if (!r || *r == 0) co_return;
              out->append(reinterpret_cast<char*>(buf.data()), *r);
            }
          },
          asio::detached);
    }
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + rng() % (round < 2 ? 7 : 3000));
      rig.feed(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
    rig.settle();
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_FALSE(rig.session->closed());
    streams.clear();
    rig.settle();
  }
}

TEST(MuxCoolSession, KeepAliveEveryThirtySecondsOnTheTestClock) {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  Rig rig(clock);
  Tap tap(rig);
  clock->advance(std::chrono::milliseconds(29999));
  rig.settle();
  EXPECT_EQ(show(tap.take()), "");
  clock->advance(std::chrono::milliseconds(1));
  rig.settle();
  EXPECT_EQ(show(tap.take()), "000400000400");
  clock->advance(std::chrono::seconds(30));
  rig.settle();
  EXPECT_EQ(show(tap.take()), "000400000400");
  rig.session->close();
  rig.settle();
  clock->advance(std::chrono::seconds(60));
  rig.settle();
  EXPECT_EQ(show(tap.take()), "");
}

// The server answers no KeepAlive: a carrier gone dead without an error
// shows only as silence after a request. Fifteen seconds after the oldest
// unanswered request the session takes no new streams; sixty seconds after
// it (and after the last stream data written) the session ends, and its
// streams fail with the cause. Any byte from the server clears the watch.
TEST(MuxCoolSession, SilenceAfterARequestRetiresThenEndsTheSession) {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  Rig rig(clock);
  Tap tap(rig);
  auto s = rig.open();
  clock->advance(std::chrono::milliseconds(14999));
  rig.settle();
  EXPECT_FALSE(rig.session->unanswered());
  EXPECT_TRUE(rig.session->usable());
  clock->advance(std::chrono::milliseconds(1));
  rig.settle();
  EXPECT_TRUE(rig.session->unanswered());
  EXPECT_FALSE(rig.session->usable());
  EXPECT_FALSE(rig.session->closed());
  // Any byte from the server, even a KeepAlive, answers.
  rig.feed(hex("000400000400"));
  EXPECT_FALSE(rig.session->unanswered());
  EXPECT_TRUE(rig.session->usable());

  // A request at 15 s that is never answered: the session ends at 75 s.
  EXPECT_TRUE(rig.run(s->write(text("ping"))));
  clock->advance(std::chrono::milliseconds(59999));
  rig.settle();
  EXPECT_FALSE(rig.session->closed());
  clock->advance(std::chrono::milliseconds(1));
  rig.settle();
  EXPECT_TRUE(rig.session->closed());
  auto got = rig.read_some(*s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(got.error().message(),
            "mux.cool session aborted: mux.cool: the server sent nothing for 60 s; carrier presumed dead");
  auto again = rig.run(rig.session->open_stream("127.0.0.1", 1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mux.cool session closed");
}

// Quiet is not silence: a session that asks nothing unanswered lives on and
// takes streams, however long nothing arrives.
TEST(MuxCoolSession, QuietSessionsThatAskNothingLiveOn) {
  enum class Quiet { NoStream, AnsweredStream, UnansweredDatagrams, EndedStream };
  for (const Quiet quiet : {Quiet::NoStream, Quiet::AnsweredStream, Quiet::UnansweredDatagrams, Quiet::EndedStream}) {
    SCOPED_TRACE(static_cast<int>(quiet));
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    Rig rig(clock);
    Tap tap(rig);
    ProxyStreamPtr stream;
    koru_common::PacketConnPtr flow;
    const SocketAddr dest{asio::ip::make_address("10.0.0.1"), 53};
    switch (quiet) {
      case Quiet::NoStream:
        break;
      case Quiet::AnsweredStream:
        stream = rig.open();
        ASSERT_TRUE(rig.run(stream->write(text("GET"))));
        rig.feed(keep(1, "200 OK"));
        EXPECT_EQ(rig.read_some(*stream).value_or("?"), "200 OK");
        break;
      case Quiet::UnansweredDatagrams: {
        auto opened = rig.run(rig.session->open_packet_conn("10.0.0.1", 53, dest));
        ASSERT_TRUE(opened);
        flow = *opened;
        rig.feed(keep(1, "first answer"));
        std::array<std::uint8_t, 64> buf{};
        EXPECT_TRUE(rig.run(flow->recv_from(buf)));
        break;
      }
      case Quiet::EndedStream:
        stream = rig.open();
        rig.feed(hex("000400010300"));
        EXPECT_EQ(rig.read_some(*stream).value_or("?"), "");
        ASSERT_TRUE(rig.run(stream->shutdown()));
        break;
    }
    for (int minute = 0; minute < 10; ++minute) {
      if (flow) {
        EXPECT_TRUE(rig.run(flow->send_to(text("lost"), dest)));
      }
      clock->advance(std::chrono::minutes(1));
      rig.settle();
    }
    EXPECT_FALSE(rig.session->closed());
    EXPECT_TRUE(rig.session->usable());
    const Bytes sent = tap.take();
    EXPECT_NE(show(sent).find("000400000400"), std::string::npos) << "keep-alives went out";
  }
}

// An upload the path goes on taking is alive though the server says nothing
// until it ends: the session takes no new streams, but ends only once no
// stream data has been written for 60 s.
TEST(MuxCoolSession, AnUploadStillWrittenIsNotCutBySilence) {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  Rig rig(clock);
  Tap tap(rig);
  auto s = rig.open();
  const Bytes chunk(8192, 'u');
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rig.run(s->write(chunk)));
    clock->advance(std::chrono::seconds(20));
    rig.settle();
    ASSERT_FALSE(rig.session->closed()) << "after " << (i + 1) * 20 << " s";
  }
  EXPECT_TRUE(rig.session->unanswered());
  // The last write was at 180 s; it is 200 s now.
  clock->advance(std::chrono::milliseconds(39999));
  rig.settle();
  EXPECT_FALSE(rig.session->closed());
  clock->advance(std::chrono::milliseconds(1));
  rig.settle();
  EXPECT_TRUE(rig.session->closed());
}

TEST(MuxCoolSession, UdpFlow) {
  Rig rig;
  Tap tap(rig);
  const SocketAddr dest{asio::ip::make_address("10.0.0.1"), 53};
  auto opened = rig.run(rig.session->open_packet_conn("10.0.0.1", 53, dest));
  ASSERT_TRUE(opened);
  auto conn = *opened;
  EXPECT_EQ(show(tap.take()), "000c0001010002003501" "0a000001");

  auto sent = rig.run(conn->send_to(text("query"), dest));
  EXPECT_EQ(sent.value_or(0), 5u);
  EXPECT_EQ(show(tap.take()), "000c00010201020035010a0000010005" + show(text("query")));
  // A datagram a v2ray server would end the session on is refused before
  // anything is sent; the flow goes on.
  for (const std::size_t size : {std::size_t{2049}, std::size_t{4000}, std::size_t{8193}}) {
    auto refused = rig.run(conn->send_to(Bytes(size, 0), dest));
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().message(),
        fmt::format("Proxy error: mux.cool: UDP packet ({} bytes) exceeds peer limit (2048 bytes)", size));
    EXPECT_EQ(show(tap.take()), "");
  }
  EXPECT_TRUE(rig.run(conn->send_to(Bytes(2048, 1), dest)));
  EXPECT_EQ(tap.take().size(), 16u + 2048u);
  auto local = conn->local_addr();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "mux.cool PacketConn has no local UDP addr (UDP-over-mux)");

  // Answers: with an IPv4 source, with a name (reported as the flow's own
  // destination), with no address, too long for the buffer, then more.
  const Bytes with_ip = cat({hex("000c 0001 02 01 02 1f90 01 01020304 0002"), text("ip")});
  const Bytes with_name = cat({hex("000b 0001 02 01 02 0035 02 02 6162 0004"), text("name")});
  const Bytes bare = keep(1, "bare");
  const Bytes long_one = keep(1, std::string(300, 'L'));
  rig.feed(cat({with_ip, with_name, bare, long_one, keep(1, "after")}));
  struct Want {
    std::string data;
    SocketAddr from;
  };
  const std::vector<Want> wants = {{"ip", {asio::ip::make_address("1.2.3.4"), 8080}},
                                   {"name", dest},
                                   {"bare", dest}};
  for (const auto& w : wants) {
    std::array<std::uint8_t, 100> buf{};
    auto got = rig.run(conn->recv_from(buf));
    ASSERT_TRUE(got) << w.data << ": " << got.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), w.data);
    EXPECT_EQ(got->from, w.from) << w.data;
  }
  std::array<std::uint8_t, 100> buf{};
  auto cut = rig.run(conn->recv_from(buf));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Proxy error: mux.cool: UDP packet (300 bytes) exceeds read buffer (100 bytes)");
  auto next = rig.run(conn->recv_from(buf));
  ASSERT_TRUE(next);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), next->size), "after");

  rig.feed(hex("000400010300"));
  auto ended = rig.run(conn->recv_from(buf));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "IO error: mux.cool: UDP stream closed");
  // The flow sends End only when it goes.
  EXPECT_EQ(show(tap.take()), "");
  conn.reset();
  opened->reset();
  rig.settle();
  EXPECT_EQ(show(tap.take()), "000400010300");
}

TEST(MuxCoolSession, IdsRunOutAfter65535Streams) {
  Rig rig;
  Tap tap(rig);
  auto first = rig.open();
  auto opened = rig.run([](mc::Session& session) -> asio::awaitable<std::vector<ProxyStreamPtr>> {
    std::vector<ProxyStreamPtr> all;
    for (int i = 2; i <= 65535; ++i) {
      auto s = co_await session.open_stream("127.0.0.1", 1);
      if (!s) break;
      all.push_back(std::move(*s));
    }
    co_return all;
  }(*rig.session));
  EXPECT_EQ(opened.size(), 65534u);
  (void)tap.take();
  EXPECT_TRUE(rig.session->usable());
  EXPECT_FALSE(rig.session->ids_exhausted());  // not yet: the next open finds out
  auto none = rig.run(rig.session->open_stream("127.0.0.1", 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "mux.cool session id space exhausted");
  EXPECT_TRUE(rig.session->ids_exhausted());
  EXPECT_FALSE(rig.session->closed());
  // The first stream keeps working.
  rig.feed(keep(1, "still"));
  EXPECT_EQ(rig.read_some(*first).value_or("?"), "still");
}

}  // namespace
