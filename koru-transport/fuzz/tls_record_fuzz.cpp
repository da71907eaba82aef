// The TLS record readers of server bytes, under input-chosen chunkings:
//   mode 0: record_io::read_record (shadow-tls, JLS, restls), part of the
//           bytes served from a read-ahead queue, with the JLS length check;
//   mode 1: tls13::read_record (the restls and JLS handshakes, 18432 limit);
//   mode 2: tls13::read_plaintext_handshake, the reassembled ServerHello.
// Input: mode byte, chunk seed, read-ahead length (mode 0), then the bytes.
// Whole records read back in order are exactly a prefix of the bytes, each
// as long as its header says and within the reader's limit.
#include <algorithm>
#include <cstdlib>

#include "tls13/tls13.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using namespace koru_transport;
using koru_transport::testing::ScriptedStream;

void check_prefix(std::span<const std::uint8_t> wire, std::size_t at, std::span<const std::uint8_t> got) {
  if (at + got.size() > wire.size() || !std::equal(got.begin(), got.end(), wire.begin() + at)) std::abort();
}

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8() % 3;
  const std::uint8_t seed = in.u8();
  const std::size_t ahead_len = mode == 0 ? in.u8() : 0;
  const auto ahead = in.take(ahead_len);
  const auto wire_tail = in.rest();
  koru_fuzz::Bytes wire(ahead.begin(), ahead.end());
  wire.insert(wire.end(), wire_tail.begin(), wire_tail.end());

  ScriptedStream stream;
  tls_fuzz::feed_chunked(stream, wire_tail, seed);
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    std::size_t at = 0;
    if (mode == 0) {
      record_io::ByteQueue queue(1 + seed % 16);
      queue.push_back(ahead);
      const record_io::HeaderCheck check =
          [](std::span<const std::uint8_t, 5> h) -> koru_common::IoResult<void> {
        if ((static_cast<std::size_t>(h[3]) << 8 | h[4]) >= 16641)
          return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::InvalidData, "too large"));
        return {};
      };
      record_io::RecordBuffer record;
      for (;;) {
        auto got =
            co_await record_io::read_record(stream, record, &queue, seed & 1 ? check : nullptr, "fuzz");
        if (!got || !*got) break;
        const auto& r = record.bytes;
        const std::size_t len = static_cast<std::size_t>(r[3]) << 8 | r[4];
        if (r.size() != 5 + len || record.target != 0 || ((seed & 1) && len >= 16641)) std::abort();
        check_prefix(wire, at, r);
        at += r.size();
      }
    } else if (mode == 1) {
      for (;;) {
        auto got = co_await tls13::read_record(stream);
        if (!got || !*got) break;
        const tls13::Record& r = **got;
        if (r.payload.size() > tls13::kMaxRecordPayload || r.type != r.header[0]) std::abort();
        if (r.payload.size() != (static_cast<std::size_t>(r.header[3]) << 8 | r.header[4])) std::abort();
        check_prefix(wire, at, r.header);
        check_prefix(wire, at + 5, r.payload);
        at += 5 + r.payload.size();
      }
    } else {
      std::uint32_t ccs = 0;
      auto got = co_await tls13::read_plaintext_handshake(stream, ccs, 2);
      if (got) {
        const auto& m = *got;
        if (m.size() < 4 || m[0] != 2) std::abort();
        if ((static_cast<std::size_t>(m[1]) << 16 | m[2] << 8 | m[3]) + 4 != m.size()) std::abort();
        if (m.size() > size || ccs > tls13::kMaxCcs) std::abort();
        (void)tls13::parse_server_hello(m);
      }
    }
  });
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
