// AnyTLS: the frame codec and settings text, padding schemes and the padded
// write plan, the session writer and receive loop against a scripted TLS
// stream on a clock the test drives (buffering, deadlines, heartbeats, the
// SYN-ACK watchdog, bad server bytes, backpressure), and the client, pool
// and adapter against the test server over real TLS on loopback.

#include <gtest/gtest.h>

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>
#include <koru_common/thread_rng.hpp>
#include <koru_proxy/anytls.hpp>

#include "anytls/adapter.hpp"
#include "anytls/client.hpp"
#include "anytls/frame.hpp"
#include "anytls/session.hpp"
#include "support/anytls_server.hpp"
#include "support/peers.hpp"
#include "support/tls_peer.hpp"

namespace {

namespace at = koru_proxy::anytls;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
using koru_common::IoResult;
using namespace std::chrono_literals;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
Bytes frame(std::uint8_t cmd, std::uint32_t id, std::string_view payload) {
  return anytls_test::AnyTlsServer::frame(cmd, id, payload);
}

std::vector<at::Frame> decode_all(const Bytes& b) {
  at::FrameDecoder d;
  d.feed(b);
  std::vector<at::Frame> out;
  while (auto f = d.next()) out.push_back(std::move(*f));
  return out;
}

// ---- frames ----

TEST(AnyTlsFrames, DecodeTable) {
  struct Case {
    std::string name;
    Bytes in;
    std::size_t frames;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"six bytes wait", {2, 0, 0, 0, 5, 0}, 0, 6},
      {"empty payload", {9, 0, 0, 0, 0, 0, 0}, 1, 0},
      {"one and a half", [] {
         Bytes b = frame(2, 1, "ab");
         Bytes c = frame(2, 1, "cdef");
         b.insert(b.end(), c.begin(), c.begin() + 8);
         return b;
       }(),
       1, 8},
      {"length beyond the bytes", [] {
         Bytes b{5, 0, 0, 0, 1, 0xFF, 0xFF};
         b.resize(107, 0);
         return b;
       }(),
       0, 107},
  };
  for (const auto& c : cases) {
    at::FrameDecoder d;
    d.feed(c.in);
    std::size_t n = 0;
    while (d.next()) ++n;
    EXPECT_EQ(n, c.frames) << c.name;
    EXPECT_EQ(d.buffered(), c.left) << c.name;
  }
  auto push = decode_all({0x02, 0, 0, 0, 5, 0, 3, 0x41, 0x42, 0x43});
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].command, at::Command::Push);
  EXPECT_EQ(push[0].stream_id, 5u);
  EXPECT_EQ(push[0].payload, text("ABC"));
  for (std::uint8_t b : {11, 255}) {
    auto waste = decode_all(frame(b, 1, "xyz"));
    ASSERT_EQ(waste.size(), 1u);
    EXPECT_EQ(waste[0].command, at::Command::Waste);
    EXPECT_EQ(waste[0].payload, text("xyz"));
  }
  EXPECT_TRUE(at::is_control(at::Command::Syn));
  EXPECT_FALSE(at::is_control(at::Command::Push));
  EXPECT_FALSE(at::is_control(at::Command::Waste));
  EXPECT_TRUE(at::is_control(at::Command::ServerSettings));
}

TEST(AnyTlsFrames, EncodeLimitsAndHeader) {
  Bytes out;
  ASSERT_TRUE(at::encode(at::Frame{at::Command::Push, 1, Bytes(65535, 1)}, out));
  EXPECT_EQ(out.size(), 65542u);
  Bytes none;
  auto big = at::encode(at::Frame{at::Command::Push, 1, Bytes(65536, 1)}, none);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "AnyTLS frame payload exceeds u16 length");
  EXPECT_TRUE(none.empty());
  const auto h = at::header(at::Command::Push, 1, 300);
  EXPECT_EQ(Bytes(h.begin(), h.end()), (Bytes{2, 0, 0, 0, 1, 0x01, 0x2C}));
  EXPECT_EQ(at::Error::stream_not_found(7).display(), "Stream not found: 7");
  EXPECT_EQ(at::Error::protocol("control write deadline").display(), "Protocol error: control write deadline");
  EXPECT_EQ(at::Error::session_closed().display(), "Session closed");
}

// Frames cut at random points decode to the same frames.
TEST(AnyTlsFrames, RandomCutsDecodeTheSame) {
  std::mt19937 rng(7);
  Bytes wire;
  std::vector<at::Frame> want;
  for (int i = 0; i < 200; ++i) {
    std::string payload(rng() % 3000, static_cast<char>('a' + i % 26));
    const auto cmd = static_cast<std::uint8_t>(rng() % 12);
    Bytes f = frame(cmd, rng(), payload);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  want = decode_all(wire);
  ASSERT_EQ(want.size(), 200u);
  for (int round = 0; round < 20; ++round) {
    at::FrameDecoder d;
    std::vector<at::Frame> got;
    for (std::size_t pos = 0; pos < wire.size();) {
      const std::size_t k = std::min<std::size_t>(1 + rng() % 5000, wire.size() - pos);
      d.feed(std::span(wire.data() + pos, k));
      pos += k;
      while (auto f = d.next()) got.push_back(std::move(*f));
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].command, want[i].command);
      EXPECT_EQ(got[i].stream_id, want[i].stream_id);
      EXPECT_EQ(got[i].payload, want[i].payload);
    }
  }
  // The same read straight into the decoder's room, a part of it at a time.
  for (int round = 0; round < 20; ++round) {
    at::FrameDecoder d;
    std::vector<at::Frame> got;
    for (std::size_t pos = 0; pos < wire.size();) {
      const auto room = d.room(65543);
      ASSERT_GE(room.size(), 65543u);
      const std::size_t k = std::min({std::size_t{1} + rng() % 70000, wire.size() - pos, room.size()});
      std::copy_n(wire.data() + pos, k, room.data());
      d.commit(k);
      pos += k;
      while (auto f = d.next()) got.push_back(std::move(*f));
    }
    EXPECT_EQ(d.buffered(), 0u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].command, want[i].command);
      EXPECT_EQ(got[i].stream_id, want[i].stream_id);
      EXPECT_EQ(got[i].payload, want[i].payload);
    }
  }
}

// The decoder's trace shows the header, never the payload.
TEST(AnyTlsFrames, TraceShowsHeaderOnly) {
  koru_common::log::Capture capture;
  auto frames = decode_all(frame(2, 3, "SECRET"));
  ASSERT_EQ(frames.size(), 1u);
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.line().find("SECRET"), std::string::npos) << r.line();
    EXPECT_EQ(r.line().find("83, 69"), std::string::npos) << r.line();  // "SE" in decimal
  }
}

// ---- settings text and padding ----

TEST(AnyTlsSettings, ReadAndWrite) {
  auto m = at::parse_settings_text(bytes_of("a=b=c\nnoequals\n=x\na=d"));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"", "x"}, {"a", "d"}}));
  EXPECT_EQ(at::parse_settings_text(bytes_of("v=2\r\nV=3\r\n")),
            (std::map<std::string, std::string>{{"V", "3"}, {"v", "2"}}));
  EXPECT_EQ(at::parse_settings_text(bytes_of("k=a\xff")).at("k"), "a\xEF\xBF\xBD");
  EXPECT_EQ(at::format_settings_text({}), "");
  EXPECT_EQ(at::format_settings_text({{"v", "2"}}), "v=2");
  EXPECT_EQ(at::format_settings_text({{"v", "2"}, {"client", "x"}}), "v=2\nclient=x");
}

TEST(AnyTlsPadding, Schemes) {
  auto def = at::PaddingFactory::default_factory();
  EXPECT_EQ(def->stop(), 8u);
  EXPECT_EQ(def->md5().size(), 32u);
  EXPECT_EQ(def->raw().size(), 137u);
  struct Case {
    std::string scheme;
    std::string error;  // empty: accepted
  };
  std::string fifteen = "stop=2\n1=", sixteen;
  for (int i = 0; i < 15; ++i) fifteen += (i ? "," : "") + std::string("65535-65535");
  sixteen = fifteen + ",65535-65535";
  const std::vector<Case> cases = {
      {"1=1-2", "missing 'stop' in padding scheme"},
      {"stop=x", "invalid 'stop' value"},
      {"stop=3\n1=0-10", "padding size must be between 1 and 65535"},
      {"stop=3\n1=100", "invalid padding range"},
      {"stop=3\n1=1-2,,3-4", "invalid padding range"},
      {sixteen, "padding for one packet exceeds 1 MiB"},
      {fifteen, ""},
      {"stop=3\n1=20-10", ""},
      {std::string(65536, '\n'), "padding scheme exceeds 65535 bytes — it must fit one frame"},
  };
  for (const auto& c : cases) {
    auto f = at::PaddingFactory::create(bytes_of(c.scheme));
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.scheme.substr(0, 40);
    } else {
      ASSERT_FALSE(f) << c.scheme.substr(0, 40);
      EXPECT_EQ(f.error(), c.error);
    }
  }
  auto swapped = at::PaddingFactory::create(bytes_of("stop=3\n1=20-10\n01=5-5"));
  ASSERT_TRUE(swapped);
  for (int i = 0; i < 50; ++i) {
    const auto s = (*swapped)->record_sizes(1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_GE(s[0], 10);
    EXPECT_LE(s[0], 20);
  }
  // "01" is stored but never found for packet 1's neighbour numbers.
  EXPECT_TRUE((*swapped)->record_sizes(2).empty());
  const auto p2 = def->record_sizes(2);
  ASSERT_EQ(p2.size(), 9u);
  EXPECT_GE(p2[0], 400);
  EXPECT_LE(p2[0], 500);
  for (std::size_t i = 1; i < 9; i += 2) EXPECT_EQ(p2[i], at::PaddingFactory::kCheck);
  EXPECT_EQ(def->record_sizes(3).front(), 9);
  EXPECT_TRUE(def->record_sizes(8).empty());
}

// The writes one padded buffer becomes: Waste fills a record only when it
// needs at least one payload byte (s > R + 7); a check mark ends the list
// once the data is out.
TEST(AnyTlsPadding, PaddedWritePlan) {
  constexpr std::int32_t C = at::PaddingFactory::kCheck;
  struct Case {
    std::string name;
    std::size_t data;
    std::vector<std::int32_t> sizes;
    std::vector<std::size_t> writes;      // sizes of the writes
    std::vector<std::size_t> waste_len;   // Waste payload length per write (SIZE_MAX: none)
  };
  const std::size_t none = SIZE_MAX;
  const std::vector<Case> cases = {
      {"short data padded up", 50, {200}, {200}, {143}},
      {"long data cut, rest plain", 500, {200}, {200, 300}, {none, none}},
      {"check mark ends the list", 300, {450, C, 600, C, 700}, {450}, {143}},
      {"no data: one Waste record", 0, {100, C, 300}, {107}, {100}},
      {"seven short: no Waste", 193, {200}, {193}, {none}},
      {"eight short: one byte of Waste", 192, {200}, {200}, {1}},
      {"no sizes: plain", 40, {}, {40}, {none}},
      {"data spans records", 900, {400, 400, C, 400}, {400, 400, 400}, {none, none, 293}},
  };
  for (const auto& c : cases) {
    Bytes data(c.data, 0xAB);
    const auto writes = at::plan_padded_writes(data, c.sizes);
    ASSERT_EQ(writes.size(), c.writes.size()) << c.name;
    Bytes joined;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].size(), c.writes[i]) << c.name << " write " << i;
      joined.insert(joined.end(), writes[i].begin(), writes[i].end());
    }
    // The data comes out first and unchanged; what follows is one Waste frame.
    ASSERT_GE(joined.size(), c.data) << c.name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin())) << c.name;
    const std::size_t extra = joined.size() - c.data;
    const bool want_waste = std::any_of(c.waste_len.begin(), c.waste_len.end(), [&](auto w) { return w != none; });
    if (want_waste) {
      auto tail = decode_all(Bytes(joined.begin() + static_cast<std::ptrdiff_t>(c.data), joined.end()));
      ASSERT_EQ(tail.size(), 1u) << c.name;
      EXPECT_EQ(tail[0].command, at::Command::Waste);
      EXPECT_EQ(tail[0].payload, Bytes(tail[0].payload.size(), 0));
      EXPECT_EQ(extra, tail[0].payload.size() + 7) << c.name;
    } else {
      EXPECT_EQ(extra, 0u) << c.name;
    }
  }
}

TEST(AnyTlsAddress, DestinationForms) {
  struct Case {
    std::string host;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", {0x01, 1, 2, 3, 4, 0x01, 0xBB}},
      {"01.2.3.4", [] {
         Bytes b{0x03, 8};
         for (char ch : std::string("01.2.3.4")) b.push_back(static_cast<std::uint8_t>(ch));
         b.insert(b.end(), {0x01, 0xBB});
         return b;
       }()},
      {"::1", [] {
         Bytes b{0x04};
         b.resize(16, 0);
         b.push_back(1);
         b.insert(b.end(), {0x01, 0xBB});
         return b;
       }()},
      {"[::1]", [] {
         Bytes b{0x03, 5, '[', ':', ':', '1', ']'};
         b.insert(b.end(), {0x01, 0xBB});
         return b;
       }()},
  };
  for (const auto& c : cases) {
    auto got = at::encode_destination(c.host, 443);
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(*got, c.want) << c.host;
  }
  EXPECT_TRUE(at::encode_destination(std::string(255, 'a'), 1));
  auto long_name = at::encode_destination(std::string(256, 'a'), 1);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().display(), "Protocol error: Domain name too long");

  koru_common::Metadata m;
  m.destination_ip = asio::ip::make_address("1.2.3.4");
  m.destination_port = 53;
  EXPECT_EQ(at::udp_request(m), (Bytes{0x00, 0x01, 1, 2, 3, 4, 0x00, 0x35}));
  m.destination_ip = asio::ip::make_address("::ffff:1.2.3.4");
  EXPECT_EQ(at::udp_request(m), (Bytes{0x00, 0x01, 1, 2, 3, 4, 0x00, 0x35}));
  m.destination_ip.reset();
  m.host = "example.com";
  Bytes named{0x00, 0x03, 11};
  for (char ch : std::string("example.com")) named.push_back(static_cast<std::uint8_t>(ch));
  named.insert(named.end(), {0x00, 0x35});
  EXPECT_EQ(at::udp_request(m), named);

  const auto auth = at::auth_message(at::password_digest("pw"), *at::PaddingFactory::default_factory());
  ASSERT_EQ(auth.size(), 64u);
  EXPECT_EQ(auth[32], 0x00);
  EXPECT_EQ(auth[33], 0x1E);
  auto no_zero = at::PaddingFactory::create(bytes_of("stop=2\n1=10-10"));
  EXPECT_EQ(at::auth_message(at::password_digest("pw"), **no_zero).size(), 34u);
}

// ---- the session against a scripted TLS stream ----

#define CO_ASSERT_TRUE(c) if (!(c)) { ADD_FAILURE() << "expected: " #c; co_return; }
#define CO_ASSERT_FALSE(c) if ((c)) { ADD_FAILURE() << "expected false: " #c; co_return; }
#define CO_ASSERT_EQ(a, b) if (!((a) == (b))) { EXPECT_EQ(a, b); co_return; }
#define CO_ASSERT_GE(a, b) if (!((a) >= (b))) { EXPECT_GE(a, b); co_return; }
#define CO_ASSERT_GT(a, b) if (!((a) > (b))) { EXPECT_GT(a, b); co_return; }


// The TLS stream as the test scripts it: what the client wrote (one entry per
// write call), reads handed out as the test feeds them, writes that take at
// most `per_call` bytes or wait while `blocked`.
struct Wire {
  std::mutex mu;
  std::vector<Bytes> writes;
  std::deque<Bytes> reads;
  std::size_t reads_taken = 0;
  bool eof = false;
  bool blocked = false;
  std::size_t per_call = SIZE_MAX;
  bool shut = false;
  koru_common::sync::Notify read_wake, write_wake;

  void feed(Bytes b) {
    {
      std::lock_guard lock(mu);
      reads.push_back(std::move(b));
    }
    read_wake.notify();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      eof = true;
    }
    read_wake.notify();
  }
  void block(bool b) {
    {
      std::lock_guard lock(mu);
      blocked = b;
    }
    write_wake.notify();
  }
  Bytes written() {
    std::lock_guard lock(mu);
    Bytes all;
    for (auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::size_t write_count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
};

// A cancelled read or write of the scripted stream answers with an error, as
// a socket's does, rather than throwing. (The state is read in place: a
// nested awaitable started in a cancelled coroutine throws.)
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }
koru_common::IoError cancelled_error() {
  return koru_common::IoError(koru_common::IoErrorKind::Interrupted, "cancelled");
}

class ScriptedStream final : public koru_common::ProxyStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      {
        std::lock_guard lock(w_->mu);
        if (!w_->reads.empty()) {
          auto& front = w_->reads.front();
          const std::size_t n = std::min(buf.size(), front.size());
          std::copy_n(front.begin(), n, buf.begin());
          front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
          if (front.empty()) w_->reads.pop_front();
          ++w_->reads_taken;
          co_return n;
        }
        if (w_->eof) co_return std::size_t{0};
      }
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return koru_common::fail(cancelled_error());
      co_await w_->read_wake.wait();
    }
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    for (;;) {
      {
        std::lock_guard lock(w_->mu);
        if (!w_->blocked) {
          const std::size_t n = std::min(data.size(), w_->per_call);
          w_->writes.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
      }
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return koru_common::fail(cancelled_error());
      co_await w_->write_wake.wait();
    }
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override {
    std::lock_guard lock(w_->mu);
    w_->shut = true;
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<Wire> w_;
};

// Lets the tasks of the context run until nothing more is ready.
asio::awaitable<void> settle(int rounds = 200) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

struct Harness {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<koru_common::time::ManualTimeSource> clock = std::make_shared<koru_common::time::ManualTimeSource>();
  std::shared_ptr<at::PaddingSlot> padding = std::make_shared<at::PaddingSlot>();
  std::shared_ptr<at::Session> session;

  // (A pointer: GCC 12 destroys a coroutine's defaulted by-value argument twice.)
  asio::awaitable<void> start(const at::SessionConfig* given = nullptr) {
    at::SessionConfig cfg = given ? *given : at::SessionConfig{};
    cfg.time = clock;
    if (!padding->get()) padding->set(at::PaddingFactory::default_factory());
    session = std::make_shared<at::Session>(co_await asio::this_coro::executor, std::make_unique<ScriptedStream>(wire),
                                            padding, cfg);
    EXPECT_TRUE(session->start_client());
    co_await settle();
  }
  asio::awaitable<void> advance(std::chrono::seconds d) {
    for (auto i = 0s; i < d; i += 1s) {
      clock->advance(1s);
      co_await settle(50);
    }
  }
};

bool run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit = 20s) {
  return proxy_test::run_bounded(std::move(body), limit);
}

// Runs `body` with a harness whose session has started.
bool with_session(std::function<asio::awaitable<void>(Harness&)> body) {
  return run([&body]() -> asio::awaitable<void> {
    Harness h;
    co_await h.start();
    auto op = body(h);
    co_await std::move(op);
  });
}

std::vector<at::Frame> frames_after_padding(const Bytes& written) {
  auto all = decode_all(written);
  std::vector<at::Frame> out;
  for (auto& f : all)
    if (f.command != at::Command::Waste) out.push_back(std::move(f));
  return out;
}

TEST(AnyTlsSession, FirstWriteCarriesSettingsSynAndAddressPadded) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    EXPECT_EQ(h.wire->write_count(), 0u);  // Settings waits for the first flush
    auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    EXPECT_TRUE(s);
    co_await settle();
    // Packet 1 of the default scheme: one record of 100 to 400 bytes.
    CO_ASSERT_EQ(h.wire->write_count(), 1u);
    // The three frames take 95 bytes; a drawn size of 100 to 102 leaves no
    // room for a Waste frame's header, and the record goes out unpadded.
    const Bytes w = h.wire->written();
    auto frames = decode_all(w);
    CO_ASSERT_TRUE(frames.size() == 3 || frames.size() == 4);
    if (frames.size() == 3) {
      EXPECT_EQ(w.size(), 95u);
    } else {
      EXPECT_GE(w.size(), 103u);
      EXPECT_LE(w.size(), 400u);
      EXPECT_EQ(frames[3].command, at::Command::Waste);
    }
    EXPECT_EQ(frames[0].command, at::Command::Settings);
    const auto settings = at::parse_settings_text(frames[0].payload);
    EXPECT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings.at("v"), "2");
    EXPECT_EQ(settings.at("client"), "koru/0.30.0");
    EXPECT_EQ(settings.at("padding-md5"), at::PaddingFactory::default_factory()->md5());
    EXPECT_EQ(frames[1].command, at::Command::Syn);
    EXPECT_EQ(frames[1].stream_id, 1u);
    EXPECT_EQ(frames[2].command, at::Command::Push);
    EXPECT_EQ(frames[2].payload, (Bytes{0x01, 1, 2, 3, 4, 0, 80}));
    co_await h.session->close();
  }));
}

// A Fin ends the initial buffering too: Settings, Syn and Fin leave in one
// write. A padding update from the server is the scheme of the next writes.
TEST(AnyTlsSession, FinEndsBufferingAndPaddingUpdates) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s = co_await h.session->open_stream();
    CO_ASSERT_TRUE(s);
    co_await settle();
    EXPECT_EQ(h.wire->write_count(), 0u);
    (*s)->close(true);
    co_await settle();
    CO_ASSERT_EQ(h.wire->write_count(), 1u);
    auto frames = frames_after_padding(h.wire->written());
    CO_ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].command, at::Command::Settings);
    EXPECT_EQ(frames[1].command, at::Command::Syn);
    EXPECT_EQ(frames[2].command, at::Command::Fin);
    const std::string scheme = "stop=9\n2=1000-1000";
    h.wire->feed(frame(6, 0, scheme));
    co_await settle();
    EXPECT_EQ(h.padding->get()->md5(), at::md5_hex(bytes_of(scheme)));
    auto s2 = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    co_await settle();
    // Packet 2 under the new scheme: one record of exactly 1000 bytes.
    CO_ASSERT_EQ(h.wire->write_count(), 2u);
    std::lock_guard lock(h.wire->mu);
    EXPECT_EQ(h.wire->writes[1].size(), 1000u);
  }));
}

// A control frame behind a write that makes no progress fails after 5 s and
// the session closes; a write without a control frame behind it is not timed.
TEST(AnyTlsSession, ControlFrameBehindStalledWriteHitsTheDeadline) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    co_await settle();
    h.wire->block(true);
    const std::string data(1000, 'x');
    auto w = co_await (*s)->write(bytes_of(data));
    EXPECT_TRUE(w);
    co_await h.advance(20s);
    EXPECT_FALSE(h.session->closed());  // an untimed write may wait
    std::optional<at::Result<void>> heart;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> { heart = co_await h.session->send_control_frame(at::Command::HeartRequest, 0); },
        asio::detached);
    co_await h.advance(4s);
    EXPECT_FALSE(heart.has_value());
    EXPECT_FALSE(h.session->closed());
    co_await h.advance(2s);
    CO_ASSERT_TRUE(heart.has_value());
    CO_ASSERT_FALSE(*heart);
    EXPECT_EQ(heart->error().display(), "Protocol error: control write deadline");
    EXPECT_TRUE(h.session->closed());
    auto after = co_await (*s)->write(bytes_of("late"));
    EXPECT_FALSE(after);
  }));
}

TEST(AnyTlsSession, PartialWritesAndZeroWrite) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    h.wire->per_call = 3;
    co_await h.start();
    auto s = co_await h.session->open_proxy_stream("example.com", 443, text("hello"));
    co_await settle(2000);
    auto frames = frames_after_padding(h.wire->written());
    CO_ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[3].payload, text("hello"));
    h.wire->per_call = 0;
    EXPECT_TRUE(co_await (*s)->write(bytes_of("more")));
    co_await settle();
    EXPECT_TRUE(h.session->closed());  // a zero write ends the session
  }));
}

// Bad server bytes give their results and never take the process down.
TEST(AnyTlsSession, ServerFramesAndBadBytes) {
  struct Case {
    std::string name;
    std::vector<Bytes> reads;
    bool end = false;
    bool closes;
  };
  Bytes truncated = frame(2, 1, "abcdef");
  truncated.resize(9);
  const std::vector<Case> cases = {
      {"unknown command is padding", {frame(11, 1, "zz"), frame(200, 0, "")}, false, false},
      {"settings and syn are ignored", {frame(4, 0, "x=1"), frame(1, 9, "p")}, false, false},
      {"push for unknown stream", {frame(2, 77, "data")}, false, false},
      {"fin with payload", {frame(3, 1, "x")}, false, true},
      {"heart request with payload", {frame(8, 0, "x")}, false, true},
      {"alert", {frame(5, 0, "bye")}, false, true},
      {"empty alert is ignored", {frame(5, 0, "")}, false, false},
      {"truncated frame then end", {truncated}, true, true},
      {"oversized length then end", {Bytes{2, 0, 0, 0, 1, 0xFF, 0xFF, 1, 2}}, true, true},
      {"bad padding update is refused", {frame(6, 0, "nonsense")}, false, false},
      {"synack for unknown stream", {frame(7, 42, ""), frame(7, 43, "err")}, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(with_session([&](Harness& h) -> asio::awaitable<void> {
      auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
      for (const auto& r : c.reads) h.wire->feed(r);
      if (c.end) h.wire->end();
      co_await settle();
      EXPECT_EQ(h.session->closed(), c.closes) << c.name;
      co_await h.session->close();
    })) << c.name;
  }
}

TEST(AnyTlsSession, StreamOutcomes) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s1 = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    auto s2 = co_await h.session->open_proxy_stream("1.2.3.4", 81, {});
    h.wire->feed(frame(2, 1, "hello"));
    h.wire->feed(frame(7, 2, "quota"));
    h.wire->feed(frame(8, 5, ""));
    co_await settle();
    std::array<std::uint8_t, 3> small{};
    auto n = co_await (*s1)->read(small);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    n = co_await (*s1)->read(small);
    EXPECT_EQ(*n, 2u);
    auto open2 = (*s2)->open_result();
    CO_ASSERT_TRUE(open2.has_value());
    CO_ASSERT_FALSE(*open2);
    EXPECT_EQ(open2->error().display(), "Protocol error: Server error: quota");
    n = co_await (*s2)->read(small);
    EXPECT_EQ(*n, 0u);  // the refused stream reads its end
    auto frames = frames_after_padding(h.wire->written());
    CO_ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().command, at::Command::HeartResponse);
    EXPECT_EQ(frames.back().stream_id, 5u);
    // At most one Fin per stream, whatever closes it.
    (*s1)->close(true);
    (*s1)->close(true);
    h.wire->feed(frame(3, 1, ""));
    co_await settle();
    auto after = frames_after_padding(h.wire->written());
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const at::Frame& f) { return f.command == at::Command::Fin && f.stream_id == 1; }),
              1);
    EXPECT_FALSE(h.session->closed());
    co_await h.session->close();
    EXPECT_TRUE(h.wire->shut);
  }));
}

// A read cancelled while it waits answers "read cancelled"; the stream and
// the session go on, and the stream's next bytes reach the next read.
TEST(AnyTlsSession, ACancelledReadAnswersAndTheStreamGoesOn) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s1 = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    CO_ASSERT_TRUE(s1);
    std::shared_ptr<at::Stream> stream = *s1;
    std::optional<std::string> got;
    asio::cancellation_signal cancel;
    // (Named locals: GCC 12 destroys a temporary inside a co_await expression twice.)
    const auto ex = co_await asio::this_coro::executor;
    auto reading = [stream, &got]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 8> buf{};
      auto n = co_await stream->read(buf);
      got = n ? std::string("bytes") : n.error().message();
    };
    asio::co_spawn(ex, std::move(reading), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await settle();
    EXPECT_FALSE(got.has_value()) << "nothing to read yet";
    cancel.emit(asio::cancellation_type::all);
    co_await settle();
    EXPECT_EQ(got, std::optional<std::string>("read cancelled"));
    h.wire->feed(frame(2, 1, "later"));
    co_await settle();
    std::array<std::uint8_t, 8> buf{};
    auto n = co_await (*s1)->read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    EXPECT_FALSE(h.session->closed());
    co_await h.session->close();
  }));
}

// A version 1 server never answers heartbeats: no request goes out and the
// session lives on; a version 2 server that stops answering is dropped after
// more than 60 s.
TEST(AnyTlsSession, HeartbeatOnlyForVersionTwo) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    h.wire->feed(frame(2, 1, "answered"));  // a stream that heard from the server waits for nothing
    co_await settle();
    co_await h.advance(95s);
    EXPECT_FALSE(h.session->closed());
    for (const auto& f : frames_after_padding(h.wire->written())) EXPECT_NE(f.command, at::Command::HeartRequest);
    co_await h.session->close();
  }));
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    h.wire->feed(frame(10, 0, "v=2"));
    co_await settle();
    co_await h.advance(45s);
    h.wire->feed(frame(9, 0, ""));  // answered once
    co_await h.advance(50s);
    EXPECT_FALSE(h.session->closed());
    co_await h.advance(40s);
    EXPECT_TRUE(h.session->closed());
    auto frames = frames_after_padding(h.wire->written());
    EXPECT_GE(std::count_if(frames.begin(), frames.end(),
                            [](const at::Frame& f) { return f.command == at::Command::HeartRequest; }),
              2);
  }));
}

// The SYN-ACK watchdog closes the session only when nothing at all came back
// in 3 s; a server that is alive but late on one SynAck fails that open only.
TEST(AnyTlsSession, SynAckWatchdog) {
  for (const bool server_talks : {false, true}) {
    ASSERT_TRUE(with_session([&](Harness& h) -> asio::awaitable<void> {
      auto s1 = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
      h.wire->feed(frame(10, 0, "v=2"));
      h.wire->feed(frame(7, 1, ""));
      co_await settle();
      co_await h.advance(1s);
      auto s2 = co_await h.session->open_proxy_stream("1.2.3.4", 81, {});
      co_await h.advance(1s);
      if (server_talks) h.wire->feed(frame(2, 1, "still here"));
      co_await settle();
      co_await h.advance(3s);
      EXPECT_EQ(h.session->closed(), !server_talks);
      if (server_talks) {
        auto r2 = (*s2)->open_result();
        CO_ASSERT_TRUE(r2.has_value());
        EXPECT_FALSE(*r2);
        std::array<std::uint8_t, 32> buf{};
        auto n = co_await (*s1)->read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, 10u);  // the sibling goes on
        EXPECT_TRUE(co_await (*s1)->write(bytes_of("ok")));
      }
      co_await h.session->close();
    }));
  }
}

std::size_t count_frames(const Bytes& written, at::Command c, std::optional<std::uint32_t> id = std::nullopt) {
  std::size_t n = 0;
  for (const auto& f : frames_after_padding(written))
    if (f.command == c && (!id || f.stream_id == *id)) ++n;
  return n;
}

// A version 1 server (no ServerSettings, or "v=1") answers neither Syns nor
// heartbeats: the session and its streams, once they heard from it, outlive
// 90 s of quiet without a heartbeat or a SYN-ACK watchdog. Once the server
// announces version 2 the heartbeat starts, measuring from that moment, and
// a silent server is dropped.
TEST(AnyTlsSession, VersionOneServerOutlivesTheHeartbeat) {
  for (const std::string settings : {"", "v=1"}) {
    ASSERT_TRUE(with_session([&](Harness& h) -> asio::awaitable<void> {
      auto s1 = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
      CO_ASSERT_TRUE(s1);
      if (!settings.empty()) h.wire->feed(frame(10, 0, settings));
      co_await settle();
      auto s2 = co_await h.session->open_proxy_stream("1.2.3.4", 81, {});  // id 2: no watchdog for version 1
      CO_ASSERT_TRUE(s2);
      h.wire->feed(frame(2, 1, "one"));
      h.wire->feed(frame(2, 2, "two"));
      co_await settle();
      co_await h.advance(91s);
      EXPECT_FALSE(h.session->closed()) << settings;
      EXPECT_EQ(count_frames(h.wire->written(), at::Command::HeartRequest), 0u) << settings;
      EXPECT_FALSE((*s2)->open_result().has_value()) << settings;
      std::array<std::uint8_t, 16> buf{};
      for (auto* s : {&*s1, &*s2}) {
        auto n = co_await (*s)->read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, 3u) << settings;
        EXPECT_TRUE(co_await (*s)->write(bytes_of("back"))) << settings;
      }
      co_await settle();
      EXPECT_EQ(count_frames(h.wire->written(), at::Command::Push, 2), 2u) << settings;  // address and "back"
      // Version 2 from t=91: the ticks at 120 and 150 s send requests; the one
      // at 180 s finds no answer for more than 60 s.
      h.wire->feed(frame(10, 0, "v=2"));
      co_await settle();
      co_await h.advance(59s);
      EXPECT_FALSE(h.session->closed()) << settings;
      EXPECT_GE(count_frames(h.wire->written(), at::Command::HeartRequest), 1u) << settings;
      co_await h.advance(31s);
      EXPECT_TRUE(h.session->closed()) << settings;
    }));
  }
}

// A SynAck that comes after the 3 s watchdog, from a server that sent other
// data meanwhile, fails only the stream that waited for it: it reads its end
// and takes no writes, its Fin goes out once, the late SynAck changes
// nothing, and its siblings and new streams go on.
TEST(AnyTlsSession, LateSynAckFailsOnlyItsStream) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s1 = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    h.wire->feed(frame(10, 0, "v=2"));
    h.wire->feed(frame(7, 1, ""));
    co_await settle();
    auto s2 = co_await h.session->open_proxy_stream("1.2.3.4", 81, {});
    h.wire->feed(frame(7, 2, ""));
    co_await settle();
    CO_ASSERT_TRUE(s1 && s2);
    co_await h.advance(1s);
    auto s3 = co_await h.session->open_proxy_stream("1.2.3.4", 82, {});
    CO_ASSERT_TRUE(s3);
    co_await h.advance(1s);
    h.wire->feed(frame(2, 1, "alive"));
    co_await settle();
    co_await h.advance(2s);  // 3 s after the third open
    EXPECT_FALSE(h.session->closed());
    auto r3 = (*s3)->open_result();
    CO_ASSERT_TRUE(r3.has_value());
    CO_ASSERT_FALSE(*r3);
    EXPECT_EQ(r3->error().display(), "Protocol error: no SYNACK from server");
    std::array<std::uint8_t, 16> buf{};
    auto end3 = co_await (*s3)->read(buf);
    CO_ASSERT_TRUE(end3);
    EXPECT_EQ(*end3, 0u);
    EXPECT_FALSE(co_await (*s3)->write(bytes_of("x")));
    // The late answer, and more data for the siblings.
    h.wire->feed(frame(7, 3, ""));
    h.wire->feed(frame(2, 2, "second"));
    co_await settle();
    co_await h.advance(5s);
    EXPECT_FALSE(h.session->closed());
    EXPECT_FALSE(*(*s3)->open_result());
    auto n1 = co_await (*s1)->read(buf);
    CO_ASSERT_TRUE(n1);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n1)), "alive");
    auto n2 = co_await (*s2)->read(buf);
    CO_ASSERT_TRUE(n2);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n2)), "second");
    EXPECT_TRUE(*(*s1)->open_result());
    EXPECT_TRUE(*(*s2)->open_result());
    EXPECT_TRUE(co_await (*s1)->write(bytes_of("w1")));
    EXPECT_TRUE(co_await (*s2)->write(bytes_of("w2")));
    auto s4 = co_await h.session->open_proxy_stream("1.2.3.4", 83, {});
    CO_ASSERT_TRUE(s4);
    h.wire->feed(frame(7, 4, ""));
    h.wire->feed(frame(2, 4, "fourth"));
    co_await settle();
    co_await h.advance(4s);
    EXPECT_FALSE(h.session->closed());
    auto n4 = co_await (*s4)->read(buf);
    CO_ASSERT_TRUE(n4);
    EXPECT_EQ(*n4, 6u);
    EXPECT_TRUE(*(*s4)->open_result());
    const Bytes written = h.wire->written();
    EXPECT_EQ(count_frames(written, at::Command::Fin, 3), 1u);
    EXPECT_EQ(count_frames(written, at::Command::Fin), 1u);
    EXPECT_EQ(count_frames(written, at::Command::Push, 1), 2u);  // address and "w1"
    EXPECT_EQ(count_frames(written, at::Command::Push, 2), 2u);
    co_await h.session->close();
  }));
}

// A stream nobody reads keeps what the server pushes up to its bound (or
// the session's, shared with its sibling). Past it the receive loop waits
// 500 ms for the reader, then retires that stream alone, so every byte is
// taken off the connection and the sibling's data behind the flood
// arrives: the retired stream's reader gets what was queued, then the
// retirement error, the server its Fin; the session goes on.
TEST(AnyTlsSession, StreamPastItsBoundIsRetiredAlone) {
  struct Case {
    const char* what;
    std::size_t stream_bound;
    std::size_t session_bound;
    std::size_t kept;  // of the flooded stream's 40 frames of 16000 bytes
  } cases[] = {
      {"past the stream's bound", 64 * 1024, 1u << 20, 4 * 16000},
      {"past the session's bound", 1u << 20, 100 * 1000, 6 * 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Harness h;
      at::SessionConfig cfg;
      cfg.receive_bound = c.stream_bound;
      cfg.session_receive_bound = c.session_bound;
      co_await h.start(&cfg);
      auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
      auto sibling = co_await h.session->open_proxy_stream("1.2.3.4", 81, {});
      CO_ASSERT_TRUE(s && sibling);
      h.wire->feed(frame(2, 2, "0123"));
      const std::string chunk(16000, 'd');
      for (int i = 0; i < 40; ++i) h.wire->feed(frame(2, 1, chunk));
      h.wire->feed(frame(2, 2, "fine"));
      co_await settle(2000);
      co_await h.advance(1s);  // the flooded stream's reader stalls past the bound
      co_await settle(2000);
      {
        std::lock_guard lock(h.wire->mu);
        EXPECT_TRUE(h.wire->reads.empty());  // nothing held back in the connection
      }
      EXPECT_EQ((*s)->queued_bytes(), c.kept);
      std::array<std::uint8_t, 8> small{};
      auto got = co_await (*sibling)->read(small);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<long>(*got)), "0123fine");
      std::size_t total = 0;
      std::vector<std::uint8_t> buf(8192);
      for (;;) {
        auto n = co_await (*s)->read(buf);
        if (!n) {
          EXPECT_EQ(n.error().kind(), koru_common::IoErrorKind::ConnectionAborted);
          EXPECT_EQ(n.error().message(), "anytls stream retired: consumer stalled past its receive bound");
          break;
        }
        CO_ASSERT_GT(*n, 0u);
        total += *n;
      }
      EXPECT_EQ(total, c.kept);
      co_await settle();
      EXPECT_EQ(count_frames(h.wire->written(), at::Command::Fin, 1), 1u);
      EXPECT_FALSE(h.session->closed());
      auto again = co_await h.session->open_proxy_stream("1.2.3.4", 82, {});
      EXPECT_TRUE(again);
      co_await h.session->close();
    }));
  }
}

// While one stream's reader is paused with data held for it, the session
// keeps reading: heartbeat answers behind the held data still arrive, a
// silent server is still dropped by the heartbeat, and the paused reader,
// back after 150 s, gets every byte.
TEST(AnyTlsSession, PausedReaderDoesNotHoldTheSessionBack) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    auto idle = co_await h.session->open_proxy_stream("1.2.3.4", 81, {});
    CO_ASSERT_TRUE(s && idle);
    h.wire->feed(frame(10, 0, "v=2"));
    h.wire->feed(frame(7, 1, ""));
    h.wire->feed(frame(7, 2, ""));
    co_await settle();
    constexpr std::size_t kFrames = 96;  // 6 MiB, within the default bound
    const std::string chunk(at::kMaxPushPayload, 'd');
    for (std::size_t i = 0; i < kFrames; ++i) h.wire->feed(frame(2, 1, chunk));
    co_await settle(2000);
    EXPECT_EQ((*s)->queued_bytes(), kFrames * chunk.size());
    for (int i = 0; i < 5; ++i) {  // 150 s, answered every 30 s
      co_await h.advance(30s);
      h.wire->feed(frame(9, 0, ""));
      co_await settle();
    }
    EXPECT_FALSE(h.session->closed());
    std::size_t total = 0;
    std::vector<std::uint8_t> buf(at::kMaxPushPayload);
    while (total < kFrames * chunk.size()) {
      auto n = co_await (*s)->read(buf);
      CO_ASSERT_TRUE(n);
      CO_ASSERT_GT(*n, 0u);
      total += *n;
    }
    EXPECT_EQ(total, kFrames * chunk.size());
    EXPECT_EQ((*s)->queued_bytes(), 0u);
    EXPECT_FALSE(h.session->closed());
    // Without answers, the heartbeat drops the server past 60 s.
    co_await h.advance(60s);
    EXPECT_FALSE(h.session->closed());
    co_await h.advance(31s);
    EXPECT_TRUE(h.session->closed());
  }));
}

// Eight streams' frames interleaved at random sizes and cut into reads at
// random points: each reader gets its own bytes whole and in order, then its
// end. One reader is paused until the others are done (its bytes wait within
// its bound); with a small bound, one reader takes small bites, so frames for
// it wait for room between frames handed over at once to the others.
TEST(AnyTlsSession, InterleavedStreamsArriveWholeAndInOrder) {
  struct Case {
    const char* what;
    std::size_t stream_bound;
    bool paused;       // stream 3 is read only after the others ended
    std::size_t bite;  // stream 3 reads this much at a time
  } cases[] = {
      {"one reader paused", 16u << 20, true, 16384},
      {"one slow reader past a small bound", 64 * 1024, false, 1000},
  };
  constexpr std::uint32_t kStreams = 8;
  constexpr std::uint32_t kSlow = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Harness h;
      at::SessionConfig cfg;
      cfg.receive_bound = c.stream_bound;
      co_await h.start(&cfg);
      std::vector<std::shared_ptr<at::Stream>> streams;
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        auto s = co_await h.session->open_proxy_stream("1.2.3.4", static_cast<std::uint16_t>(80 + i), {});
        CO_ASSERT_TRUE(s);
        streams.push_back(*s);
      }
      Bytes wire = frame(10, 0, "v=2");
      for (std::uint32_t i = 1; i <= kStreams; ++i) {
        const Bytes ack = frame(7, i, "");
        wire.insert(wire.end(), ack.begin(), ack.end());
      }
      std::mt19937 rng(11);
      std::vector<std::string> want(kStreams);
      for (int k = 0; k < 400; ++k) {
        const std::uint32_t i = rng() % kStreams;
        std::string payload(1 + rng() % 20000, '\0');
        for (auto& ch : payload) ch = static_cast<char>(rng());
        want[i] += payload;
        const Bytes f = frame(2, i + 1, payload);
        wire.insert(wire.end(), f.begin(), f.end());
      }
      for (std::uint32_t i = 1; i <= kStreams; ++i) {
        const Bytes fin = frame(3, i, "");
        wire.insert(wire.end(), fin.begin(), fin.end());
      }
      for (std::size_t pos = 0; pos < wire.size();) {
        const std::size_t k = std::min<std::size_t>(1 + rng() % 150000, wire.size() - pos);
        h.wire->feed(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(pos),
                           wire.begin() + static_cast<std::ptrdiff_t>(pos + k)));
        pos += k;
      }
      std::vector<std::string> got(kStreams);
      std::size_t ended = 0;
      auto read_all = [&](std::uint32_t i) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(i == kSlow ? c.bite : 16384);
        for (;;) {
          auto n = co_await streams[i]->read(buf);
          if (!n) {
            ADD_FAILURE() << "stream " << i + 1 << ": " << n.error().message();
            break;
          }
          if (*n == 0) break;
          got[i].append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        ++ended;
      };
      auto ex = co_await asio::this_coro::executor;
      for (std::uint32_t i = 0; i < kStreams; ++i)
        if (!(c.paused && i == kSlow)) asio::co_spawn(ex, read_all(i), asio::detached);
      for (int i = 0; i < 20000 && ended < kStreams - (c.paused ? 1 : 0); ++i) co_await settle(1);
      CO_ASSERT_EQ(ended, kStreams - (c.paused ? 1 : 0));
      if (c.paused) {
        EXPECT_EQ(streams[kSlow]->queued_bytes(), want[kSlow].size());
        co_await read_all(kSlow);
      }
      for (std::uint32_t i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == want[i]) << "stream " << i + 1;
      EXPECT_FALSE(h.session->closed());
      co_await h.session->close();
    }));
  }
}

// A stream whose reader goes gives back what it held at once, before its Fin
// is written: its bytes leave the session's bound, so a sibling gets the
// whole bound, and later data for it is dropped.
TEST(AnyTlsSession, ReaderGoneGivesItsBytesBack) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    Harness h;
    at::SessionConfig cfg;
    cfg.session_receive_bound = 100 * 1000;
    co_await h.start(&cfg);
    auto gone = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    auto sibling = co_await h.session->open_proxy_stream("1.2.3.4", 81, {});
    CO_ASSERT_TRUE(gone && sibling);
    const std::string chunk(16000, 'g');
    for (int i = 0; i < 6; ++i) h.wire->feed(frame(2, 1, chunk));
    co_await settle(2000);
    EXPECT_EQ((*gone)->queued_bytes(), 6 * chunk.size());
    h.wire->block(true);  // its Fin cannot go out
    (*gone)->close(true);
    (*gone)->reader_gone();
    EXPECT_EQ((*gone)->queued_bytes(), 0u);
    for (int i = 0; i < 6; ++i) {
      h.wire->feed(frame(2, 1, chunk));
      h.wire->feed(frame(2, 2, chunk));
    }
    co_await settle(2000);
    EXPECT_EQ((*gone)->queued_bytes(), 0u);
    EXPECT_EQ((*sibling)->queued_bytes(), 6 * chunk.size());
    EXPECT_FALSE(h.session->closed());
    h.wire->block(false);
    co_await h.session->close();
  }));
}

// Two sessions of one client count against one receive bound. A stalled
// stream on session A holds the bound whole; a live download on session B
// finds it full, and once no reader consumes for the stall time the
// stalled stream, the one that holds the most, is evicted from the other
// session: the download arrives whole and in order, the evicted stream's
// reader gets the retirement, and session A, at its next frame for it,
// ends it towards the server with a Fin and goes on.
TEST(AnyTlsSession, SessionsOfOneClientShareOneReceiveBound) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    constexpr std::size_t kChunk = 16000;
    auto share = std::make_shared<koru_transport::InboxShare>(6 * kChunk);
    at::SessionConfig cfg;
    cfg.receive_share = share;
    Harness a, b;
    b.clock = a.clock;
    co_await a.start(&cfg);
    co_await b.start(&cfg);
    auto stalled = co_await a.session->open_proxy_stream("1.2.3.4", 80, {});
    auto live = co_await b.session->open_proxy_stream("1.2.3.4", 81, {});
    CO_ASSERT_TRUE(stalled && live);
    for (int i = 0; i < 6; ++i) a.wire->feed(frame(2, 1, std::string(kChunk, 's')));
    co_await settle(2000);
    EXPECT_EQ((*stalled)->queued_bytes(), 6 * kChunk);
    EXPECT_EQ(share->held(), 6 * kChunk);
    std::string want;
    for (int i = 0; i < 20; ++i) {
      std::string chunk(kChunk, '\0');
      for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>('a' + (i * 7 + k) % 26);
      want += chunk;
      b.wire->feed(frame(2, 1, chunk));
    }
    b.wire->feed(frame(3, 1, ""));
    std::string got;
    bool ended = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(4096);
          for (;;) {
            auto n = co_await (*live)->read(buf);
            if (!n || *n == 0) break;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          ended = true;
        },
        asio::detached);
    co_await settle(2000);
    EXPECT_FALSE(ended) << "the bound is full: the download waits";
    for (int i = 0; i < 5 && !ended; ++i) co_await b.advance(1s);
    CO_ASSERT_TRUE(ended);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    EXPECT_LE(share->held(), 6 * kChunk);
    // The stalled stream was evicted: its reader gets the retirement, and
    // session A ends it towards the server at its next frame for it.
    std::vector<std::uint8_t> buf(4096);
    auto n = co_await (*stalled)->read(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), koru_common::IoErrorKind::ConnectionAborted);
    EXPECT_EQ(count_frames(a.wire->written(), at::Command::Fin, 1), 0u);
    a.wire->feed(frame(2, 1, "late"));
    co_await settle(2000);
    EXPECT_EQ(count_frames(a.wire->written(), at::Command::Fin, 1), 1u);
    EXPECT_FALSE(a.session->closed());
    EXPECT_FALSE(b.session->closed());
    EXPECT_EQ(share->held(), 0u);
    co_await a.session->close();
    co_await b.session->close();
  }));
}

TEST(AnyTlsSession, StreamIdsNeverWrap) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    h.session->set_next_stream_id(0xFFFFFFFEull);
    auto a = co_await h.session->open_stream();
    CO_ASSERT_TRUE(a);
    EXPECT_TRUE(h.session->usable());
    auto b = co_await h.session->open_stream();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ((*b)->id(), 0xFFFFFFFFu);
    EXPECT_FALSE(h.session->usable());  // out of the pool's choice, open streams go on
    auto c = co_await h.session->open_stream();
    EXPECT_FALSE(c);
    EXPECT_FALSE(h.session->closed());
    co_await h.session->close();
  }));
}

// Opens racing a close: every open either fails or gets a stream the close
// ends; nothing is left registered.
TEST(AnyTlsSession, OpensRacingClose) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (int i = 0; i < 100; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, text("x"));
        if (s) (*s)->close(true);
        ++done;
      }, asio::detached);
      if (i == 50) asio::co_spawn(ex, [&]() -> asio::awaitable<void> { co_await h.session->close(); }, asio::detached);
    }
    co_await settle(3000);
    EXPECT_EQ(done, 100);
    EXPECT_TRUE(h.session->closed());
    EXPECT_EQ(h.session->stream_count(), 0u);
  }));
}

// ---- client, pool and adapter against the test server ----

anytls_test::ServerOptions echoing() {
  anytls_test::ServerOptions o;
  o.echo = true;
  return o;
}

struct Served {
  koru_transport::testing::TestPki pki;
  std::unique_ptr<anytls_test::AnyTlsServer> server;
  explicit Served(anytls_test::ServerOptions o = {}) {
    if (pki.ok()) server = std::make_unique<anytls_test::AnyTlsServer>(pki, std::move(o));
  }
  std::shared_ptr<koru_proxy::AnyTlsAdapter> adapter(std::string password = "anytls-pass",
                                                     at::ClientConfig cfg = {}) {
    koru_proxy::AnyTlsOptions o;
    o.server = "127.0.0.1";
    o.port = server->port();
    o.password = std::move(password);
    o.sni = koru_transport::testing::kServerName;
    o.udp = true;
    auto a = koru_proxy::AnyTlsAdapter::create("at", o, nullptr, std::move(cfg), {pki.der("root.pem")});
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? *a : nullptr;
  }
};

// 5 ms of real time, for the loopback server and the client's tasks.
asio::awaitable<void> breathe() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(5ms);
  co_await t.async_wait(asio::use_awaitable);
}

koru_common::Metadata tcp_to(std::string host, std::uint16_t port) {
  koru_common::Metadata m;
  m.host = host;
  m.destination_port = port;
  return m;
}

TEST(AnyTlsClient, PooledStreamsShareOneHandshake) {
  Served served(echoing());
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto adapter = served.adapter();
    CO_ASSERT_TRUE(adapter);
    for (int i = 0; i < 50; ++i) {
      auto s = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_EQ(co_await proxy_test::echo_round(**s, fmt::format("round {}", i)), fmt::format("round {}", i));
    }
    EXPECT_EQ(served.server->handshakes(), 1u);
    // A reset fences the old session: the next dial makes a new one.
    adapter->reset();
    auto s = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
    EXPECT_TRUE(s);
    EXPECT_EQ(co_await proxy_test::echo_round(**s, "after reset"), "after reset");
    EXPECT_EQ(served.server->handshakes(), 2u);
    // The first record the server reads is the 64-byte authentication.
    auto seen = served.server->seen();
    CO_ASSERT_TRUE(seen[0].records.size() >= 2);
    EXPECT_EQ(seen[0].records[0], 64u);
    EXPECT_EQ(seen[0].prefix[32], 0x00);
    EXPECT_EQ(seen[0].prefix[33], 0x1E);
    EXPECT_GE(seen[0].records[1], 100u);
    EXPECT_LE(seen[0].records[1], 400u);
  }));
}

TEST(AnyTlsClient, HundredConcurrentStreamsOnOneSession) {
  Served served(echoing());
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto adapter = served.adapter();
    CO_ASSERT_TRUE(adapter);
    // The first dial makes the session; the hundred share it.
    auto first = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
    EXPECT_TRUE(first);
    auto ex = co_await asio::this_coro::executor;
    int ok = 0, done = 0;
    for (int i = 0; i < 100; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto s = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
        if (s) {
          const std::string msg = fmt::format("stream {} ", i) + std::string(20000, static_cast<char>('a' + i % 26));
          if (co_await proxy_test::echo_round(**s, msg) == msg) ++ok;
        }
        ++done;
      }, asio::detached);
    }
    while (done < 100) co_await breathe();
    EXPECT_EQ(ok, 100);
    EXPECT_EQ(served.server->handshakes(), 1u);
  }, 60s));
}

// Two streams dialled at once from a cold start each open a session, and
// the two sessions count against the client's one receive bound: a stream
// whose reader stalls with the bound full on one session holds back the
// other session's download until no reader consumed for the stall time;
// then it is evicted (what it held dropped, its reader told) and the
// download arrives whole.
TEST(AnyTlsClient, SessionsOfOneServerShareOneReceiveBound) {
  Served served(echoing());
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    constexpr std::size_t kBound = 256 * 1024;
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    at::ClientConfig cfg;
    cfg.session.session_receive_bound = kBound;
    cfg.session.time = clock;
    auto share = std::make_shared<koru_transport::InboxShare>(kBound);
    cfg.session.receive_share = share;
    auto adapter = served.adapter("anytls-pass", cfg);
    CO_ASSERT_TRUE(adapter);
    auto ex = co_await asio::this_coro::executor;
    std::optional<at::Client::Opened> opened[2];
    int dialled = 0;
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto o = co_await adapter->client().create_proxy_stream("echo.test", 7);
            EXPECT_TRUE(o);
            if (o) opened[i] = std::move(*o);
            ++dialled;
          },
          asio::detached);
    while (dialled < 2) co_await breathe();
    CO_ASSERT_TRUE(opened[0] && opened[1]);
    CO_ASSERT_TRUE(opened[0]->session != opened[1]->session);
    auto& stalled = opened[0]->stream;
    auto& live = opened[1]->stream;
    // The stalled stream's echo fills the bound.
    const std::string block(60000, 's');
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await stalled->write(bytes_of(block)));
    EXPECT_TRUE(co_await stalled->flush());
    // Full: the stalled stream's next item waits for room.
    while (stalled->queued_bytes() + 60000 <= kBound || share->waiting() == 0) co_await breathe();
    std::string want;
    for (int i = 0; i < 3; ++i) {
      std::string piece(30000, '\0');
      for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>('a' + (i * 3 + k) % 26);
      want += piece;
      EXPECT_TRUE(co_await live->write(bytes_of(piece)));
    }
    EXPECT_TRUE(co_await live->flush());
    std::string got;
    bool failed = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(16384);
          while (got.size() < want.size()) {
            auto n = co_await live->read(buf);
            if (!n || *n == 0) {
              failed = true;
              co_return;
            }
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
        },
        asio::detached);
    for (int i = 0; i < 20; ++i) co_await breathe();
    EXPECT_TRUE(got.empty()) << "the bound is full: the other session's download waits";
    clock->advance(1s);
    while (got.size() < want.size() && !failed) co_await breathe();
    EXPECT_FALSE(failed);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    EXPECT_EQ(stalled->queued_bytes(), 0u);
    std::vector<std::uint8_t> buf(16384);
    auto n = co_await stalled->read(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), koru_common::IoErrorKind::ConnectionAborted);
    EXPECT_FALSE(opened[0]->session->closed());
    EXPECT_FALSE(opened[1]->session->closed());
    EXPECT_EQ(served.server->handshakes(), 2u);
  }));
}

TEST(AnyTlsClient, WrongPasswordIsClosedSilently) {
  Served served(echoing());
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto adapter = served.adapter("wrong");
    CO_ASSERT_TRUE(adapter);
    auto s = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
    if (s) {
      std::array<std::uint8_t, 16> buf{};
      (void)co_await (*s)->write(bytes_of("hello"));
      auto n = co_await (*s)->read(buf);
      EXPECT_TRUE(!n || *n == 0);
    }
    EXPECT_EQ(served.server->authenticated(), 0u);
  }));
}

// A server that takes a wrong password and holds the connection, answering
// nothing: the request waits, the session ends at the heartbeat timeout
// (no version 2, so silence decides), and the next dial gets a new session
// instead of the dead pooled one.
TEST(AnyTlsClient, ServerHoldingAWrongPasswordLosesTheSession) {
  anytls_test::ServerOptions options = echoing();
  options.hold_bad_password = true;
  Served served(options);
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  at::ClientConfig cfg;
  cfg.session.time = clock;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto adapter = served.adapter("wrong", cfg);
    CO_ASSERT_TRUE(adapter);
    auto s = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
    CO_ASSERT_TRUE(s);
    bool ended = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> buf{};
      auto n = co_await (*s)->read(buf);
      EXPECT_TRUE(!n || *n == 0);
      ended = true;
    }, asio::detached);
    for (int i = 0; i < 400 && served.server->handshakes() < 1; ++i) co_await breathe();
    for (int step = 0; step < 5; ++step) {
      clock->advance(10s);
      for (int i = 0; i < 10; ++i) co_await breathe();
    }
    EXPECT_FALSE(ended);  // 50 s: still waiting
    clock->advance(11s);
    for (int i = 0; i < 200 && !ended; ++i) co_await breathe();
    EXPECT_TRUE(ended);
    auto again = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
    CO_ASSERT_TRUE(again);
    for (int i = 0; i < 400 && served.server->handshakes() < 2; ++i) co_await breathe();
    EXPECT_EQ(served.server->handshakes(), 2u);
    EXPECT_EQ(served.server->authenticated(), 0u);
  }));
}

TEST(AnyTlsClient, CleanupClosesIdleSessionsButKeepsOne) {
  Served served(echoing());
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  at::ClientConfig cfg;
  cfg.session.time = clock;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto adapter = served.adapter("anytls-pass", cfg);
    CO_ASSERT_TRUE(adapter);
    auto& client = adapter->client();
    // Two dials at once on an empty pool make two sessions.
    auto ex = co_await asio::this_coro::executor;
    std::vector<koru_common::ProxyStreamPtr> streams;
    int done = 0;
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto s = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
        if (s) streams.push_back(std::move(*s));
        ++done;
      }, asio::detached);
    while (done < 2) co_await breathe();
    CO_ASSERT_EQ(streams.size(), 2u);
    // The server counts a handshake once it has read the client's Finished,
    // which may come after the client's first stream is open.
    for (int i = 0; i < 400 && served.server->handshakes() < 2; ++i) co_await breathe();
    EXPECT_EQ(served.server->handshakes(), 2u);
    EXPECT_EQ(client.pooled(), 2u);
    // 70 s pass in steps, so that the heartbeats go out and come back.
    for (int step = 0; step < 7; ++step) {
      clock->advance(10s);
      for (int i = 0; i < 20; ++i) co_await breathe();
    }
    client.cleanup_pass();
    EXPECT_EQ(client.pooled(), 2u);  // both carry a stream
    streams.clear();                 // their Fins end the streams
    for (int i = 0; i < 100; ++i) co_await breathe();
    client.cleanup_pass();
    EXPECT_EQ(client.pooled(), 1u);  // the oldest stays as the idle minimum
    auto again = co_await adapter->dial_tcp(tcp_to("echo.test", 7));
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(co_await proxy_test::echo_round(**again, "kept"), "kept");
    EXPECT_EQ(served.server->handshakes(), 2u);
  }));
}

// A failed connect is diagnosed by the quoted address alone: no command
// lines with the server's text inside.
TEST(AnyTlsClient, ConnectFailureDiagnosisNamesOnlyTheAddress) {
  koru_common::log::Capture capture;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    koru_proxy::AnyTlsOptions o;
    o.server = "127.0.0.1";
    o.port = proxy_test::free_port();
    o.password = "p";
    auto adapter = koru_proxy::AnyTlsAdapter::create("at", o, nullptr);
    CO_ASSERT_TRUE(adapter);
    auto s = co_await (*adapter)->dial_tcp(tcp_to("example.test", 80));
    CO_ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), koru_common::ProxyErrorKind::Io);
  }));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Error, "[Client] Failed to connect to 127.0.0.1:"));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("$("), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("nc -zv"), std::string::npos) << r.message;
  }
}

// The relay hop: a private session over the stream it is given, closed when
// its one stream goes.
TEST(AnyTlsClient, ConnectOverKeepsItsSessionPrivate) {
  Served served(echoing());
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto adapter = served.adapter();
    CO_ASSERT_TRUE(adapter);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), served.server->port()}, asio::use_awaitable);
    auto hop = std::make_unique<koru_common::TcpProxyStream>(std::move(sock));
    auto s = co_await adapter->connect_over(std::move(hop), tcp_to("echo.test", 7));
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(co_await proxy_test::echo_round(**s, "through the hop"), "through the hop");
    EXPECT_EQ(adapter->client().pooled(), 0u);
    s->reset();
    co_await settle(500);
  }));
}

TEST(AnyTlsClient, UdpOverTcpEcho) {
  Served served(echoing());
  ASSERT_TRUE(served.server) << "the test PKI needs the openssl tool";
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto adapter = served.adapter();
    CO_ASSERT_TRUE(adapter);
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = 5353;
    auto conn = co_await adapter->dial_udp(m);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    const koru_common::SocketAddr target{asio::ip::make_address("127.0.0.1"), 5353};
    // A receive already waiting (as the relay's is) does not hold sends back.
    std::array<std::uint8_t, 100> small{};
    const std::string first(1000, 'u');
    auto [got, sent] = co_await ((*conn)->recv_from(small) && (*conn)->send_to(bytes_of(first), target));
    EXPECT_TRUE(sent);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 100u);  // cut to the buffer; the rest is skipped
    EXPECT_EQ(got->from.port, 5353);
    (void)co_await (*conn)->send_to(bytes_of("second"), target);
    std::array<std::uint8_t, 100> buf{};
    got = co_await (*conn)->recv_from(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)), "second");
    auto big = co_await (*conn)->send_to(bytes_of(std::string(65521, 'b')), target);
    CO_ASSERT_FALSE(big);
    EXPECT_NE(big.error().message().find("frame payload exceeds u16 length"), std::string::npos);
  }));
}

// A server without version 2 sends no heartbeat answers, so silence decides:
// a stream that waits for its first word from the server while nothing at
// all comes back for the heartbeat timeout ends the session (a dead server,
// or one that holds the connection after a wrong password); new requests
// meeting the dead session do not put that off. A session whose streams
// heard from the server, or that has none, may stay quiet, and a stream that
// keeps sending (an upload) is not waiting.
TEST(AnyTlsSession, SilentServerWithoutVersionTwoIsDropped) {
  struct Case {
    const char* name;
    std::string settings;
    bool first_stream_answered;  // stream 1 heard from the server at once
    bool second_stream;          // a stream opened at 30 s, never answered
    bool server_talks;           // the server pushes on stream 1 every 20 s
    bool client_sends;           // the client writes on stream 1 every 20 s
    bool new_streams;            // a new request every 20 s
    std::chrono::seconds closed_at;  // 0: never closed within 200 s
  };
  const Case cases[] = {
      {"nothing ever comes back", "", false, false, false, false, false, 60s},
      {"version 1, nothing comes back", "v=1", false, false, false, false, false, 60s},
      {"new requests keep meeting the silence", "", false, false, false, false, true, 60s},
      {"answered, then a new stream meets silence", "", true, true, false, false, false, 90s},
      {"answered and idle", "", true, false, false, false, false, 0s},
      {"a waiting stream while the server talks on another", "", true, true, true, false, false, 0s},
      {"an upload that has heard nothing yet", "", false, false, false, true, false, 0s},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(with_session([&](Harness& h) -> asio::awaitable<void> {
      koru_common::log::Capture capture;
      auto s1 = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
      CO_ASSERT_TRUE(s1);
      if (!c.settings.empty()) h.wire->feed(frame(10, 0, c.settings));
      if (c.first_stream_answered) h.wire->feed(frame(2, 1, "hi"));
      co_await settle();
      std::vector<std::shared_ptr<at::Stream>> later;
      std::chrono::seconds closed_at{0};
      for (auto t = 1s; t <= 200s; t += 1s) {
        co_await h.advance(1s);
        if (t == 30s && c.second_stream) later.push_back(*co_await h.session->open_proxy_stream("1.2.3.4", 81, {}));
        if (t % 20s == 0s) {
          if (c.server_talks) h.wire->feed(frame(2, 1, "more"));
          if (c.client_sends) {
            EXPECT_TRUE(co_await (*s1)->write(bytes_of("upload"))) << c.name;
          }
          if (c.new_streams && !h.session->closed()) {
            auto more = co_await h.session->open_proxy_stream("1.2.3.4", 82, {});
            if (more) later.push_back(*more);
          }
        }
        co_await settle();
        if (h.session->closed()) {
          closed_at = t;
          break;
        }
      }
      EXPECT_EQ(closed_at, c.closed_at) << c.name;  // at the first second past the timeout
      if (c.closed_at > 0s) {
        EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "No answer from the server while streams wait"), 1u)
            << c.name;
        std::array<std::uint8_t, 16> buf{};
        auto& waiting = later.empty() ? *s1 : later.front();
        auto n = co_await waiting->read(buf);
        EXPECT_TRUE(!n || *n == 0) << c.name;  // the waiting stream ends with the session
      }
      co_await h.session->close();
    }));
  }
}

// A server that floods frames the client should never get (Syns, SynAcks
// for streams it never opened, padding schemes that do not parse) gets a few
// lines a minute, which count what they left out, and one closing summary;
// the session and its streams go on.
TEST(AnyTlsSession, FloodOfUnexpectedFramesIsCounted) {
  ASSERT_TRUE(with_session([](Harness& h) -> asio::awaitable<void> {
    koru_common::log::Capture capture;
    auto s = co_await h.session->open_proxy_stream("1.2.3.4", 80, {});
    CO_ASSERT_TRUE(s);
    h.wire->feed(frame(2, 1, "first"));
    Bytes flood;
    for (std::uint32_t i = 0; i < 20000; ++i) {
      Bytes one = i % 3 == 0 ? frame(1, 100 + i, "") : i % 3 == 1 ? frame(7, 100 + i, "") : frame(6, 0, "stop=x");
      flood.insert(flood.end(), one.begin(), one.end());
    }
    h.wire->feed(std::move(flood));
    h.wire->feed(frame(2, 1, "second"));
    co_await settle(5000);
    auto lines = [&] {
      std::size_t n = 0;
      for (const auto& r : capture.records())
        if (r.level <= koru_common::log::Level::Warn && r.target == "koru_anytls::session::session") ++n;
      return n;
    };
    EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "Received SYN on client side"), 1u);
    EXPECT_LE(lines(), 8u);
    EXPECT_FALSE(h.session->closed());
    std::array<std::uint8_t, 32> buf{};
    std::string got;
    while (got.size() < 11) {
      auto n = co_await (*s)->read(buf);
      CO_ASSERT_TRUE(n);
      CO_ASSERT_GT(*n, 0u);
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "firstsecond");

    // A minute on, the next one is written with the count of those left out.
    co_await h.advance(61s);
    h.wire->feed(frame(1, 7, ""));
    co_await settle();
    EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "Received SYN on client side"), 2u);
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn, "more unexpected frames left out of the log)"));
    // Those left out after it are told once when the session closes.
    for (int i = 0; i < 5; ++i) h.wire->feed(frame(1, 8, ""));
    co_await settle();
    co_await h.session->close();
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn,
                                 "[Session] 5 more unexpected frames from the server were left out of the log"));
    EXPECT_LE(lines(), 11u);
  }));
}

// The texts of the entry's TLS options, as the adapter refuses or takes them.
TEST(AnyTlsAdapter, EntryTexts) {
  const std::string pin(64, 'a');
  struct Case {
    std::optional<std::string> sni, name_cert_verify, fingerprint;
    std::vector<std::string> alpn;
    std::string want;  // the error, or "sni=<server name>"
  };
  const std::string profile =
      "Config error: anytls[n]: 'fingerprint' is a TLS certificate pin (SHA-256 hex), not a ClientHello profile name";
  const Case cases[] = {
      {"[[]]", {}, {}, {}, "anytls[n]: SNI cannot be empty"},
      {"   ", {}, {}, {}, "sni=s.example"},
      {"[::1]", {}, {}, {}, "sni=::1"},
      {"x.example", "[]", {}, {}, "anytls[n]: name-cert-verify cannot be empty"},
      {"x.example", "", {}, {}, "sni=x.example"},
      {{}, {}, "chrome", {}, profile},
      {{}, {}, " Firefox ", {}, profile},
      {{}, {}, "abcd", {}, "Config error: anytls[n]: fingerprint must be a SHA-256 hash (32 bytes), got 2"},
      {{}, {}, "zz", {}, "Config error: anytls[n]: fingerprint hex decode failed: invalid character 'z' at position 0"},
      {{}, {}, "abc", {}, "Config error: anytls[n]: fingerprint hex decode failed: odd number of digits"},
      {{}, {}, "AA:" + pin.substr(2), {}, "sni=s.example"},
      {{}, {}, "", {}, "sni=s.example"},
      {{}, {}, {}, {"h2", ""}, "anytls[n]: alpn entries must contain 1 to 255 bytes"},
  };
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      koru_proxy::AnyTlsOptions o;
      o.server = "s.example";
      o.port = 443;
      o.password = "p";
      o.sni = c.sni;
      o.name_cert_verify = c.name_cert_verify;
      o.fingerprint = c.fingerprint;
      o.alpn = c.alpn;
      auto a = koru_proxy::AnyTlsAdapter::create("n", o, nullptr);
      const std::string got = a ? "sni=" + (*a)->tls_server_name().value_or("-") : a.error();
      EXPECT_EQ(got, c.want) << c.sni.value_or("-") << " " << c.fingerprint.value_or("-");
    }
    // A pin keeps the certificate checked whatever skip-cert-verify says.
    koru_common::log::Capture capture;
    koru_proxy::AnyTlsOptions o;
    o.server = "s.example";
    o.port = 443;
    o.password = "p";
    o.fingerprint = pin;
    o.skip_cert_verify = true;
    EXPECT_TRUE(koru_proxy::AnyTlsAdapter::create("n", o, nullptr));
    EXPECT_EQ(capture.count(koru_common::log::Level::Warn,
                            "anytls[n]: skip-cert-verify is ignored because fingerprint or name-cert-verify is set; "
                            "the server certificate is verified"),
              1u);
    co_return;
  }));
}

}  // namespace
