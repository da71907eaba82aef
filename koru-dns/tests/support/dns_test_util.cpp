/*
 * Builds and parses DNS messages for tests and runs scripted nameservers on loopback. A server
 * passes each query it receives to its script and sends back the byte strings the script returns,
 * in order. The serving coroutines are detached on the caller's io_context and share the sockets
 * and counters with the server object through shared_ptr, so they may outlive it. The destructors
 * close the sockets, which makes the pending operation fail and the coroutine return. Nothing is
 * served until the test runs that io_context.
 */
#include "support/dns_test_util.hpp"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/read.hpp>

namespace dns_test {

using asio::ip::tcp;
using asio::ip::udp;
namespace msg = koru_dns::message;

// A parse failure is recorded with EXPECT_TRUE, which does not stop the test, so a default Name is
// returned to keep the caller running.
msg::Name name(std::string_view text) {
  auto n = msg::Name::from_ascii(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? *n : msg::Name();
}

Message decode_query(const Bytes& bytes) {
  auto m = msg::decode(bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
  return m ? *m : Message{};
}

// The query's header is copied whole before three fields are overwritten, so every other header
// field keeps the query's value. Of the query's sections only the questions are copied.
Message reply_to(const Message& query, std::vector<msg::Record> answers, std::uint16_t rcode) {
  Message r;
  r.header = query.header;
  r.header.qr = true;
  r.header.ra = true;
  r.header.rcode = rcode;
  r.questions = query.questions;
  r.answers = std::move(answers);
  return r;
}

Bytes encode(const Message& m) {
  auto b = msg::encode(m);
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

namespace {
// Bytes 2 and 3 of a reply are its flags with QR set, never "RA".
constexpr std::uint8_t kRawMark[] = {0xFF, 0xFF, 'R', 'A', 'W', 0xFF, 0xFF, 0xFF};

// The size is compared first so that std::equal never reads past the end of a reply shorter than
// the marker.
bool is_raw(const Bytes& reply) {
  return reply.size() >= sizeof kRawMark &&
         std::equal(std::begin(kRawMark), std::end(kRawMark), reply.begin());
}
}  // namespace

// For example, raw({1, 2}) yields ten bytes, and serve_connection strips the first eight and
// writes 1, 2. Only the TCP server looks for the marker; the UDP server would send it along.
Bytes raw(Bytes bytes) {
  bytes.insert(bytes.begin(), std::begin(kRawMark), std::end(kRawMark));
  return bytes;
}

// Port 0 lets the system choose, so port_ is read back from the bound socket. This relies on
// socket_ being declared before port_.
UdpServer::UdpServer(asio::io_context& io, Script script, std::uint16_t port, const char* address)
    : socket_(std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address(address), port))),
      queries_(std::make_shared<std::atomic<std::size_t>>(0)),
      port_(socket_->local_endpoint().port()) {
  // State goes in as parameters, which the coroutine frame keeps, and not as captures, which would
  // die with the temporary lambda at the end of this statement.
  asio::co_spawn(
      io,
      [](std::shared_ptr<udp::socket> s, Script sc,
         std::shared_ptr<std::atomic<std::size_t>> q) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65535);
        while (true) {
          udp::endpoint from;
          asio::error_code ec;
          const std::size_t n = co_await s->async_receive_from(asio::buffer(buf), from,
                                                               asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          ++*q;
          // An empty list sends nothing. A failed send is ignored and the next reply is still
          // tried.
          const std::vector<Bytes> replies =
              sc(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
          for (const Bytes& reply : replies)
            co_await s->async_send_to(asio::buffer(reply), from,
                                      asio::redirect_error(asio::use_awaitable, ec));
        }
      }(socket_, std::move(script), queries_),
      asio::detached);
}

UdpServer::~UdpServer() {
  asio::error_code ec;
  socket_->close(ec);
}

namespace {

// Handles one connection strictly in sequence: the next query's length is read only after all
// replies to the current one are written.
asio::awaitable<void> serve_connection(std::shared_ptr<tcp::socket> s, std::shared_ptr<TcpServer::State> st) {
  while (true) {
    std::uint8_t len[2];
    asio::error_code ec;
    co_await asio::async_read(*s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The length prefix is big-endian: bytes 0x01, 0x2C announce a 300-byte query.
    Bytes query((static_cast<std::size_t>(len[0]) << 8) | len[1]);
    co_await asio::async_read(*s, asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++st->queries;
    // A named list: the replies must outlive the writes below.
    const std::vector<Bytes> replies = st->script(query);
    for (const Bytes& reply : replies) {
      // Replies listed after an empty one are dropped, because the coroutine ends here.
      if (reply.empty()) {
        s->close(ec);
        co_return;
      }
      Bytes out;
      if (is_raw(reply)) {
        out.assign(reply.begin() + sizeof kRawMark, reply.end());
      } else {
        // The prefix has two bytes, high one first, so a framed reply may be at most 65535 bytes
        // long.
        out.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(reply.size()));
        out.insert(out.end(), reply.begin(), reply.end());
      }
      co_await asio::async_write(*s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
}

}  // namespace

TcpServer::TcpServer(asio::io_context& io, Script script, std::uint16_t port)
    : acceptor_(
          std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port))),
      state_(std::make_shared<State>()),
      port_(acceptor_->local_endpoint().port()) {
  state_->script = std::move(script);
  asio::co_spawn(
      io,
      [](std::shared_ptr<tcp::acceptor> a, std::shared_ptr<State> st) -> asio::awaitable<void> {
        while (true) {
          asio::error_code ec;
          tcp::socket s = co_await a->async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          ++st->connections;
          auto shared = std::make_shared<tcp::socket>(std::move(s));
          // Only a weak reference is stored, so the socket is destroyed when its serving coroutine
          // returns and not kept until the server goes.
          st->open.push_back(shared);
          asio::co_spawn(a->get_executor(), serve_connection(shared, st), asio::detached);
        }
      }(acceptor_, state_),
      asio::detached);
}

// Entries whose connection has already ended fail to lock and are skipped. The acceptor is
// untouched, so clients can connect again afterwards.
void TcpServer::drop_connections() {
  for (auto& w : state_->open)
    if (auto s = w.lock()) {
      asio::error_code ec;
      s->close(ec);
    }
}

// Closing the acceptor only ends the accept loop. Accepted connections run in their own coroutines
// and have to be closed separately.
TcpServer::~TcpServer() {
  asio::error_code ec;
  acceptor_->close(ec);
  drop_connections();
}

}  // namespace dns_test
