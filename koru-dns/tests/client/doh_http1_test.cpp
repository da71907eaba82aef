// The HTTP/1.1 exchange of DNS over HTTPS over a stream that hands out the
// reply in pieces of a chosen size: a delimiter or a chunk split across
// reads is found, and the size limit counts everything read.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "client/encrypted.hpp"
#include "support/dns_test_util.hpp"

namespace {

using namespace koru_dns;
using koru_common::IoResult;

// Gives `reply` in reads of at most `piece` bytes, then the end of the
// stream; keeps what is written.
class PieceStream final : public koru_common::ProxyStream {
 public:
  PieceStream(message::Bytes reply, std::size_t piece) : reply_(std::move(reply)), piece_(piece) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({piece_, buf.size(), reply_.size() - at_});
    std::copy_n(reply_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  message::Bytes written;
  std::size_t consumed() const { return at_; }

 private:
  message::Bytes reply_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

message::Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DohHttp1, RepliesReadInPiecesOfAnySize) {
  asio::io_context io;
  // The query of RFC 8484 section 4.1 (www.example.com, A, ID 0) is the body
  // exactly as given.
  const message::Bytes query_bytes = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x03, 0x77, 0x77, 0x77, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70,
                                      0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01};
  const message::Message query = dns_test::decode_query(query_bytes);
  const message::Bytes answer = dns_test::encode(dns_test::reply_to(query));
  const auto with_answer = [&](std::string_view head, std::string_view tail = "") {
    message::Bytes b = text(head);
    b.insert(b.end(), answer.begin(), answer.end());
    const auto t = text(tail);
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  const std::string len = std::to_string(answer.size());
  const std::string hex = fmt::format("{:x}", answer.size());
  // Head and body together: 81919 bytes still reach the checks, 81920 do not.
  message::Bytes below = text("HTTP/1.1 200 OK\r\n\r\n");
  below.resize(81919, 'x');
  message::Bytes at_limit = below;
  at_limit.push_back('x');
  struct Case {
    const char* what;
    message::Bytes reply;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"Content-Length", with_answer("HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n"), "ok reusable"},
      {"interim head first",
       with_answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " +
                   len + "\r\n\r\n"),
       "ok reusable"},
      {"chunked in two chunks",
       [&] {
         message::Bytes b = text("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n");
         b.insert(b.end(), answer.begin(), answer.begin() + 5);
         const auto mid = text(fmt::format("\r\n{:x}\r\n", answer.size() - 5));
         b.insert(b.end(), mid.begin(), mid.end());
         b.insert(b.end(), answer.begin() + 5, answer.end());
         const auto end = text("\r\n0\r\n\r\n");
         b.insert(b.end(), end.begin(), end.end());
         return b;
       }(),
       "ok reusable"},
      {"to the end of the stream", with_answer("HTTP/1.1 200 OK\r\n\r\n"), "ok once"},
      {"bytes after the body are dropped",
       with_answer("HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n", "HTTP/1.1 200 OK\r\n"), "ok reusable"},
      {"81919 bytes read in all", below, "dns decode: "},
      {"81920 bytes read in all", at_limit, "invalid response: doh: response exceeds maximum size"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.what, piece));
      PieceStream stream(c.reply, piece);
      auto got = dns_test::run(io, [&]() -> asio::awaitable<std::string> {
        auto r = co_await client::doh_http1_exchange("dns.test", "/dns-query", stream, query_bytes, query);
        if (!r) co_return r.error().message();
        co_return r->reusable ? "ok reusable" : "ok once";
      }());
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->starts_with(c.expect)) << *got;
      // The request: the fixed head (Content-Length: 33), then the query.
      message::Bytes request = text(client::doh_http1_request_head("dns.test", "/dns-query", query_bytes.size()));
      request.insert(request.end(), query_bytes.begin(), query_bytes.end());
      EXPECT_EQ(stream.written, request);
      EXPECT_NE(std::string(stream.written.begin(), stream.written.end()).find("\r\nContent-Length: 33\r\n\r\n"),
                std::string::npos);
    }
  }
}


// Mutated replies (status line, headers, chunk sizes, delimiters and body
// bytes changed, cut or repeated), read in pieces of random size: every
// exchange ends, with an error text or with a reply that passed the check
// against the query, and never reads on past the size limit.
TEST(DohHttp1, MutatedRepliesEndWithAnErrorOrACheckedAnswer) {
  asio::io_context io;
  const message::Message query = message::make_query(
      0x2a2a, message::Question{dns_test::name("www.example"), message::type::A, message::kClassIn});
  const message::Bytes query_bytes = dns_test::encode(query);
  message::Message reply = dns_test::reply_to(query);
  reply.answers.push_back(
      message::Record::a(dns_test::name("www.example"), 60, asio::ip::make_address_v4("192.0.2.1")));
  const message::Bytes answer = dns_test::encode(reply);
  const auto joined = [&](std::string_view head, std::string_view tail) {
    message::Bytes b = text(head);
    b.insert(b.end(), answer.begin(), answer.end());
    const auto t = text(tail);
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  const std::vector<message::Bytes> seeds = {
      joined(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
                         "Content-Length: {}\r\n\r\n",
                         answer.size()),
             ""),
      joined(fmt::format("HTTP/1.1 100 Continue\r\n\r\n"
                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n",
                         answer.size()),
             "\r\n0\r\n\r\n"),
      joined("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n", ""),
  };
  // Bytes the parser treats specially come up more often than chance gives.
  const std::string_view special = "\r\n:0123456789abcdefABCDEF ;\t";
  std::mt19937 rng(8484);
  std::size_t answered = 0;
  for (int round = 0; round < 3000; ++round) {
    message::Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0:
          b[at] = static_cast<std::uint8_t>(special[rng() % special.size()]);
          break;
        case 1:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 2:
          b.resize(at);
          break;
        case 3:
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default: {
          // A stretch repeated, up to well past the size limit.
          const std::size_t len = 1 + rng() % std::min<std::size_t>(b.size() - at, 64);
          const message::Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                                     b.begin() + static_cast<std::ptrdiff_t>(at + len));
          const std::size_t times = rng() % 4 == 0 ? 2000 : 1 + rng() % 8;
          for (std::size_t t = 0; t < times; ++t)
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        }
      }
    }
    const std::size_t piece = 1 + rng() % 600;
    PieceStream stream(b, piece);
    auto got = dns_test::run(io, [&]() -> asio::awaitable<std::optional<std::string>> {
      auto r = co_await client::doh_http1_exchange("dns.test", "/dns-query", stream, query_bytes, query);
      if (!r) co_return r.error().message();
      EXPECT_TRUE(client::check_response(dns_test::encode(r->response), query)) << "round " << round;
      co_return std::nullopt;
    }());
    ASSERT_TRUE(got) << "round " << round << " did not end";
    if (*got) {
      EXPECT_FALSE((*got)->empty()) << "round " << round;
    } else {
      ++answered;
    }
    EXPECT_LE(stream.consumed(), std::size_t{81920} + piece) << "round " << round;
  }
  EXPECT_GT(answered, 100u) << "the mutations leave many replies readable";
}

}  // namespace
