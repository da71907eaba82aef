// RealityStream's record layer over a scripted inner stream: write batching
// into records, oversized and misordered server records, and the failed
// state after an inner write error (nothing is sent twice).

#include <gtest/gtest.h>

#include "reality_tls.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"

namespace {

using namespace koru_transport;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using tls13::RecordLayer;

using koru_transport::testing::ScriptedStream;

RecordLayer keys_from(std::uint8_t seed) {
  const std::vector<std::uint8_t> secret(32, seed);
  return tls13::derive_traffic_keys(tls13::CipherSuite::Aes128GcmSha256, secret);
}

struct Fixture {
  ScriptedStream* inner;
  std::unique_ptr<tls::RealityStream> stream;
  RecordLayer peer_read = keys_from(2);   // opens what the stream writes
  RecordLayer peer_write = keys_from(1);  // seals what the stream reads
  Fixture() {
    auto s = std::make_unique<ScriptedStream>();
    inner = s.get();
    stream = std::make_unique<tls::RealityStream>(std::move(s), keys_from(1), keys_from(2));
  }
  void server_sends(std::uint8_t inner_type, std::string_view text) {
    std::vector<std::uint8_t> record;
    ASSERT_TRUE(reality_tls::seal_record(
        peer_write, inner_type, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        record));
    inner->reads.push_back(record);
  }
};

TEST(RealityStream, WritesTakeAtMost64KiBAsRecordsOf16KiB) {
  Fixture f;
  std::vector<std::uint8_t> data(100000, 0x42);
  std::optional<IoResult<std::size_t>> first, empty;
  koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    first = co_await f.stream->write(data);
    empty = co_await f.stream->write({});
  });
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 65536u);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, 0u);
  ASSERT_EQ(f.inner->write_calls, 1) << "one buffer, one inner write; nothing for the empty write";
  const auto& out = f.inner->writes[0];
  ASSERT_EQ(out.size(), 4u * (5 + 16384 + 17));
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* h = out.data() + i * (5 + 16384 + 17);
    EXPECT_EQ(h[0], 0x17);
    EXPECT_EQ(static_cast<std::size_t>(h[3] << 8 | h[4]), 16384u + 17);
    std::vector<std::uint8_t> body(h + 5, h + 5 + 16384 + 17);
    auto opened = reality_tls::open_record(f.peer_read, std::span<const std::uint8_t, 5>(h, 5), body);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, 23);
    EXPECT_EQ(opened->second, 16384u);
  }
}

TEST(RealityStream, AfterAWriteErrorTheStreamStaysFailed) {
  Fixture f;
  f.inner->fail_writes = 1;
  const std::vector<std::uint8_t> data(10, 1);
  std::vector<std::string> results;
  koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto w = co_await f.stream->write(data);
      results.push_back(w ? "ok" : w.error().message());
    }
    auto fl = co_await f.stream->flush();
    results.push_back(fl ? "ok" : fl.error().message());
    auto sd = co_await f.stream->shutdown();
    results.push_back(sd ? "ok" : sd.error().message());
  });
  EXPECT_EQ(results, (std::vector<std::string>{"broken pipe", "broken pipe", "broken pipe", "broken pipe"}));
  EXPECT_TRUE(f.inner->writes.empty()) << "the sealed record is not sent again";
  EXPECT_EQ(f.stream->pending_output(), 0u);
}

TEST(RealityStream, ReadsSkipTicketsEndOnAlertsAndRefuseOversizedRecords) {
  Fixture f;
  f.inner->reads.push_back({0x14, 0x03, 0x03, 0x00, 0x01, 0x01});  // a ChangeCipherSpec record is skipped
  f.server_sends(22, "ticket");
  f.server_sends(23, "data");
  f.server_sends(21, "\x01\x00");
  std::string got;
  koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    std::uint8_t buf[2];
    for (;;) {
      auto n = co_await f.stream->read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    f.inner->reads.push_back({0x17, 0x03, 0x03, 0x48, 0x01});  // 18433 bytes
    auto big = co_await f.stream->read(buf);
    if (!big) got += "|" + big.error().message();
  });
  EXPECT_EQ(got, "data|TLS record too large: 18433");
}

TEST(RealityStream, TamperedRecordsFailAsTlsErrorsInsideIoErrors) {
  Fixture f;
  f.server_sends(23, "data");
  f.inner->reads.back()[10] ^= 1;
  std::optional<IoError> error;
  koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    std::uint8_t buf[16];
    auto n = co_await f.stream->read(buf);
    if (!n) error = n.error();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), IoErrorKind::Other);
  EXPECT_TRUE(error->message().starts_with("tls handshake: TLS record decrypt: ")) << error->message();
  ASSERT_NE(TransportError::carried(*error), nullptr);
  EXPECT_EQ(TransportError::carried(*error)->kind(), TransportErrorKind::Tls);
}

}  // namespace
