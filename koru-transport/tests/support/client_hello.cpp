/*
 * Records the first bytes a TLS layer sends and splits the ClientHello in them into cipher suites
 * and extensions. The capture listens on a free loopback port, lets the layer connect, and passes
 * what arrived to the parser. The listener sends nothing back, so the layer's handshake cannot
 * complete and its result is ignored. The parser leans on a bounds-checked cursor whose failure
 * sticks, which lets it test for errors at a few points instead of after each read.
 */
#include "support/client_hello.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "support/tcp_stream.hpp"

namespace koru_transport::testing {

namespace {

// A big-endian cursor over `b` that stops at `end`. Once a read would pass the end, `ok` stays
// false, take returns 0 and the position no longer moves.
struct Reader {
  const std::vector<std::uint8_t>& b;
  std::size_t pos;
  std::size_t end;
  bool ok = true;
  std::uint32_t take(std::size_t n) {
    if (!ok || pos + n > end) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[pos++];
    return v;
  }
  void skip(std::size_t n) {
    if (!ok || pos + n > end)
      ok = false;
    else
      pos += n;
  }
};

}  // namespace

const std::vector<std::uint8_t>* ClientHello::extension(std::uint16_t type) const {
  for (const auto& [t, body] : extensions)
    if (t == type) return &body;
  return nullptr;
}

std::vector<std::uint16_t> ClientHello::u16_list(std::uint16_t type) const {
  std::vector<std::uint16_t> out;
  const auto* body = extension(type);
  if (body == nullptr || body->size() < 2) return out;
  // Starts at 2 to step over the list's own length, which is not compared with the body size. For
  // example, 00 04 00 1d 00 17 gives 0x001d and 0x0017; an odd last byte is dropped.
  for (std::size_t i = 2; i + 1 < body->size(); i += 2) out.push_back(((*body)[i] << 8) | (*body)[i + 1]);
  return out;
}

// Both bytes must be equal and end in the nibble a: 0x1a1a passes, while 0x0a1a passes the mask
// but fails the byte comparison.
bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::vector<std::uint16_t> without_grease(std::vector<std::uint16_t> v) {
  std::erase_if(v, is_grease);
  return v;
}

std::optional<ClientHello> parse_client_hello(const std::vector<std::uint8_t>& bytes) {
  Reader r{bytes, 0, bytes.size()};
  if (r.take(1) != 22) return std::nullopt;
  r.skip(2);
  const std::size_t record_len = r.take(2);
  if (!r.ok || r.pos + record_len > bytes.size()) return std::nullopt;
  // From here reads are held to the first record, so bytes captured after it are not parsed. A
  // ClientHello split over several records fails for the same reason.
  r.end = r.pos + record_len;
  if (r.take(1) != 1) return std::nullopt;
  r.skip(3);       // handshake length
  r.skip(2 + 32);  // legacy version, random
  // The session id: take reads its length byte before skip moves past that many bytes.
  r.skip(r.take(1));
  ClientHello hello;
  const std::size_t suites = r.take(2);
  // If the input runs out, this loop goes on adding zeros, but the `ok` checks further down
  // discard the result.
  for (std::size_t i = 0; i < suites / 2; ++i)
    hello.cipher_suites.push_back(static_cast<std::uint16_t>(r.take(2)));
  r.skip(r.take(1));
  const std::size_t ext_end = r.pos + r.take(2);
  while (r.ok && r.pos < ext_end) {
    const auto type = static_cast<std::uint16_t>(r.take(2));
    const std::size_t len = r.take(2);
    // The copy below reads `bytes` directly and not through the Reader, so the length has to be
    // checked first.
    if (!r.ok || r.pos + len > r.end) return std::nullopt;
    hello.extensions.emplace_back(
        type, std::vector<std::uint8_t>(bytes.begin() + r.pos, bytes.begin() + r.pos + len));
    r.pos += len;
  }
  if (!r.ok) return std::nullopt;
  return hello;
}

std::optional<ClientHello> capture_client_hello(const tls::TlsLayer& layer) {
  std::vector<std::uint8_t> captured;
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the accepting coroutine, which may still be using it when this one returns.
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor->local_endpoint().port();
    asio::co_spawn(
        ex,
        [acceptor, &captured]() -> asio::awaitable<void> {
          constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
          auto [ec, socket] = co_await acceptor->async_accept(tuple);
          if (ec) co_return;
          std::uint8_t buf[4096];
          for (;;) {
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
            if (rec) break;
            captured.insert(captured.end(), buf, buf + n);
            // Stops at one whole record: a header of 16 03 01 02 00 announces 512 bytes, so
            // reading ends once 517 have arrived.
            if (captured.size() >= 5 && captured.size() >= 5u + ((captured[3] << 8) | captured[4])) break;
          }
          socket.close();
        },
        asio::detached);
    auto tcp = co_await connect_loopback(port);
    if (!tcp) co_return;
    (void)co_await layer.connect(std::move(*tcp));
  });
  // With no connection `captured` is empty, the first take yields 0 instead of 22, and the result
  // is nullopt.
  return parse_client_hello(captured);
}

}  // namespace koru_transport::testing
