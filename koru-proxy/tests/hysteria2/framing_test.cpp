// The bytes of a Hysteria2 connection that need no peer: the authentication
// request and the response cases, the TCP request and response, and what a
// stream's reads hand out of its reader queue.

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hysteria2/auth.hpp"
#include "hysteria2/tcp.hpp"
#include "hysteria2/varint.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint64_t type, const Bytes& payload) {
  Bytes out;
  (void)write_varint(type, out);
  (void)write_varint(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes headers(const HeaderList& fields) { return frame(0x01, *encode_field_section(fields)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Hysteria2Auth, RequestLayoutAndHeaders) {
  for (int i = 0; i < 20; ++i) {
    auto ex = build_auth_request("pa:ss word", 0);
    ASSERT_TRUE(ex) << ex.error().display();
    const Bytes& r = ex->request;
    ASSERT_GT(r.size(), 8u);
    EXPECT_EQ(r[0], 0x01);
    std::size_t pos = 1;
    const std::size_t len_bytes = std::size_t{1} << (r[pos] >> 6);
    std::uint64_t len = r[pos] & 0x3F;
    for (std::size_t k = 1; k < len_bytes; ++k) len = len << 8 | r[pos + k];
    pos += len_bytes;
    ASSERT_EQ(r.size() - pos, len);
    EXPECT_EQ((Bytes(r.begin() + static_cast<std::ptrdiff_t>(pos),
                     r.begin() + static_cast<std::ptrdiff_t>(pos) + 4)),
              (Bytes{0x00, 0x00, 0xD4, 0xD7}));
    auto fields = decode_field_section(std::span(r).subspan(pos));
    ASSERT_TRUE(fields) << fields.error().display();
    ASSERT_EQ(fields->size(), 7u);
    const HeaderList want_head{{":method", "POST"},
                               {":scheme", "https"},
                               {":authority", "hysteria"},
                               {":path", "/auth"},
                               {"hysteria-auth", "pa:ss word"},
                               {"hysteria-cc-rx", "0"}};
    EXPECT_EQ(HeaderList(fields->begin(), fields->begin() + 6), want_head);
    const auto& [name, padding] = (*fields)[6];
    EXPECT_EQ(name, "hysteria-padding");
    EXPECT_GE(padding.size(), 256u);
    EXPECT_LE(padding.size(), 2047u);
    EXPECT_EQ(padding.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
  }
  // Two requests almost never carry the same padding.
  EXPECT_NE(auth_headers("p", 1)[6].second, auth_headers("p", 1)[6].second);
  EXPECT_EQ(auth_headers("p", 125000000)[5].second, "125000000");
}

TEST(Hysteria2Auth, ResponseCases) {
  const Bytes ok = headers({{":status", "233"}, {"hysteria-udp", "True"}});
  struct Case {
    const char* name;
    Bytes response;
    std::optional<bool> udp;  // accepted with this flag
    std::string error;        // else this display
  };
  const Case cases[] = {
      {"233 with True", ok, true, ""},
      {"yes in spaces", headers({{":status", "233"}, {"hysteria-udp", "  yes "}}), true, ""},
      {"1", headers({{":status", "233"}, {"hysteria-udp", "1"}}), true, ""},
      {"on is not true", headers({{":status", "233"}, {"hysteria-udp", "on"}}), false, ""},
      {"no hysteria-udp", headers({{":status", "233"}}), false, ""},
      {"a later hysteria-udp wins",
       headers({{":status", "233"}, {"hysteria-udp", "true"}, {"hysteria-udp", "no"}}), false, ""},
      {"200", headers({{":status", "200"}}), std::nullopt, "auth: authentication status is not 233"},
      {"no status", headers({{"hysteria-udp", "true"}}), std::nullopt,
       "auth: authentication status is not 233"},
      {"two statuses", headers({{":status", "233"}, {":status", "233"}}), std::nullopt,
       "auth: duplicate authentication status"},
      {"a second HEADERS with a status", cat({ok, headers({{":status", "233"}})}), std::nullopt,
       "auth: duplicate authentication status"},
      {"a second HEADERS without one", cat({ok, headers({{"x-later", "1"}})}), true, ""},
      {"DATA before HEADERS", cat({frame(0x00, {1, 2}), ok}), std::nullopt, "http3: unexpected auth frame"},
      {"DATA after HEADERS", cat({ok, frame(0x00, {1, 2})}), true, ""},
      {"a reserved frame type is skipped", cat({frame(0x21, {9}), ok}), true, ""},
      {"SETTINGS", cat({frame(0x04, {}), ok}), std::nullopt, "http3: unexpected auth frame"},
      {"GOAWAY", cat({ok, frame(0x07, {0})}), std::nullopt, "http3: unexpected auth frame"},
      {"empty", {}, std::nullopt, "auth: missing authentication response headers"},
      {"only DATA after nothing", frame(0x21, {}), std::nullopt,
       "auth: missing authentication response headers"},
      {"cut varint", Bytes{0x40}, std::nullopt, "protocol: truncated QUIC varint"},
      {"cut frame", Bytes{0x01, 0x05, 0x00}, std::nullopt, "http3: truncated auth frame"},
      {"dynamic table", frame(0x01, {0x01, 0x00, 0xD9}), std::nullopt, "http3: dynamic QPACK auth block"},
      {"one byte block", frame(0x01, {0x00}), std::nullopt, "http3: dynamic QPACK auth block"},
      {"bad field line", frame(0x01, {0x00, 0x00, 0xFF}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_auth_response(c.response);
    if (c.udp) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.udp);
    } else {
      ASSERT_FALSE(got);
      if (c.error.empty()) {
        EXPECT_EQ(got.error().kind(), Hysteria2Error::Kind::Http3);
        EXPECT_EQ(got.error().display().rfind("http3: auth response headers: ", 0), 0u)
            << got.error().display();
      } else {
        EXPECT_EQ(got.error().display(), c.error);
      }
    }
  }
}

TEST(Hysteria2Tcp, RequestAddressLengths) {
  struct Case {
    std::size_t length;
    std::optional<std::size_t> varint;  // none: refused
  };
  for (const Case c : {Case{1, 1}, Case{63, 1}, Case{64, 2}, Case{2048, 2}, Case{2049, std::nullopt},
                       Case{0, std::nullopt}}) {
    SCOPED_TRACE(c.length);
    auto r = encode_tcp_request(std::string(c.length, 'a'));
    if (!c.varint) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "protocol: invalid TCP request address length");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2 + *c.varint + c.length + 1);
    EXPECT_EQ((*r)[0], 0x44);
    EXPECT_EQ((*r)[1], 0x01);
    EXPECT_EQ(r->back(), 0x00);
  }
  EXPECT_EQ(*encode_tcp_request("h:53"), (Bytes{0x44, 0x01, 0x04, 'h', ':', '5', '3', 0x00}));
}

TEST(Hysteria2Tcp, ResponseCases) {
  const auto response = [](std::uint8_t status, std::string message, std::size_t padding,
                           std::string data = {}) {
    Bytes out{status};
    (void)write_varint(message.size(), out);
    out.insert(out.end(), message.begin(), message.end());
    (void)write_varint(padding, out);
    out.insert(out.end(), padding, 0xAA);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  using State = TcpResponse::State;
  struct Case {
    const char* name;
    Bytes bytes;
    State state;
    std::size_t consumed = 0;
    std::string error;
  };
  const Case cases[] = {
      {"ok, data after it", response(0, "", 3, "DATA"), State::Ok, 6, ""},
      {"padding 4096", response(0, "", 4096), State::Ok, 1 + 1 + 2 + 4096, ""},
      {"padding 4097", response(0, "", 4097), State::Failed, 0, "invalid TCP response padding length"},
      {"message 2049 with success", response(0, std::string(2049, 'm'), 0), State::Failed, 0,
       "invalid TCP response message length"},
      {"remote error", response(1, "refused \xFF", 0), State::Failed, 0,
       "remote TCP error: refused \xEF\xBF\xBD"},
      {"other status", response(2, "", 0), State::Failed, 0, "invalid TCP response status"},
      {"one byte", Bytes{0}, State::Incomplete, 0, ""},
      {"cut message varint", Bytes{0, 0x40}, State::Incomplete, 0, ""},
      {"cut message", Bytes{1, 5, 'a'}, State::Incomplete, 0, ""},
      {"cut padding", Bytes{0, 0, 3, 0xAA}, State::Incomplete, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TcpResponse r = parse_tcp_response(c.bytes);
    EXPECT_EQ(r.state, c.state);
    if (c.state == State::Ok) {
      EXPECT_EQ(r.consumed, c.consumed);
    }
    if (c.state == State::Failed) {
      EXPECT_EQ(r.error, c.error);
    }
  }
  // Byte by byte: incomplete until the last padding byte.
  const Bytes whole = response(0, "hi", 2);
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(parse_tcp_response(std::span(whole).first(n)).state, State::Incomplete) << n;
  EXPECT_EQ(parse_tcp_response(whole).state, State::Ok);
}

TEST(Hysteria2Tcp, AReadGathersTheQueuedChunksAndLeavesTheEndToTheNext) {
  using Kind = ReaderItem::Kind;
  struct Case {
    const char* name;
    std::vector<ReaderItem> queued;
    std::size_t buffer;
    // What each read gives: its bytes, or "error: " and the error's text.
    std::vector<std::string> reads;
  };
  const auto chunk = [](std::string text) {
    return ReaderItem{Kind::Chunk, Bytes(text.begin(), text.end()), {}, {}};
  };
  const ReaderItem end{Kind::End, {}, {}, {}};
  const ReaderItem error{Kind::Error, {}, koru_common::IoErrorKind::ConnectionReset, "boom"};
  const Case cases[] = {
      {"three chunks and the end", {chunk("ab"), chunk("cd"), chunk("ef"), end}, 16, {"abcdef", "", ""}},
      {"chunks past the buffer", {chunk("abc"), chunk("def"), end}, 4, {"abcd", "ef", ""}},
      {"a chunk and an error", {chunk("ab"), error}, 16, {"ab", "error: hysteria2 stream error: boom", ""}},
      {"the end alone", {end}, 16, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<StreamShared>();
    for (ReaderItem item : c.queued)
      ASSERT_EQ(shared->reader.try_push(item), koru_common::sync::QueueOffer::Queued);
    auto [open_tx, open_rx] = OpenResult::make();
    TcpStream stream(4, CommandSender(), shared, std::move(open_rx));
    asio::io_context io;
    auto reads = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> out;
          Bytes buf(c.buffer);
          for (std::size_t i = 0; i < c.reads.size(); ++i) {
            auto n = co_await stream.read(buf);
            out.push_back(n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))
                            : "error: " + n.error().message());
          }
          co_return out;
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(reads.get(), c.reads);
  }
}

}  // namespace
