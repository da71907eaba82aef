#include "support/restls_relay.hpp"

#include <algorithm>
#include <deque>
#include <memory>

#include <asio/experimental/as_tuple.hpp>

#include <koru_common/crypto/blake3.hpp>

#include "support/restls_peer.hpp"

namespace koru_transport::testing {

namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<Bytes> read_rec(tcp::socket& s) {
  Bytes r(5);
  asio::error_code ec;
  co_await asio::async_read(s, asio::buffer(r), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Bytes{};
  r.resize(5 + (r[3] << 8 | r[4]));
  co_await asio::async_read(s, asio::buffer(r.data() + 5, r.size() - 5),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Bytes{};
  co_return r;
}

asio::awaitable<bool> send(tcp::socket& s, const Bytes& b) {
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The server's records to the client, sealed in order and written one at a
// time (the backend pump and the answers to the client's records share it).
struct ServerSide {
  std::shared_ptr<tcp::socket> client;
  RestlsPeer peer;
  std::uint64_t seq = 0;
  std::deque<Bytes> queue;
  bool writing = false;
};

asio::awaitable<void> write_queue(std::shared_ptr<ServerSide> side) {
  while (!side->queue.empty()) {
    const Bytes r = std::move(side->queue.front());
    side->queue.pop_front();
    if (!co_await send(*side->client, r)) break;
  }
  side->writing = false;
}

void send_record(const std::shared_ptr<ServerSide>& side, std::span<const std::uint8_t> data) {
  side->queue.push_back(side->peer.seal(side->seq++, data, 0, 0, 7));
  if (side->writing) return;
  side->writing = true;
  asio::co_spawn(side->client->get_executor(), write_queue(side), asio::detached);
}

asio::awaitable<void> backend_pump(std::shared_ptr<ServerSide> side, std::shared_ptr<tcp::socket> backend) {
  std::array<std::uint8_t, 16000> buf{};
  for (;;) {
    auto [ec, n] = co_await backend->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    send_record(side, std::span(buf).first(n));
  }
}

}  // namespace

// Serves one client: the cover handshake relayed (with the mask), then
// restls records.
asio::awaitable<void> restls_relay(tcp::acceptor& acceptor, std::uint16_t cover_port, restls::Key key, bool tls12,
                                   RelayLog& log, std::optional<std::uint16_t> backend_port) {
  auto ex = co_await asio::this_coro::executor;
  auto accepted = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
  tcp::socket& client = *accepted;
  tcp::socket cover(ex);
  co_await cover.async_connect({asio::ip::make_address("127.0.0.1"), cover_port}, asio::use_awaitable);

  auto side = std::make_shared<ServerSide>();
  side->client = accepted;
  // The cover pump learns the server's nonce mode after the client's
  // Finished on a TLS 1.2 cover: one peer serves both.
  RestlsPeer& peer = side->peer;
  peer.key = key;
  peer.tls12 = tls12;
  bool have_random = false, stop = false, pump_done = false;

  auto pump = [&]() -> asio::awaitable<void> {
    bool cover_ccs = false;
    for (;;) {
      Bytes r = co_await read_rec(cover);
      if (r.empty() || stop) break;
      if (r[0] == 22 && r[5] == 2 && !have_random) {
        std::copy(r.begin() + 11, r.begin() + 43, peer.server_random.begin());
        have_random = true;
      }
      const bool first_encrypted = tls12 ? (cover_ccs && !log.masked) : (r[0] == 23 && !log.masked);
      if (r[0] == 20) cover_ccs = true;
      if (first_encrypted && have_random) {
        std::array<std::uint8_t, 16> mask{};
        koru_common::crypto::blake3::Hasher::keyed(key).update(peer.server_random).finalize(mask);
        std::size_t at = 5;
        if (tls12) {
          const bool zero = std::all_of(r.begin() + 5, r.begin() + 13, [](std::uint8_t b) { return b == 0; });
          at = zero ? 13 : 5;
          peer.server_nonce = zero;
        }
        for (std::size_t i = 0; i < 16 && at + i < r.size(); ++i) r[at + i] ^= mask[i];
        log.masked = true;
      }
      if (!co_await send(client, r)) break;
      if (tls12 && log.masked) break;  // the server Finished went out: the cover's part is over
    }
    pump_done = true;
  };
  asio::co_spawn(ex, pump(), asio::detached);

  // Client records go to the cover until the client Finished.
  Bytes finished;
  bool client_ccs = false;
  for (;;) {
    Bytes r = co_await read_rec(client);
    if (r.empty()) {
      log.events.push_back("FAIL client ended in the handshake");
      co_return;
    }
    const bool is_finished = tls12 ? client_ccs : r[0] == 23;
    if (r[0] == 20) client_ccs = true;
    if (!co_await send(cover, r)) co_return;
    if (is_finished) {
      finished = r;
      stop = !tls12;
      break;
    }
  }
  if (!tls12) cover.close();

  std::shared_ptr<tcp::socket> backend;
  if (backend_port) {
    backend = std::make_shared<tcp::socket>(ex);
    auto [ec] = co_await backend->async_connect({asio::ip::make_address("127.0.0.1"), *backend_port},
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      log.events.push_back("FAIL backend connect");
      co_return;
    }
    asio::co_spawn(ex, backend_pump(side, backend), asio::detached);
  }
  std::uint64_t seq_c = 0;
  for (;;) {
    Bytes r = co_await read_rec(client);
    if (r.empty()) break;
    auto opened =
        side->peer.open(r, seq_c, tls12 || seq_c > 0 ? std::span<const std::uint8_t>() : std::span(finished));
    if (!opened) {
      log.events.push_back("FAIL client record " + std::to_string(seq_c) + " did not verify");
      break;
    }
    ++seq_c;
    if (backend) {
      if (!opened->data.empty() && !co_await send(*backend, opened->data)) break;
      // A record that asks for an answer gets one at once.
      for (int k = 0; k < std::max(1, int{opened->count}) && opened->command == 1; ++k) send_record(side, {});
      continue;
    }
    if (opened->data.empty()) continue;
    log.events.push_back(std::string(opened->data.begin(), opened->data.end()));
    Bytes reply = {'e', 'c', 'h', 'o', ':'};
    reply.insert(reply.end(), opened->data.begin(), opened->data.end());
    send_record(side, reply);
  }
  if (backend) {
    asio::error_code ignored;
    backend->shutdown(tcp::socket::shutdown_send, ignored);
  }
  (void)pump_done;
}

}  // namespace koru_transport::testing
