// The brutal bandwidth exchange: the rate grammar (with the 64-bit edges),
// the request bytes and every kind of answer, the refusal text's length
// edges and the log line of the socket hook this build has.

#include "mux/brutal.hpp"

#include <sys/socket.h>

#include <limits>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "mux_peer.hpp"
#include "scripted_stream.hpp"
#include "support/peers.hpp"

namespace {

using namespace mux_test;
namespace brutal = koru_proxy::mux::brutal;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(BrutalRate, ParsesTheRateTexts) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"100", 12500000},
      {"+100", 12500000},
      {"-5", 0},
      {"-0", 0},
      {"1 Gbps", 125000000},
      {"1GBps", 1000000000},
      {"800 Kbps", 100000},
      {"7 bps", 0},
      {"3 Bps", 3},
      {"2 TBps", 2000000000000},
      {"5\t\r\n\fMbps", 625000},
      {"", 0},
      {"100 mbps", 0},
      {"100 Mbit/s", 0},
      {"1.5 Mbps", 0},
      {"Mbps", 0},
      {"+100 Mbps", 0},
      {"100 Mbps ", 0},
      {"100 ", 0},
      {"100\vMbps", 0},
      {"100 MBpsx", 0},
      {"100 kbps", 0},
      // Too large for 64 bits: the digits, or the product, saturate instead
      // of wrapping.
      {"18446744073709551616 Bps", kMax},
      {"18446744073709551615 Bps", kMax},
      {"18446744073709551615 bps", kMax / 8},
      {"20000000000 TBps", kMax},
      {"9223372036854775807", kMax / 8},
      // Not a signed 64-bit number, so not megabits: a number without a unit.
      {"9223372036854775808", 0},
  };
  for (const auto& [text, rate] : cases) {
    EXPECT_EQ(brutal::parse_bandwidth(text), rate) << '"' << text << '"';
  }
}

struct Answer {
  std::string bytes;
  std::uint64_t up;
  std::string result;  // the rate, or the error text
};

std::string describe(const koru_common::Result<std::uint64_t, koru_common::ProxyError>& r) {
  return r ? std::to_string(*r) : r.error().text();
}

TEST(BrutalExchange, SendsTheReceiveRateAndTakesTheSmallerRate) {
  const std::string ok = std::string("\x01", 1);
  const Answer cases[] = {
      {ok + std::string("\x00\x00\x00\x00\x00\x4c\x4b\x40", 8), 10000000, "5000000"},
      {ok + std::string("\x00\x00\x00\x00\x01\x31\x2d\x00", 8), 10000000, "10000000"},
      {std::string("\x00\x05", 2) + "busy!", 10000000, "mux: brutal exchange: Proxy error: remote error: busy!"},
      {ok + std::string("\x00\x00\x00", 3), 10000000, "mux: brutal exchange: IO error: early eof"},
      {"", 10000000, "mux: brutal exchange: IO error: early eof"},
      {std::string("\x00\x05", 2) + "bus", 10000000, "mux: brutal exchange: IO error: early eof"},
      {std::string("\x00\x02\xff\xfe", 4), 10000000, "mux: brutal exchange: IO error: mux: brutal vstring is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      ScriptedStream s(c.bytes, 2);
      koru_common::socket_protect::CarrierCapture none;
      auto r = co_await brutal::exchange(s, c.up, 50000000, none);
      EXPECT_EQ(describe(r), c.result);
      EXPECT_EQ(s.written, std::string("\x00\x00\x00\x00\x02\xfa\xf0\x80", 8));
      EXPECT_EQ(s.flushes, 1);
    }));
  }
}

TEST(BrutalExchange, RefusalLengthEdges) {
  const std::string nine(9, '\x80');
  const std::string refused = std::string("\x00", 1);
  const Answer cases[] = {
      {refused + nine + "\x02", 0, "IO error: mux: brutal vstring length varint overflows u64"},
      {refused + nine + "\x80", 0, "IO error: mux: brutal vstring length varint overflows u64"},
      {refused + nine + "\x01", 0, "IO error: mux: brutal vstring length 9223372036854775808 exceeds 65536"},
      // Refused before any text byte is read: none follows here.
      {refused + "\x81\x80\x04", 0, "IO error: mux: brutal vstring length 65537 exceeds 65536"},
      {refused + "\x80\x80\x04" + std::string(65536, 'a'), 0, "Proxy error: remote error: " + std::string(65536, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.substr(0, 80));
    ASSERT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      ScriptedStream s(c.bytes, 1 << 20);
      auto r = co_await brutal::read_answer(s);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().message(), c.result);
    }));
  }
}

// The agreed rate goes to the socket the carrier's dial captured (the hook
// logs and succeeds on this build); a dial that connected no socket is said
// so, and the exchange succeeds all the same.
TEST(BrutalExchange, TheAgreedRateGoesToTheCapturedSocket) {
  koru_common::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(tcp.valid());
  for (bool captured : {true, false}) {
    SCOPED_TRACE(captured ? "captured" : "no socket");
    koru_common::log::Capture logs;
    koru_common::socket_protect::CarrierCapture cell;
    if (captured) cell.record(tcp.get());
    ASSERT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      ScriptedStream s(std::string("\x01\x00\x00\x00\x00\x00\x00\x10\x00", 9));
      auto r = co_await brutal::exchange(s, 1 << 20, 1, cell);
      EXPECT_EQ(describe(r), "4096");
    }));
    EXPECT_EQ(logs.contains(koru_common::log::Level::Debug, "brutal: TCP Brutal is only supported on Linux"),
              captured);
    EXPECT_EQ(logs.contains(koru_common::log::Level::Debug,
                            "brutal: the carrier's dial connected no socket; send rate 4096 bytes/s not set"),
              !captured);
  }
}

}  // namespace
