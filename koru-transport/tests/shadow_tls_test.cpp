// The shadow-tls client: end to end through a shadow-tls server written from
// the protocol (data/shadow_tls_server.py) in front of openssl s_server, for
// versions 1, 2 and 3, TLS 1.2 and 1.3 covers, strict mode and a relay that does
// not mark the cover's records; and its pieces: the ClientHello patch, the
// ServerHello tests and rewrites, the version 3 data records and their
// failures, the option reader and ReadAheadStream.

#include <random>
#include <regex>

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "koru_transport/shadow_tls.hpp"
#include "shadow_tls.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using Bytes = std::vector<std::uint8_t>;

Bytes hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(20);
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), key.size(), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ShadowTlsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is needed for the shadow-tls server");
  }

  struct Outcome {
    std::string error;
    std::string reply;
    std::string server_log;
  };

  static Outcome run(int version, const char* cover_version, const char* mode, bool strict) {
    Outcome out;
    const std::uint16_t cover_port = free_port();
    auto cover = start_s_server(*pki_, cover_port, {cover_version});
    EXPECT_TRUE(cover->ready()) << cover->output();
    ServerProcess relay({"/usr/bin/python3", "data/shadow_tls_server.py", std::to_string(cover_port), "pw",
                         std::to_string(version), mode},
                        "READY ");
    std::smatch m;
    const std::string started = relay.output();
    if (!std::regex_search(started, m, std::regex("READY (\\d+)"))) {
      out.error = "relay did not start: " + started;
      return out;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    tls::TlsOptions o;
    o.sni = kServerName;
    o.additional_roots.push_back(pki_->der("root.pem"));
    auto layer = tls::TlsLayer::create(o);
    EXPECT_TRUE(layer);
    const bool done = run_bounded([&]() -> asio::awaitable<void> {
      auto tcp = co_await connect_loopback(port);
      if (!tcp) co_return;
      auto s = co_await shadow_tls::connect(std::move(*tcp), **layer, version, bytes("pw"), strict);
      if (!s) {
        out.error = s.error().message();
        co_return;
      }
      for (std::string_view msg : {"ping", "pong"}) {
        auto w =
            co_await (*s)->write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
        if (!w) {
          out.error = w.error().message();
          co_return;
        }
        std::uint8_t buf[256];
        auto r = co_await (*s)->read(buf);
        if (!r) {
          out.error = r.error().message();
          co_return;
        }
        out.reply += std::string(reinterpret_cast<char*>(buf), *r) + ";";
      }
    });
    EXPECT_TRUE(done);
    out.server_log = relay.output();
    return out;
  }

  static TestPki* pki_;
};
TestPki* ShadowTlsPeerTest::pki_ = nullptr;

TEST_F(ShadowTlsPeerTest, CarriesDataThroughTheRelay) {
  struct Case {
    int version;
    const char* cover;
    bool strict;
  } cases[] = {{3, "-tls1_3", false},
               {3, "-tls1_3", true},
               {3, "-tls1_2", false},
               {2, "-tls1_2", false},
               {1, "-tls1_2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + c.cover + (c.strict ? " strict" : ""));
    const Outcome o = run(c.version, c.cover, "ok", c.strict);
    EXPECT_EQ(o.error, "") << o.server_log;
    EXPECT_EQ(o.reply, "echo:ping;echo:pong;") << o.server_log;
  }
}

TEST_F(ShadowTlsPeerTest, RefusalsOfTheVersion3Handshake) {
  {
    const Outcome o = run(3, "-tls1_2", "ok", true);
    EXPECT_EQ(o.error, "tls handshake: shadow-tls: strict-mode requires a TLS 1.3 cover");
  }
  {
    const Outcome o = run(3, "-tls1_3", "unmarked", false);
    EXPECT_TRUE(
        o.error.starts_with("tls handshake: shadow-tls: cover handshake failed before authorization: "))
        << o.error;
    EXPECT_NE(o.error.find("shadow-tls: v3 hmac mismatch, possible data corruption"), std::string::npos)
        << o.error;
  }
  {
    const Outcome o = run(3, "-tls1_3", "badtag", false);
    EXPECT_EQ(o.error, "shadow-tls: application data verification failed");
  }
}

TEST(ShadowTlsConnect, UnknownVersionFailsBeforeAnyByte) {
  tls::TlsOptions o;
  o.sni = "cover.example";
  auto layer = tls::TlsLayer::create(o);
  ASSERT_TRUE(layer);
  auto s = std::make_unique<ScriptedStream>();
  ScriptedStream* raw = s.get();
  std::string text;
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await shadow_tls::connect(std::move(s), **layer, 4, bytes("pw"), false);
    if (!r) text = r.error().message();
  });
  EXPECT_EQ(text, "invalid config: shadow-tls: unknown protocol version 4 (expected 1, 2 or 3)");
  (void)raw;
}

// A ClientHello record with a 32-byte session id of 0xEE bytes and a tail.
Bytes client_hello_record(std::size_t sid_len = 32) {
  Bytes body = {1, 0, 0, 0, 3, 3};
  body.insert(body.end(), 32, 0xAA);  // random
  body.push_back(static_cast<std::uint8_t>(sid_len));
  body.insert(body.end(), sid_len, 0xEE);
  body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0, 0, 0});
  const std::size_t hs_len = body.size() - 4;
  body[1] = 0;
  body[2] = static_cast<std::uint8_t>(hs_len >> 8);
  body[3] = static_cast<std::uint8_t>(hs_len);
  Bytes r = {22, 3, 1, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(ShadowTlsShim, PatchesTheClientHelloOnceItIsWhole) {
  auto inner = std::make_unique<ScriptedStream>();
  ScriptedStream* raw = inner.get();
  shadow_tls::ShadowTlsClient shim(std::move(inner), 3, bytes("pw"));
  const Bytes hello = client_hello_record();
  Bytes next = {20, 3, 3, 0, 1};  // the start of a record behind it
  run_bounded([&]() -> asio::awaitable<void> {
    (void)co_await shim.write(std::span(hello).first(30));
    (void)co_await shim.write(std::span(hello).subspan(30));
    (void)co_await shim.write(next);
  });
  const Bytes sent = raw->written();
  ASSERT_EQ(sent.size(), hello.size()) << "the incomplete record stays staged";
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 44), Bytes(hello.begin(), hello.begin() + 44));
  EXPECT_EQ(Bytes(sent.begin() + 76, sent.end()), Bytes(hello.begin() + 76, hello.end()));
  Bytes signed_part(sent.begin() + 5, sent.begin() + 72);
  signed_part.insert(signed_part.end(), 4, 0);
  signed_part.insert(signed_part.end(), sent.begin() + 76, sent.end());
  const Bytes tag = hmac_sha1(bytes("pw"), signed_part);
  EXPECT_EQ(Bytes(sent.begin() + 72, sent.begin() + 76), Bytes(tag.begin(), tag.begin() + 4));
  ASSERT_TRUE(shim.v3()->session_id);
  std::array<std::uint8_t, 32> saved{};
  saved.fill(0xEE);
  EXPECT_EQ(*shim.v3()->session_id, saved);
}

TEST(ShadowTlsShim, RefusesRecordsItCannotPatch) {
  struct Case {
    Bytes record;
    const char* text;
  };
  Bytes short_record = {22, 3, 1, 0, 38, 1};
  short_record.resize(43, 0);
  const std::vector<Case> cases = {
      {short_record, "shadow-tls: first client record is not a ClientHello"},
      {client_hello_record(0),
       "shadow-tls: ClientHello has no 32-byte session id to patch (v3 needs TLS 1.3 middlebox-compat mode)"},
  };
  for (const Case& c : cases) {
    shadow_tls::ShadowTlsClient shim(std::make_unique<ScriptedStream>(), 3, bytes("pw"));
    std::string text;
    run_bounded([&]() -> asio::awaitable<void> {
      auto w = co_await shim.write(c.record);
      if (!w) text = w.error().message();
    });
    EXPECT_EQ(text, c.text);
  }
}

Bytes server_hello_record(std::size_t sid_len, bool tls13) {
  Bytes body = {2, 0, 0, 0, 3, 3};
  body.insert(body.end(), 32, 0x42);
  body.push_back(static_cast<std::uint8_t>(sid_len));
  body.insert(body.end(), sid_len, 0x77);
  body.insert(body.end(), {0x13, 0x01, 0});
  Bytes ext = {0, 0x2B, 0, 2, 3, static_cast<std::uint8_t>(tls13 ? 4 : 3), 0, 0x33, 0, 0};
  body.push_back(0);
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  const std::size_t hs_len = body.size() - 4;
  body[2] = static_cast<std::uint8_t>(hs_len >> 8);
  body[3] = static_cast<std::uint8_t>(hs_len);
  Bytes r = {22, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(ShadowTlsShim, ServerHellosAreTestedAndGetTheSessionIdBack) {
  EXPECT_TRUE(shadow_tls::server_hello_is_tls13(server_hello_record(32, true)));
  EXPECT_FALSE(shadow_tls::server_hello_is_tls13(server_hello_record(32, false)));
  EXPECT_FALSE(shadow_tls::server_hello_is_tls13(Bytes(50, 0)));
  Bytes cut = server_hello_record(32, true);
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(shadow_tls::server_hello_is_tls13(cut));
  std::array<std::uint8_t, 32> sid{};
  sid.fill(0x99);
  for (std::size_t len : {0u, 16u, 32u}) {
    SCOPED_TRACE(len);
    Bytes r = server_hello_record(len, true);
    const std::size_t n = r.size();
    shadow_tls::restore_session_id(r, sid);
    EXPECT_EQ(r.size(), n - len + 32);
    EXPECT_EQ(r[43], 32);
    EXPECT_EQ(static_cast<std::size_t>(r[3] << 8 | r[4]), r.size() - 5);
    EXPECT_EQ(static_cast<std::size_t>(r[6] << 16 | r[7] << 8 | r[8]), r.size() - 9);
    EXPECT_EQ(Bytes(r.begin() + 44, r.begin() + 76), Bytes(sid.begin(), sid.end()));
    EXPECT_TRUE(shadow_tls::server_hello_is_tls13(r));
  }
}

TEST(ShadowTlsShim, ServerHelloMutationsNeverCrash) {
  std::mt19937 rng(29);
  std::array<std::uint8_t, 32> sid{};
  for (int i = 0; i < 3000; ++i) {
    Bytes r = server_hello_record(rng() % 40, true);
    if (i % 2) r.resize(rng() % r.size());
    for (int k = 0; k < 3; ++k)
      if (!r.empty()) r[rng() % r.size()] ^= static_cast<std::uint8_t>(rng());
    (void)shadow_tls::server_hello_is_tls13(r);
    shadow_tls::restore_session_id(r, sid);
  }
}

TEST(ShadowTlsShim, AHelloRetryRequestLeavesTheHmacsUnset) {
  auto inner = std::make_unique<ScriptedStream>();
  Bytes hrr = server_hello_record(32, true);
  const Bytes hrr_random = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                            0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                            0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  std::copy(hrr_random.begin(), hrr_random.end(), hrr.begin() + 11);
  inner->reads.push_back(hrr);
  inner->reads.push_back(server_hello_record(32, false));
  shadow_tls::ShadowTlsClient shim(std::move(inner), 3, bytes("pw"));
  std::vector<bool> set;
  run_bounded([&]() -> asio::awaitable<void> {
    std::uint8_t buf[512];
    for (int i = 0; i < 2; ++i) {
      (void)co_await shim.read(buf);
      set.push_back(shim.v3()->handshake_hmac.has_value());
    }
  });
  EXPECT_EQ(set, (std::vector<bool>{false, true}));
  EXPECT_TRUE(shim.v3()->authenticated) << "a TLS 1.2 ServerHello authorizes at once";
  EXPECT_FALSE(shim.v3()->tls13);
}

struct V3Fixture {
  ScriptedStream* inner = nullptr;
  std::unique_ptr<shadow_tls::ShadowTlsV3Stream> stream;
  Bytes pw = bytes("pw");
  std::array<std::uint8_t, 32> random{};
  Bytes server_key, client_key;

  V3Fixture() {
    random.fill(5);
    auto s = std::make_unique<ScriptedStream>();
    inner = s.get();
    shadow_tls::RunningHmac c(pw), sv(pw), hs(pw);
    const std::uint8_t C[] = {'C'}, S[] = {'S'};
    c.update(random).update(C);
    sv.update(random).update(S);
    hs.update(random);
    stream = std::make_unique<shadow_tls::ShadowTlsV3Stream>(std::move(s), record_io::ByteQueue(), c, sv, hs);
  }
};

TEST(ShadowTlsV3Stream, WritesChainedTaggedRecords) {
  V3Fixture f;
  const Bytes data(40000, 0x33);
  run_bounded([&]() -> asio::awaitable<void> { (void)co_await f.stream->write(data); });
  const Bytes out = f.inner->written();
  shadow_tls::RunningHmac check(f.pw);
  const std::uint8_t C[] = {'C'};
  check.update(f.random).update(C);
  std::size_t at = 0;
  std::vector<std::size_t> sizes;
  while (at < out.size()) {
    const std::size_t len = static_cast<std::size_t>(out[at + 3]) << 8 | out[at + 4];
    sizes.push_back(len - 4);
    const auto chunk = std::span(out).subspan(at + 9, len - 4);
    check.update(chunk);
    const Bytes tag = check.tag(4);
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(at + 5),
                    out.begin() + static_cast<std::ptrdiff_t>(at + 9)),
              tag);
    check.update(tag);
    at += 5 + len;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
}

Bytes tagged(shadow_tls::RunningHmac& h, std::string_view data, bool chained) {
  h.update(bytes(data));
  const Bytes tag = h.tag(4);
  if (chained) h.update(tag);
  Bytes r = {23, 3, 3, 0, static_cast<std::uint8_t>(data.size() + 4)};
  r.insert(r.end(), tag.begin(), tag.end());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(ShadowTlsV3Stream, ReadsDropHandshakeRecordsAndRefuseForgeries) {
  std::string got, error;
  {
    V3Fixture f;
    shadow_tls::RunningHmac hs(f.pw), sv(f.pw);
    const std::uint8_t S[] = {'S'};
    hs.update(f.random);
    sv.update(f.random).update(S);
    f.inner->reads.push_back(tagged(hs, "ticket", false));
    f.inner->reads.push_back(tagged(sv, "one", true));
    f.inner->reads.push_back(tagged(sv, "two", true));
    f.inner->reads.push_back(tagged(hs, "late", false));
    run_bounded([&]() -> asio::awaitable<void> {
      std::uint8_t buf[64];
      for (int i = 0; i < 3; ++i) {
        auto r = co_await f.stream->read(buf);
        if (!r) {
          error = r.error().message();
          co_return;
        }
        got += std::string(reinterpret_cast<char*>(buf), *r) + ";";
      }
    });
    EXPECT_EQ(got, "one;two;");
    EXPECT_EQ(error, "shadow-tls: application data verification failed")
        << "the handshake phase ended at the first record that did not match it";
    const Bytes alert = f.inner->written();
    ASSERT_EQ(alert.size(), 31u);
    EXPECT_EQ(Bytes(alert.begin(), alert.begin() + 5), (Bytes{0x15, 3, 3, 0, 0x1A}));
  }
  struct Case {
    Bytes record;
    const char* text;
    bool alert;
  };
  const std::vector<Case> cases = {
      {{21, 3, 3, 0, 2, 2, 40}, "shadow-tls: remote alert", false},
      {{22, 3, 3, 0, 1, 0}, "shadow-tls: unexpected TLS record type 22", true},
      {{23, 3, 3, 0, 3, 1}, "shadow-tls: EOF mid-record", false},
  };
  for (const Case& c : cases) {
    V3Fixture f;
    f.inner->reads.push_back(c.record);
    std::string text;
    run_bounded([&]() -> asio::awaitable<void> {
      std::uint8_t buf[64];
      auto r = co_await f.stream->read(buf);
      if (!r) text = r.error().message();
    });
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(f.inner->written().size(), c.alert ? 31u : 0u);
  }
}

TEST(ShadowTlsOptions, ReadsThePluginOptions) {
  auto ok = shadow_tls_plugin::parse_opts(
      "host=cover.example;password=pw;version=3;strict-mode=true;skip-cert-verify=1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->host, "cover.example");
  EXPECT_EQ(ok->tls.sni, "cover.example");
  EXPECT_EQ(ok->version, 3);
  EXPECT_TRUE(ok->strict_mode);
  EXPECT_TRUE(ok->tls.skip_cert_verify);
  EXPECT_EQ(ok->password, bytes("pw"));
  struct Case {
    const char* opts;
    const char* text;
  } cases[] = {
      {"password=pw;version=3",
       "invalid config: shadow-tls: missing required 'host' opt (cover server name)"},
      {"host=a;password=pw", "invalid config: shadow-tls: missing required 'version' opt (1, 2 or 3)"},
      {"host=a;version=4", "invalid config: shadow-tls: 'version' must be 1, 2 or 3, got '4'"},
      {"host=a;version=", "invalid config: shadow-tls: 'version' must be 1, 2 or 3, got ''"},
  };
  for (const Case& c : cases) {
    auto r = shadow_tls_plugin::parse_opts(c.opts);
    ASSERT_FALSE(r) << c.opts;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(ReadAheadStream, ServesTheQueueBeforeTheInnerStream) {
  auto inner = std::make_unique<ScriptedStream>();
  inner->reads.push_back(bytes("inner"));
  record_io::ByteQueue ahead;
  ahead.push_back(bytes("ahead-"));
  ReadAheadStream s(std::move(inner), std::move(ahead));
  std::string got;
  run_bounded([&]() -> asio::awaitable<void> {
    auto all = co_await read_to_end(s);
    if (all) got = *all;
  });
  EXPECT_EQ(got, "ahead-inner");
}

// A stream that says when it has bytes, without handing any over.
class ReadyFlagStream final : public koru_common::ProxyStream, public koru_common::StreamReadiness {
 public:
  bool ready = false;
  int waits = 0;
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override {
    co_return d.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { co_return koru_common::IoResult<void>{}; }
  bool waits_readable() const noexcept override { return true; }
  bool readable_now() const noexcept override { return ready; }
  asio::awaitable<void> wait_readable() override {
    ++waits;
    ready = true;
    co_return;
  }
};

TEST(ReadAheadStream, IsReadableWhileBytesAreAheadThenAsTheStreamUnderIt) {
  {
    auto inner = std::make_unique<ReadyFlagStream>();
    ReadyFlagStream* raw = inner.get();
    record_io::ByteQueue ahead;
    ahead.push_back(bytes("x"));
    ReadAheadStream s(std::move(inner), std::move(ahead));
    EXPECT_TRUE(s.waits_readable());
    EXPECT_TRUE(s.readable_now());
    run_bounded([&]() -> asio::awaitable<void> {
      co_await s.wait_readable();  // bytes ahead: no wait on the inner stream
      EXPECT_EQ(raw->waits, 0);
      std::uint8_t b[4];
      auto n = co_await s.read(b);
      EXPECT_TRUE(n && *n == 1);
      EXPECT_FALSE(s.readable_now());
      co_await s.wait_readable();
      EXPECT_EQ(raw->waits, 1);
      EXPECT_TRUE(s.readable_now());
    });
  }
  // Over a stream that cannot tell, neither can the wrapper.
  ReadAheadStream plain(std::make_unique<ScriptedStream>(), record_io::ByteQueue());
  EXPECT_FALSE(plain.waits_readable());
}

}  // namespace
