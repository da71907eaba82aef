// The connection configuration of a Hysteria2 pool: the flow-control
// windows against the machine's memory and the window options, the
// /proc/meminfo reading, the fingerprint forms, the settings handed to the
// QUIC library, and the varint writer.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "hysteria2/tls.hpp"
#include "hysteria2/varint.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using koru_common::log::Capture;
using koru_common::log::Level;

constexpr std::uint64_t MiB = kMiB;

TEST(Hysteria2QuicConfig, WindowsFollowMemoryAndOptions) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> max_conn, max_stream, init_stream, init_conn;
    QuicWindows expect;
    const char* debug;  // the scaled-ceiling event, or nullptr
  };
  const Case cases[] = {
      {"8 GiB", 8192 * MiB, {}, {}, {}, {}, {24 * MiB, 16 * MiB, 8 * MiB, 20 * MiB}, nullptr},
      {"256 MiB", 256 * MiB, {}, {}, {}, {}, {16 * MiB, 16 * MiB, 8 * MiB, 16 * MiB},
       "hysteria2: RAM-scaled connection window ceiling: 16 MiB"},
      {"32 MiB: the floor", 32 * MiB, {}, {}, {}, {}, {4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB},
       "hysteria2: RAM-scaled connection window ceiling: 4 MiB"},
      {"384 MiB: scaled, no event", 384 * MiB, {}, {}, {}, {}, {24 * MiB, 16 * MiB, 8 * MiB, 20 * MiB}, nullptr},
      {"300 MiB rounds down", 300 * MiB, {}, {}, {}, {}, {18 * MiB + 768 * 1024, 16 * MiB, 8 * MiB, 18 * MiB + 768 * 1024},
       "hysteria2: RAM-scaled connection window ceiling: 18 MiB"},
      {"memory unknown", std::nullopt, {}, {}, {}, {}, {24 * MiB, 16 * MiB, 8 * MiB, 20 * MiB}, nullptr},
      {"max connection window set", 32 * MiB, 100 * MiB, {}, {}, {}, {100 * MiB, 16 * MiB, 8 * MiB, 20 * MiB}, nullptr},
      {"initial stream above the stream ceiling", std::nullopt, {}, 2 * MiB, 5 * MiB, {},
       {24 * MiB, 2 * MiB, 2 * MiB, 20 * MiB}, nullptr},
      {"huge windows capped at the varint limit", std::nullopt, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX,
       {UINT64_MAX, UINT64_MAX, kMaxVarint, kMaxVarint}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config;
    config.max_connection_receive_window = c.max_conn;
    config.max_stream_receive_window = c.max_stream;
    config.initial_stream_receive_window = c.init_stream;
    config.initial_connection_receive_window = c.init_conn;
    Capture logs;
    const QuicWindows w = quic_windows(config, c.memory);
    EXPECT_EQ(w.max_connection, c.expect.max_connection);
    EXPECT_EQ(w.max_stream, c.expect.max_stream);
    EXPECT_EQ(w.initial_stream, c.expect.initial_stream);
    EXPECT_EQ(w.initial_connection, c.expect.initial_connection);
    const auto records = logs.records();
    std::size_t events = 0;
    for (const auto& r : records) {
      if (r.target != kTlsTarget) continue;
      ++events;
      EXPECT_EQ(r.level, Level::Debug);
      if (c.debug != nullptr) {
        EXPECT_EQ(r.message, c.debug);
      }
    }
    EXPECT_EQ(events, c.debug != nullptr ? 1u : 0u);
  }
}

TEST(Hysteria2QuicConfig, MeminfoText) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"MemTotal:        8041544 kB\nMemFree:  1 kB\n", std::uint64_t{8041544} * 1024},
      {"MemFree:  1 kB\nMemTotal: 262144 kB\n", std::uint64_t{262144} * 1024},
      {"MemTotalX: 5 kB\nMemTotal:7 kB", std::uint64_t{7} * 1024},
      {"MemFree:  1 kB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal: 12 MB\n", std::nullopt},
      {"MemTotal: 18014398509481984 kB\n", std::nullopt},  // 2^54 KiB overflows
      {"MemTotal: 18014398509481983 kB\n", std::uint64_t{18014398509481983} * 1024},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_meminfo(c.text), c.total);
  }
}

TEST(Hysteria2QuicConfig, FingerprintForms) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string colons_upper;
  for (std::size_t i = 0; i < lower.size(); i += 2) {
    if (!colons_upper.empty()) colons_upper += ':';
    colons_upper += static_cast<char>(std::toupper(lower[i]));
    colons_upper += static_cast<char>(std::toupper(lower[i + 1]));
  }
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {lower, true},
      {"SHA256=" + colons_upper, true},
      {"sha256=" + lower, true},
      {" \t" + lower + "\r\n", true},
      {lower.substr(0, 32) + " \f" + lower.substr(32), true},
      {"Sha256=" + lower, false},
      {lower.substr(1), false},
      {lower + "0", false},
      {lower.substr(0, 63) + "g", false},
      {"", false},
  };
  std::array<std::uint8_t, 32> expected{};
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(std::stoi(lower.substr(2 * i, 2), nullptr, 16));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto pin = fingerprint_pin(c.text);
    ASSERT_EQ(pin.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*pin, expected);
    } else {
      EXPECT_EQ(pin.error().kind(), Hysteria2Error::Kind::Config);
      EXPECT_EQ(pin.error().display(), "config: pin-sha256/fingerprint must be a SHA-256 hex digest");
    }
  }
}

TEST(Hysteria2QuicConfig, SettingsHandedToTheQuicLibrary) {
  ClientConfig config;
  config.skip_cert_verify = true;
  config.max_connection_receive_window = 24 * MiB;  // no memory dependence
  auto built = build_quic_config(config);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(built->settings.cc_algo, NGTCP2_CC_ALGO_BBR2);
  EXPECT_EQ(built->settings.max_window, 24 * MiB);
  EXPECT_EQ(built->settings.max_stream_window, 16 * MiB);
  EXPECT_EQ(built->settings.max_tx_udp_payload_size, 1452u);
  EXPECT_EQ(built->settings.no_pmtud, 0);
  EXPECT_EQ(built->params.max_idle_timeout, 30 * NGTCP2_SECONDS);
  EXPECT_EQ(built->params.initial_max_data, 20 * MiB);
  EXPECT_EQ(built->params.initial_max_stream_data_bidi_local, 8 * MiB);
  EXPECT_EQ(built->params.initial_max_stream_data_bidi_remote, 8 * MiB);
  EXPECT_EQ(built->params.initial_max_stream_data_uni, 8 * MiB);
  EXPECT_EQ(built->params.initial_max_streams_bidi, 1024u);
  EXPECT_EQ(built->params.initial_max_streams_uni, 1024u);
  EXPECT_EQ(built->params.max_datagram_frame_size, 65536u);
  EXPECT_EQ(built->params.grease_quic_bit, 0);
  EXPECT_EQ(built->datagram_recv_queue, 1024u);
  EXPECT_EQ(built->datagram_send_queue, 1024u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(built->tls.get()), SSL_VERIFY_NONE);

  config.fingerprint = "abc";
  const auto refused = build_quic_config(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Hysteria2Error::Kind::Config);
}

TEST(Hysteria2Varint, Encodings) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xBF, 0xFF, 0xFF, 0xFF}},
      {1073741824, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {151288809941952652, {0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C}},  // RFC 9000 A.1
      {kMaxVarint, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::uint8_t> out{0xAA};
    ASSERT_TRUE(write_varint(c.value, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.bytes);
  }
  std::vector<std::uint8_t> out{0xAA};
  const auto overflow = write_varint(kMaxVarint + 1, out);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "protocol: QUIC varint overflow");
  EXPECT_EQ(out, std::vector<std::uint8_t>{0xAA});
}

}  // namespace
