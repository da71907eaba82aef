// VMess and VLESS outbounds: wire tables (VLESS request header and first
// write, VMess instruction and response header checks), the key derivation
// and auth id against an independent python3 oracle, bad server bytes, and
// Debian's v2ray on loopback as the real server (VMess with each body cipher,
// VLESS, TCP to an echo and UDP to a socat echo).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/log.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/socks5/adapter.hpp>

#include "aead.hpp"
#include "support/peers.hpp"
#include "support/vmess_response.hpp"
#include "vless/conn.hpp"
#include "vless/adapter.hpp"
#include "vmess/body.hpp"
#include "vmess/header.hpp"
#include "vmess/adapter.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;
using proxy_test::run_bounded;
using proxy_test::vmess_response;
using Bytes = std::vector<std::uint8_t>;
namespace vmess = koru_proxy::vmess;
namespace vless = koru_proxy::vless;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
constexpr std::array<std::uint8_t, 16> kUuid = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                                0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
constexpr const char* kUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";

Metadata to(std::string host, std::optional<asio::ip::address> ip, std::uint16_t port) {
  Metadata m;
  m.host = host;
  m.destination_ip = ip;
  m.destination_port = port;
  return m;
}

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A stream that records every inner write and serves scripted reads; each
// write accepts at most `accept` bytes.
class RecordingStream final : public ProxyStream {
 public:
  explicit RecordingStream(Bytes reads = {}, std::size_t accept = SIZE_MAX) : reads_(std::move(reads)), accept_(accept) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), reads_.size() - pos_);
    std::copy_n(reads_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(data.size(), accept_);
    writes->emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override {
    ++*flushes;
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

  std::shared_ptr<std::vector<Bytes>> writes = std::make_shared<std::vector<Bytes>>();
  std::shared_ptr<int> flushes = std::make_shared<int>(0);

 private:
  Bytes reads_;
  std::size_t pos_ = 0;
  std::size_t accept_;
};

// ---- VLESS wire ----

TEST(VlessHeader, Bytes) {
  struct Case {
    const char* what;
    std::optional<std::string_view> flow;
    vless::Command command;
    vless::Destination dest;
    std::string tail_hex;  // after version and user id
  };
  const Case cases[] = {
      {"ipv4 tcp", std::nullopt, vless::Command::Tcp, asio::ip::make_address_v4("1.2.3.4"), "00" "01" "01bb" "01" "01020304"},
      {"domain udp", std::nullopt, vless::Command::Udp, vless::Domain{"ab.c"}, "00" "02" "0035" "02" "04" "61622e63"},
      {"ipv6", std::nullopt, vless::Command::Tcp, asio::ip::make_address_v6("::1"), "00" "01" "01bb" "03" "00000000000000000000000000000001"},
      {"vision addon", vless::kVisionFlow, vless::Command::Tcp, asio::ip::make_address_v4("1.2.3.4"),
       "120a10" + hex(proxy_test::bytes("xtls-rprx-vision")) + "01" "01bb" "01" "01020304"},
      {"other flow", std::string_view("xtls-rprx-direct"), vless::Command::Tcp, asio::ip::make_address_v4("1.2.3.4"), "00" "01" "01bb" "01" "01020304"},
      {"mux", std::nullopt, vless::Command::Mux, vless::Domain{}, "00" "03"},
      {"empty domain", std::nullopt, vless::Command::Tcp, vless::Domain{}, "00" "01" "01bb" "02" "00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    const std::uint16_t port = c.command == vless::Command::Udp ? 53 : 443;
    vless::write_request_header(out, kUuid, c.flow, c.command, port, c.dest);
    EXPECT_EQ(hex(out), "00" + hex(kUuid) + c.tail_hex) << c.what;
  }
}

TEST(VlessHeader, DestinationLimits) {
  EXPECT_TRUE(vless::destination_address(to(std::string(255, 'a'), std::nullopt, 1)));
  auto too_long = vless::destination_address(to(std::string(256, 'a'), std::nullopt, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "vless: domain '" + std::string(20, 'a') + "…' is 256 bytes; max 255 (would be silently truncated)");
  // An address literal in the host travels as a domain.
  auto literal = vless::destination_address(to("10.0.0.1", kV4, 1));
  ASSERT_TRUE(literal);
  EXPECT_TRUE(std::holds_alternative<vless::Domain>(*literal));
}

TEST(VlessConn, DeferredHeaderJoinsTheFirstWrite) {
  struct Case {
    const char* what;
    std::size_t accept;
    std::vector<std::size_t> expect_writes;
  };
  const Case cases[] = {
      {"one write of 36", SIZE_MAX, {36}},
      {"header exactly, payload second", 26, {26, 10}},
      {"five at a time", 5, {5, 5, 5, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_unique<RecordingStream>(Bytes{}, c.accept);
    auto writes = rec->writes;
    auto conn = vless::VlessConn::new_deferred(std::move(rec), kUuid, std::nullopt, vless::Command::Tcp, 80,
                                               asio::ip::make_address_v4("1.2.3.4"));
    std::size_t reported = 0;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      const Bytes payload(10, 0x42);
      auto n = co_await conn->write(payload);
      reported = n.value_or(0);
    }));
    std::vector<std::size_t> sizes;
    for (const auto& w : *writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.expect_writes) << c.what;
    // Payload bytes only, never more than the caller's buffer.
    EXPECT_LE(reported, 10u) << c.what;
    EXPECT_GT(reported, 0u) << c.what;
    if (c.accept == SIZE_MAX) {
      EXPECT_EQ(reported, 10u);
    }
  }
}

// A stream whose writes yield once before they complete, so that a read and
// a write of the layer above overlap.
class YieldingStream final : public ProxyStream {
 public:
  explicit YieldingStream(Bytes reads) : reads_(std::move(reads)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), reads_.size() - pos_);
    std::copy_n(reads_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    co_await t.async_wait(asio::use_awaitable);
    wire->insert(wire->end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::shared_ptr<Bytes> wire = std::make_shared<Bytes>();

 private:
  Bytes reads_;
  std::size_t pos_ = 0;
};

TEST(VlessConn, OverlappingReadAndWriteSendTheHeaderOnce) {
  for (bool read_first : {true, false}) {
    auto inner = std::make_unique<YieldingStream>(Bytes{0x00, 0x00, 'o', 'k'});
    auto wire = inner->wire;
    auto conn = vless::VlessConn::new_deferred(std::move(inner), kUuid, std::nullopt, vless::Command::Tcp, 80,
                                               asio::ip::make_address_v4("1.2.3.4"));
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto reader = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 8> buf{};
        auto n = co_await conn->read(buf);
        got = n ? std::string(reinterpret_cast<char*>(buf.data()), *n) : n.error().message();
      };
      auto writer = [&]() -> asio::awaitable<void> { (void)co_await conn->write(proxy_test::bytes("payload")); };
      if (read_first) {
        co_await (reader() && writer());
      } else {
        co_await (writer() && reader());
      }
    }));
    EXPECT_EQ(got, "ok");
    ASSERT_EQ(wire->size(), 26u + 7u) << (read_first ? "read first" : "write first");
    EXPECT_EQ(std::string(wire->end() - 7, wire->end()), "payload");
  }
}

TEST(VlessConn, ResponseHeaders) {
  struct Case {
    const char* what;
    Bytes server;
    std::string expect;  // payload read, or the error text
  };
  const Case cases[] = {
      {"no addon", {0x00, 0x00, 'h', 'i'}, "hi"},
      {"addon discarded", {0x00, 0x03, 9, 9, 9, 'x'}, "x"},
      {"version", {0x01, 0x00, 'x'}, "vless: version mismatch: expected 0x00, got 0x01"},
      {"closed after one byte", {0x00}, "vless: server closed before response header"},
      {"closed in addon", {0x00, 0x04, 1}, "vless: EOF during addon discard"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_unique<RecordingStream>(c.server);
    auto writes = rec->writes;
    auto flushes = rec->flushes;
    auto conn = vless::VlessConn::new_deferred(std::move(rec), kUuid, std::nullopt, vless::Command::Tcp, 80,
                                               asio::ip::make_address_v4("1.2.3.4"));
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> buf{};
      auto n = co_await conn->read(buf);
      got = n ? std::string(reinterpret_cast<char*>(buf.data()), *n) : n.error().message();
    }));
    EXPECT_EQ(got, c.expect) << c.what;
    // The header went out alone and was flushed before the read.
    ASSERT_EQ(writes->size(), 1u) << c.what;
    EXPECT_EQ((*writes)[0].size(), 26u) << c.what;
    EXPECT_GE(*flushes, 1) << c.what;
  }
}

TEST(VlessPacket, FramesAndLimits) {
  auto rec = std::make_unique<RecordingStream>(Bytes{0x00, 0x00, 0x05, 0xDC});
  auto writes = rec->writes;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    vless::VlessPacketConn conn(ex, std::move(rec), SocketAddr{asio::ip::address_v4::any(), 53});
    EXPECT_EQ((co_await conn.send_to({}, {})).value_or(99), 0u);
    const Bytes big(65535, 1);
    EXPECT_EQ((co_await conn.send_to(big, {})).value_or(0), 65535u);
    const Bytes too_big(65536, 1);
    auto refused = co_await conn.send_to(too_big, {});
    EXPECT_EQ(refused ? std::string("sent") : refused.error().message(), "Proxy error: vless udp: datagram 65536B exceeds u16 frame limit");
    // A 1500-byte length with a server that then closes.
    std::array<std::uint8_t, 1024> buf{};
    auto got = co_await conn.recv_from(buf);
    EXPECT_EQ(got ? std::string("got") : got.error().message(), "IO error: vless: EOF while reading UDP packet payload");
    auto after = co_await conn.send_to(proxy_test::bytes("x"), {});
    EXPECT_EQ(after ? std::string("sent") : after.error().message(), "Proxy error: udp-over-tcp: connection desynced by an earlier incomplete frame");
    EXPECT_FALSE(conn.local_addr());
  }));
  ASSERT_GE(writes->size(), 2u);
  EXPECT_EQ(hex((*writes)[0]), "0000");
  EXPECT_EQ((*writes)[1].size(), 65537u);
  EXPECT_EQ((*writes)[1][0], 0xFF);
  EXPECT_EQ((*writes)[1][1], 0xFF);
}

// ---- VMess wire ----

std::span<const std::uint8_t> txt(std::string_view s) { return proxy_test::bytes(s); }

TEST(VmessKdf, MatchesThePythonOracle) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is not installed");
  const vmess::Key16 key = vmess::command_key(kUuid);
  const Bytes aid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes nonce = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11};
  struct Case {
    std::vector<std::span<const std::uint8_t>> path;
    std::string args;
  };
  const Case cases[] = {
      {{txt("VMess AEAD KDF"), txt("AES Auth ID Encryption")}, "'AES Auth ID Encryption'"},
      {{txt("VMess AEAD KDF"), txt("AEAD Resp Header Len Key")}, "'AEAD Resp Header Len Key'"},
      {{txt("VMess AEAD KDF"), txt("VMess Header AEAD Key"), aid, nonce},
       "'VMess Header AEAD Key' hex:" + hex(aid) + " hex:" + hex(nonce)},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> got{};
    if (c.path.size() == 2) got = vmess::kdf({c.path[0], c.path[1]}, key);
    else got = vmess::kdf({c.path[0], c.path[1], c.path[2], c.path[3]}, key);
    EXPECT_EQ(hex(got), run("/usr/bin/python3 data/vmess_oracle.py kdf " + hex(key) + " " + c.args)) << c.args;
  }
}

TEST(VmessAuthId, MatchesThePythonOracleAndCarriesItsCrc) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules("cryptography"), "python3-cryptography is not installed");
  const vmess::Key16 key = vmess::command_key(kUuid);
  for (std::uint64_t secs : {0ull, 1700000000ull, 4102444800ull}) {
    const std::array<std::uint8_t, 4> rnd = {0xDE, 0xAD, 0xBE, static_cast<std::uint8_t>(secs)};
    const auto aid = vmess::auth_id(key, secs, rnd);
    EXPECT_EQ(hex(aid), run(fmt::format("/usr/bin/python3 data/vmess_oracle.py authid {} {} {}", hex(key), secs, hex(rnd))));
  }
  EXPECT_EQ(vmess::crc32(txt("123456789")), 0xCBF43926u);
  EXPECT_EQ(vmess::fnv1a32(txt("a")), 0xE40C292Cu);
}

// Opens a sealed request header with the server's derivations.
Bytes open_instruction(const vmess::Key16& key, const Bytes& h) {
  const std::span<const std::uint8_t> aid(h.data(), 16);
  const std::span<const std::uint8_t> nonce(h.data() + 34, 8);
  auto d = [&](std::string_view label) { return vmess::kdf({txt("VMess AEAD KDF"), txt(label), aid, nonce}, key); };
  const auto lk = d("VMess Header AEAD Key_Length");
  const auto ln = d("VMess Header AEAD Nonce_Length");
  Bytes len(h.begin() + 16, h.begin() + 18);
  koru_proxy::AeadKey lkey(EVP_aead_aes_128_gcm(), std::span<const std::uint8_t>(lk.data(), 16));
  if (!lkey.open_detached(std::span<const std::uint8_t, 12>(ln.data(), 12), aid, len,
                          std::span<const std::uint8_t, 16>(h.data() + 18, 16)))
    return {};
  const std::size_t n = (std::size_t(len[0]) << 8) | len[1];
  if (h.size() != 42 + n + 16) return {};
  const auto hk = d("VMess Header AEAD Key");
  const auto hn = d("VMess Header AEAD Nonce");
  Bytes ins(h.begin() + 42, h.begin() + 42 + static_cast<std::ptrdiff_t>(n));
  koru_proxy::AeadKey hkey(EVP_aead_aes_128_gcm(), std::span<const std::uint8_t>(hk.data(), 16));
  if (!hkey.open_detached(std::span<const std::uint8_t, 12>(hn.data(), 12), aid, ins,
                          std::span<const std::uint8_t, 16>(h.data() + 42 + n, 16)))
    return {};
  return ins;
}

TEST(VmessRequestHeader, InstructionTable) {
  const vmess::Key16 key = vmess::command_key(kUuid);
  struct Case {
    const char* what;
    Metadata m;
    vmess::Command command;
    std::uint8_t security;
    std::size_t fixed;  // instruction length without padding
    std::uint8_t atyp;  // 0: none
  };
  const Case cases[] = {
      {"ipv4", to("", asio::ip::make_address("1.2.3.4"), 80), vmess::Command::Tcp, 0, 45 + 4, 1},
      {"ipv6", to("", asio::ip::make_address("::1"), 80), vmess::Command::Udp, 1, 57 + 4, 3},
      {"literal host is a domain", to("10.0.0.1", kV4, 80), vmess::Command::Tcp, 2, 42 + 8 + 4, 2},
      {"255-byte domain", to(std::string(255, 'd'), std::nullopt, 80), vmess::Command::Tcp, 0, 42 + 255 + 4, 2},
      {"mux ignores the destination", Metadata{}, vmess::Command::Mux, 0, 38 + 4, 0},
  };
  for (const auto& c : cases) {
    auto header = vmess::seal_request_header(key, c.security, c.command, c.m);
    ASSERT_TRUE(header) << c.what;
    const Bytes ins = open_instruction(key, header->header);
    ASSERT_FALSE(ins.empty()) << c.what;
    const std::size_t padding = ins[35] >> 4;
    EXPECT_EQ(ins.size(), c.fixed + padding) << c.what;
    EXPECT_EQ(ins[0], 1);
    EXPECT_EQ(Bytes(ins.begin() + 1, ins.begin() + 17), Bytes(header->body_iv.begin(), header->body_iv.end()));
    EXPECT_EQ(Bytes(ins.begin() + 17, ins.begin() + 33), Bytes(header->body_key.begin(), header->body_key.end()));
    EXPECT_EQ(ins[33], header->response_auth);
    EXPECT_EQ(ins[34], 0x01);
    EXPECT_EQ(ins[35] & 0x0F, c.security + 3) << c.what;
    EXPECT_EQ(ins[37], static_cast<std::uint8_t>(c.command) + 1);
    if (c.atyp) {
      EXPECT_EQ(ins[38], 0);
      EXPECT_EQ(ins[39], 80);
      EXPECT_EQ(ins[40], c.atyp) << c.what;
    }
    const std::uint32_t fnv = vmess::fnv1a32(std::span<const std::uint8_t>(ins.data(), ins.size() - 4));
    EXPECT_EQ(hex(std::span<const std::uint8_t>(ins.data() + ins.size() - 4, 4)), fmt::format("{:08x}", fnv));
  }
  auto long_host = vmess::seal_request_header(key, 0, vmess::Command::Tcp, to(std::string(256, 'd'), std::nullopt, 1));
  ASSERT_FALSE(long_host);
  EXPECT_EQ(long_host.error(), "vmess: domain too long (256 bytes, max 255)");
  auto nothing = vmess::seal_request_header(key, 0, vmess::Command::Tcp, Metadata{});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "vmess: no destination address");
}

TEST(VmessResponseHeader, Checks) {
  vmess::Key16 rk{}, ri{};
  rk[0] = 7;
  ri[0] = 9;
  const Bytes good = vmess_response(rk, ri, {0x42, 0, 0, 0});
  Bytes flipped = good;
  flipped[20] ^= 1;
  Bytes flipped_len = good;
  flipped_len[0] ^= 1;
  struct Case {
    const char* what;
    Bytes server;
    std::string expect;
  };
  const Case cases[] = {
      {"good", good, "ok"},
      {"wrong byte", vmess_response(rk, ri, {0x43, 0, 0, 0}),
       "vmess: response header verification byte mismatch"},
      {"empty response", vmess_response(rk, ri, {}), "vmess: response header verification byte mismatch"},
      {"length tampered", flipped_len, "vmess: response length AEAD open failed"},
      {"body tampered", flipped, "vmess: response header AEAD open failed"},
      {"ten length bytes", Bytes(good.begin(), good.begin() + 10), "early eof"},
  };
  for (const auto& c : cases) {
    RecordingStream s(c.server);
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto r = co_await vmess::read_response_header(s, rk, ri, 0x42);
      got = r ? "ok" : r.error().message();
    }));
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

TEST(VmessBody, RecordsAndLimits) {
  vmess::Key16 key{}, iv{};
  iv[2] = 0x55;
  struct Case {
    std::uint8_t security;
    std::size_t max_plain;
  };
  for (const Case c : {Case{0, 65519}, Case{1, 65519}, Case{2, 65535}}) {
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      RecordingStream sink;
      vmess::BodyCipher writer(c.security, key, iv);
      const Bytes max(c.max_plain, 3);
      EXPECT_TRUE(co_await vmess::write_record(writer, sink, max)) << int(c.security);
      const Bytes over(c.max_plain + 1, 3);
      auto refused = co_await vmess::write_record(writer, sink, over);
      EXPECT_FALSE(refused);
      EXPECT_TRUE(co_await vmess::write_record(writer, sink, Bytes{}));
      Bytes wire;
      for (const auto& w : *sink.writes) wire.insert(wire.end(), w.begin(), w.end());
      wire.push_back(0);
      wire.push_back(0);
      RecordingStream source(wire);
      vmess::BodyCipher reader(c.security, key, iv);
      Bytes out;
      auto r1 = co_await vmess::read_record(reader, source, out);
      EXPECT_TRUE(r1 && *r1);
      EXPECT_EQ(out.size(), c.max_plain);
      auto r2 = co_await vmess::read_record(reader, source, out);
      if (c.security == 2) {
        // An empty plain record is the length 0: the end of the stream.
        EXPECT_TRUE(r2 && !*r2);
        co_return;
      }
      EXPECT_TRUE(r2 && *r2) << "an empty sealed record is a record, not the end";
      EXPECT_TRUE(out.empty());
      auto r3 = co_await vmess::read_record(reader, source, out);
      EXPECT_TRUE(r3 && !*r3);
    }));
  }
  // Bad server bytes.
  struct Bad {
    const char* what;
    Bytes wire;
    std::string expect;
  };
  const Bad bad[] = {
      {"short sealed record", {0x00, 0x05, 1, 2, 3, 4, 5}, "vmess body: record authentication failed"},
      {"forged record", Bytes{0x00, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, "vmess body: record authentication failed"},
      {"one length byte", {0x00}, "early eof"},
      {"cut body", {0x00, 0x20, 1}, "early eof"},
  };
  for (const auto& b : bad) {
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      RecordingStream source(b.wire);
      vmess::BodyCipher reader(0, key, iv);
      Bytes out;
      auto r = co_await vmess::read_record(reader, source, out);
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), b.expect) << b.what;
    }));
  }
  // ChaCha20-Poly1305 keys are MD5(k) || MD5(MD5(k)).
  EXPECT_EQ(vmess::body_aead_key(1, key).size(), 32u);
  EXPECT_EQ(vmess::body_aead_key(0, key).size(), 16u);
  EXPECT_TRUE(vmess::body_aead_key(2, key).empty());
}

TEST(VmessBody, CounterWrapsWithOneWarning) {
  koru_common::log::Capture logs;
  vmess::Key16 key{}, iv{};
  vmess::BodyCipher c(0, key, iv);
  c.counter = 0xFFFF;
  const auto last = c.next_nonce("write");
  EXPECT_EQ(last[0], 0xFF);
  EXPECT_EQ(c.counter, 0);
  c.counter = 0xFFFF;
  (void)c.next_nonce("write");
  EXPECT_EQ(logs.count(koru_common::log::Level::Warn, "record counter wrapped"), 1u);
}

// A server's answer for a UDP association: response header, then records.
Bytes server_answer(const vmess::RequestHeader& h, std::uint8_t security, const std::vector<Bytes>& datagrams,
                    std::uint8_t auth) {
  const auto rk = vmess::response_half(h.body_key);
  const auto ri = vmess::response_half(h.body_iv);
  Bytes out = vmess_response(rk, ri, {auth, 0, 0, 0});
  vmess::BodyCipher w(security, rk, ri);
  for (const auto& d : datagrams) {
    RecordingStream sink;
    bool ok = false;
    run_bounded([&]() -> asio::awaitable<void> { ok = static_cast<bool>(co_await vmess::write_record(w, sink, d)); });
    EXPECT_TRUE(ok);
    for (const auto& piece : *sink.writes) out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(VmessPacket, DatagramsLimitsAndClose) {
  const vmess::Key16 key = vmess::command_key(kUuid);
  auto h = vmess::seal_request_header(key, 0, vmess::Command::Udp, to("", kV4, 53));
  ASSERT_TRUE(h);
  const SocketAddr peer{kV4, 53};
  koru_common::log::Capture logs;
  auto rec = std::make_unique<RecordingStream>(
      server_answer(*h, 0, {Bytes(1500, 7), Bytes{1, 2, 3}}, h->response_auth));
  auto writes = rec->writes;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<vmess::VmessPacketConn>(ex, std::move(rec), *h, 0, peer);
    EXPECT_EQ((co_await conn->send_to({}, peer)).value_or(99), 0u);
    EXPECT_TRUE(writes->empty()) << "a 0-byte datagram sends nothing";
    auto big = co_await conn->send_to(Bytes(65520, 1), peer);
    EXPECT_EQ(big ? std::string("sent") : big.error().message(), "Proxy error: vmess udp: packet too large (65520 > 65519)");
    EXPECT_EQ((co_await conn->send_to(Bytes(65519, 1), peer)).value_or(0), 65519u);
    EXPECT_EQ(writes->size(), 1u);
    if (writes->size() != 1) co_return;
    EXPECT_EQ((*writes)[0][0], 0xFF);
    EXPECT_EQ((*writes)[0][1], 0xFF);
    std::array<std::uint8_t, 1000> buf{};
    auto first = co_await conn->recv_from(buf);
    EXPECT_EQ(first ? first->size : 0u, 1000u);
    auto second = co_await conn->recv_from(buf);
    EXPECT_EQ(second ? second->size : 0u, 3u) << "the next receive starts at the next record";
    if (second) {
      EXPECT_EQ(second->from, peer);
    }
    // The server ends: the association is over for good.
    auto ended = co_await conn->recv_from(buf);
    EXPECT_EQ(ended ? std::string("got") : ended.error().message(), "IO error: vmess udp: peer closed the association");
    auto after = co_await conn->send_to(proxy_test::bytes("x"), peer);
    EXPECT_EQ(after ? std::string("sent") : after.error().message(),
              "Proxy error: udp-over-tcp: connection desynced by an earlier incomplete frame");
    EXPECT_TRUE(conn->close());
  }));
  EXPECT_EQ(logs.count(koru_common::log::Level::Debug, "datagram truncated"), 1u);
  EXPECT_EQ(writes->size(), 1u) << "close after a desync sends nothing";

  // A healthy association sends the end marker once, however often close is called.
  auto rec2 = std::make_unique<RecordingStream>();
  auto writes2 = rec2->writes;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<vmess::VmessPacketConn>(ex, std::move(rec2), *h, 0, peer);
    EXPECT_TRUE(conn->close());
    EXPECT_TRUE(conn->close());
    EXPECT_TRUE(conn->close());
    asio::steady_timer yield(ex, std::chrono::milliseconds(0));
    co_await yield.async_wait(asio::use_awaitable);
  }));
  ASSERT_EQ(writes2->size(), 1u);
  EXPECT_EQ(hex((*writes2)[0]), "0000");

  // A wrong response authentication byte fails the first receive and desyncs.
  auto rec3 = std::make_unique<RecordingStream>(server_answer(*h, 0, {Bytes{1}}, h->response_auth ^ 1));
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    vmess::VmessPacketConn conn(ex, std::move(rec3), *h, 0, peer);
    std::array<std::uint8_t, 64> buf{};
    auto got = co_await conn.recv_from(buf);
    EXPECT_EQ(got ? std::string("got") : got.error().message(),
              "IO error: vmess: response header verification byte mismatch");
    auto again = co_await conn.send_to(proxy_test::bytes("x"), peer);
    EXPECT_FALSE(again);
  }));
}

TEST(VmessConn, BadResponseEndsTheReadSide) {
  const vmess::Key16 key = vmess::command_key(kUuid);
  auto h = vmess::seal_request_header(key, 1, vmess::Command::Tcp, to("", kV4, 80));
  ASSERT_TRUE(h);
  koru_common::log::Capture logs;
  struct Case {
    const char* what;
    Bytes server;
    std::string expect;
    const char* warning;
  };
  Bytes good = server_answer(*h, 1, {Bytes{'o', 'k'}}, h->response_auth);
  Bytes forged = good;
  forged.back() ^= 1;
  // Two records in one delivery: the second is opened where it lies in the
  // read buffer, within the same read.
  Bytes forged_second = server_answer(*h, 1, {Bytes{'o', 'k'}, Bytes{'!', '!'}}, h->response_auth);
  forged_second.back() ^= 1;
  const Case cases[] = {
      {"good", good, "ok", nullptr},
      {"two records", server_answer(*h, 1, {Bytes{'o', 'k'}, Bytes{'!', '!'}}, h->response_auth), "ok!!", nullptr},
      {"good then forged", forged_second, "ok", "read side closed: vmess body: record authentication failed"},
      {"wrong auth byte", server_answer(*h, 1, {Bytes{'o', 'k'}}, h->response_auth ^ 1), "", "response header decode failed"},
      {"forged record", forged, "", "read side closed"},
  };
  for (const auto& c : cases) {
    logs.clear();
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto conn = std::make_unique<vmess::VmessConn>(std::make_unique<RecordingStream>(c.server), *h, 1);
      std::array<std::uint8_t, 16> buf{};
      auto n = co_await conn->read(buf);
      got = n ? std::string(reinterpret_cast<char*>(buf.data()), *n) : "error";
    }));
    EXPECT_EQ(got, c.expect) << c.what;
    if (c.warning) {
      EXPECT_TRUE(logs.contains(koru_common::log::Level::Warn, c.warning)) << c.what;
    }
  }
}

// The adapters against a loopback server that records what arrives.
struct Recorder {
  asio::io_context io;
  std::shared_ptr<std::string> got = std::make_shared<std::string>();
  std::unique_ptr<proxy_test::ScriptedServer> server;
  Recorder() {
    server = std::make_unique<proxy_test::ScriptedServer>(io, [got = got](ProxyStreamPtr s) -> asio::awaitable<void> {
      *got = co_await proxy_test::read_to_end(*s);
    });
  }
  // Runs `body` and the server on one context until both are done.
  void run(std::function<asio::awaitable<void>(std::uint16_t)> body) {
    bool finished = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> {
          co_await body(server->port());
          finished = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(finished);
  }
};

TEST(VlessAdapter, WhenTheHeaderLeaves) {
  struct Case {
    const char* what;
    bool vision;
    std::string host;
    std::string expect_at_dial;  // "" or "error: ..." for a failed dial
    std::size_t at_dial;         // bytes on the wire when the dial returned
  };
  const Case cases[] = {
      {"no flow: header flushed at dial", false, "example.com", "", 1 + 16 + 1 + 1 + 2 + 1 + 1 + 11},
      {"vision: nothing before the first write", true, "example.com", "", 0},
      {"256-byte host: refused before any byte", false, std::string(256, 'h'),
       "error: Not supported: vless: domain 'hhhhhhhhhhhhhhhhhhhh…' is 256 bytes; max 255 (would be silently truncated)", 0},
  };
  for (const auto& c : cases) {
    Recorder rec;
    std::string dial;
    std::size_t on_wire = 99;
    rec.run([&](std::uint16_t port) -> asio::awaitable<void> {
      koru_proxy::VlessAdapter adapter("v", "127.0.0.1", port, kUuid, false, {}, nullptr, c.vision);
      auto stream = co_await adapter.dial_tcp(to(c.host, std::nullopt, 443));
      if (!stream) dial = "error: " + stream.error().message();
      // Dropping the stream closes the connection without sending anything still held.
    });
    on_wire = rec.got->size();
    EXPECT_EQ(dial, c.expect_at_dial) << c.what;
    EXPECT_EQ(on_wire, c.at_dial) << c.what;
  }
}

TEST(VlessAdapter, VisionUdpFallbackWarnsOnce) {
  koru_common::log::Capture logs;
  Recorder rec;
  rec.run([&](std::uint16_t port) -> asio::awaitable<void> {
    koru_proxy::VlessAdapter adapter("v", "127.0.0.1", port, kUuid, true, {}, nullptr, true);
    Metadata m = to("dns.example", std::nullopt, 53);
    m.network = koru_common::NetworkType::Udp;
    auto a = co_await adapter.dial_udp(m);
    auto b = co_await adapter.dial_udp(m);
    EXPECT_TRUE(a && b);
  });
  EXPECT_EQ(logs.count(koru_common::log::Level::Warn, "fell back to a bare Cmd::Udp request"), 1u);
}

TEST(VmessAdapter, UdpSwitchAndCommandKey) {
  koru_proxy::VmessAdapter off("v", "127.0.0.1", 1, kUuid, koru_proxy::VmessSecurity::Aes128Gcm, false, {}, nullptr);
  EXPECT_FALSE(off.support_udp());
  std::string err;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await off.dial_udp(to("", kV4, 53));
    err = r ? "" : r.error().message();
  }));
  EXPECT_EQ(err, "Not supported: vmess UDP is disabled for this proxy (set `udp: true`)");
  koru_common::log::Capture logs;
  koru_proxy::VmessAdapter none("w", "127.0.0.1", 2, kUuid, koru_proxy::VmessSecurity::None, true, {}, nullptr);
  EXPECT_EQ(none.command_key(), off.command_key()) << "the command key depends on the user id only";
  EXPECT_EQ(logs.count(koru_common::log::Level::Warn, "body records travel unencrypted"), 1u);
}

// ---- Debian's v2ray as the server ----

// True once a UDP echo on 127.0.0.1:port answers (bounded: about 5 seconds).
bool udp_echo_ready(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  const timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ready = false;
  for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char buf[16];
    ready = ::recv(fd, buf, sizeof buf, 0) == 4;
  }
  ::close(fd);
  return ready;
}

class V2rayPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v2ray = proxy_test::find_program("v2ray");
    KORU_REQUIRE_PEER(v2ray, "v2ray is not installed (scripts/setup installs it)");
    vmess_port_ = proxy_test::free_port();
    vless_port_ = proxy_test::free_port();
    while (vless_port_ == vmess_port_) vless_port_ = proxy_test::free_port();
    const auto conf = dir_.write("config.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
      "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
      "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                            vmess_port_, kUuidText, vless_port_, kUuidText));
    peer_ = proxy_test::Peer::start({*v2ray, "-config", conf.string()}, dir_.path() / "v2ray.log");
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(proxy_test::accepting(vmess_port_));
    ASSERT_TRUE(proxy_test::accepting(vless_port_));
  }

  // Runs `body` with a TCP echo on its own thread and a socat UDP echo.
  void with_echoes(std::function<asio::awaitable<void>(std::uint16_t tcp, std::uint16_t udp)> body) {
    std::uint16_t udp = 0;
    std::unique_ptr<proxy_test::Peer> socat;
    if (auto prog = proxy_test::find_program("socat")) {
      udp = proxy_test::free_port(proxy_test::PortUse::Udp);
      socat = proxy_test::Peer::start({*prog, fmt::format("UDP4-RECVFROM:{},bind=127.0.0.1,fork", udp), "PIPE"},
                                      dir_.path() / "socat.log");
      EXPECT_TRUE(udp_echo_ready(udp));
    }
    asio::io_context io;
    proxy_test::TcpEcho tcp(io, kV4);
    std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await body(tcp.port(), udp); }, std::chrono::seconds(18)));
    io.stop();
    runner.join();
  }

  proxy_test::TempDir dir_;
  std::uint16_t vmess_port_ = 0;
  std::uint16_t vless_port_ = 0;
  std::unique_ptr<proxy_test::Peer> peer_;
};

asio::awaitable<void> udp_round(koru_common::OutboundAdapter& adapter, std::uint16_t udp, const char* what) {
  Metadata m = to("", kV4, udp);
  m.network = koru_common::NetworkType::Udp;
  auto conn = co_await adapter.dial_udp(m);
  EXPECT_TRUE(conn) << what << ": " << (conn ? "" : conn.error().message());
  if (!conn) co_return;
  for (std::string text : {"first datagram", "second"}) {
    auto sent = co_await (*conn)->send_to(proxy_test::bytes(text), SocketAddr{kV4, udp});
    EXPECT_EQ(sent.value_or(0), text.size()) << what;
    std::array<std::uint8_t, 1500> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got) << what << ": " << (got ? "" : got.error().message());
    if (!got) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), text) << what;
    EXPECT_EQ(got->from, (SocketAddr{kV4, udp})) << what;
  }
  EXPECT_TRUE((*conn)->close());
  EXPECT_TRUE((*conn)->close());
}

TEST_F(V2rayPeer, VmessEachCipherTcpAndUdp) {
  using koru_proxy::VmessSecurity;
  for (auto security : {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    koru_proxy::VmessAdapter adapter("v2", "127.0.0.1", vmess_port_, kUuid, security, true, {}, nullptr);
    const auto what = fmt::format("security {}", static_cast<int>(security));
    with_echoes([&](std::uint16_t tcp, std::uint16_t udp) -> asio::awaitable<void> {
      for (auto m : {to("127.0.0.1", std::nullopt, tcp), to("", kV4, tcp)}) {
        auto stream = co_await adapter.dial_tcp(m);
        EXPECT_TRUE(stream) << what << ": " << (stream ? "" : stream.error().message());
        if (!stream) co_return;
        EXPECT_EQ(co_await proxy_test::echo_round(**stream, "over vmess"), "over vmess") << what;
        // More than one record each way.
        std::string big(100000, 'z');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(co_await proxy_test::echo_round(**stream, big), big) << what;
      }
      if (udp) co_await udp_round(adapter, udp, what.c_str());
    });
  }
}

TEST_F(V2rayPeer, VlessTcpAndUdp) {
  koru_proxy::VlessAdapter adapter("v2", "127.0.0.1", vless_port_, kUuid, true, {}, nullptr);
  with_echoes([&](std::uint16_t tcp, std::uint16_t udp) -> asio::awaitable<void> {
    auto stream = co_await adapter.dial_tcp(to("127.0.0.1", std::nullopt, tcp));
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
    if (!stream) co_return;
    EXPECT_EQ(co_await proxy_test::echo_round(**stream, "over vless"), "over vless");
    const std::string big(100000, 'q');
    EXPECT_EQ(co_await proxy_test::echo_round(**stream, big), big);
    if (udp) co_await udp_round(adapter, udp, "vless");
  });
}

// A relay chain whose first hop is dante-server: VMess and VLESS run their
// requests over the stream the SOCKS5 hop opened to v2ray.
TEST_F(V2rayPeer, ConnectOverASocks5Hop) {
  auto danted = proxy_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted (dante-server) is not installed (scripts/setup installs it)");
  const std::uint16_t socks_port = proxy_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir_, socks_port);
  ASSERT_TRUE(dante);
  ASSERT_TRUE(proxy_test::accepting(socks_port));
  koru_proxy::Socks5Adapter socks("dante", "127.0.0.1", socks_port, std::nullopt, false, false, nullptr);
  koru_proxy::VmessAdapter vm("vm", "127.0.0.1", vmess_port_, kUuid, koru_proxy::VmessSecurity::Aes128Gcm, false,
                              {}, nullptr);
  koru_proxy::VlessAdapter vl("vl", "127.0.0.1", vless_port_, kUuid, false, {}, nullptr);
  with_echoes([&](std::uint16_t tcp, std::uint16_t) -> asio::awaitable<void> {
    for (auto [hop, port] : {std::pair<koru_common::OutboundAdapter*, std::uint16_t>{&vm, vmess_port_},
                             std::pair<koru_common::OutboundAdapter*, std::uint16_t>{&vl, vless_port_}}) {
      auto first = co_await socks.dial_tcp(to("127.0.0.1", std::nullopt, port));
      EXPECT_TRUE(first) << (first ? "" : first.error().message());
      if (!first) co_return;
      auto stream = co_await hop->connect_over(std::move(*first), to("127.0.0.1", std::nullopt, tcp));
      EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
      if (!stream) co_return;
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, "two hops"), "two hops") << hop->name();
    }
  });
}

TEST(VmessVlessBuilders, RegisteredAndRefusingWhatIsNotBuilt) {
  auto& registry = koru_proxy::OutboundBuilderRegistry::global();
  koru_proxy::OutboundBuildContext ctx{"n", nullptr};
  koru_proxy::VmessOptions vm;
  vm.server = "127.0.0.1";
  vm.port = 1;
  auto ok = registry.find(koru_common::AdapterType::Vmess)(koru_proxy::OutboundSpec(vm), ctx);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->adapter_type(), koru_common::AdapterType::Vmess);
  EXPECT_EQ((*ok)->detail_text(), "127.0.0.1:1");
  vm.mux = koru_proxy::MuxOptions{};
  auto mux = registry.find(koru_common::AdapterType::Vmess)(koru_proxy::OutboundSpec(vm), ctx);
  ASSERT_FALSE(mux);
  EXPECT_NE(mux.error().text.find("multiplexer"), std::string::npos);

  koru_proxy::VlessOptions vl;
  vl.server = "127.0.0.1";
  vl.port = 1;
  EXPECT_TRUE(registry.find(koru_common::AdapterType::Vless)(koru_proxy::OutboundSpec(vl), ctx));
  vl.mux = koru_proxy::MuxOptions{};
  auto vmux = registry.find(koru_common::AdapterType::Vless)(koru_proxy::OutboundSpec(vl), ctx);
  ASSERT_FALSE(vmux);
  EXPECT_NE(vmux.error().text.find("multiplexer"), std::string::npos);
}

// Every stream transport builds under both protocols, behind TLS or not; the
// XHTTP settings its requests would refuse fail the build in the layer's
// own words.
TEST(VmessVlessBuilders, EachTransportBuilds) {
  auto& registry = koru_proxy::OutboundBuilderRegistry::global();
  const koru_proxy::OutboundBuildContext ctx{"n", nullptr};
  const auto xhttp = [](auto&& edit) {
    koru_proxy::XhttpOptions o;
    o.hosts = {"cdn.test"};
    o.scheme = "http";
    edit(o);
    return koru_proxy::StreamLayer(koru_proxy::XhttpLayer{std::move(o)});
  };
  const auto as_is = [](koru_proxy::XhttpOptions&) {};
  struct Case {
    const char* name;
    std::vector<koru_proxy::StreamLayer> layers;
    std::optional<std::string> error;  // none: built
  };
  const std::vector<Case> cases = {
      {"ws", {koru_proxy::WsConfig{"/", "cdn.test", {}, std::nullopt, 0}}, std::nullopt},
      {"h2", {koru_proxy::H2Layer{"/", {"cdn.test"}}}, std::nullopt},
      {"grpc", {koru_proxy::GrpcLayer{"GunService", "cdn.test"}}, std::nullopt},
      {"http-upgrade", {koru_proxy::HttpUpgradeLayer{"/", {}, "cdn.test"}}, std::nullopt},
      {"xhttp", {xhttp(as_is)}, std::nullopt},
      {"xhttp behind tls",
       {koru_proxy::TlsOptions{"cdn.test", {"h2"}, false, std::nullopt, std::nullopt, std::nullopt},
        xhttp([](koru_proxy::XhttpOptions& o) { o.scheme = "https"; })},
       std::nullopt},
      {"xhttp padding over its cap",
       {xhttp([](koru_proxy::XhttpOptions& o) { o.padding_max = 70000; })},
       "xhttp: x_padding_bytes max (70000) exceeds 65536"},
      {"xhttp padding reversed",
       {xhttp([](koru_proxy::XhttpOptions& o) {
         o.padding_min = 9;
         o.padding_max = 3;
       })},
       "xhttp: invalid x_padding_bytes: min (9) cannot exceed max (3)"},
      {"xhttp path without its slash",
       {xhttp([](koru_proxy::XhttpOptions& o) { o.path = "tunnel"; })},
       "xhttp: path must start with '/'"},
      {"xhttp without a host",
       {xhttp([](koru_proxy::XhttpOptions& o) { o.hosts.clear(); })},
       "xhttp: hosts must not be empty"},
  };
  for (const auto kind : {koru_common::AdapterType::Vless, koru_common::AdapterType::Vmess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", kind == koru_common::AdapterType::Vless ? "vless" : "vmess", c.name));
      koru_proxy::TransportChain chain;
      for (const auto& layer : c.layers) chain.push(layer);
      koru_proxy::OutboundSpec spec = koru_proxy::VmessOptions{};
      if (kind == koru_common::AdapterType::Vless) {
        koru_proxy::VlessOptions o;
        o.server = "127.0.0.1";
        o.port = 1;
        o.chain = chain;
        spec = std::move(o);
      } else {
        koru_proxy::VmessOptions o;
        o.server = "127.0.0.1";
        o.port = 1;
        o.chain = chain;
        spec = std::move(o);
      }
      auto built = registry.find(kind)(spec, ctx);
      EXPECT_EQ(built ? std::nullopt : std::optional<std::string>(built.error().text), c.error);
    }
  }
}

}  // namespace
