// Server datagrams through the "ss" outbound's UDP association (chained
// behind a front's packet connection): open_packet or open_packet_2022, the
// 2022 replay filter (the client's session id, one packet-ID window per
// server session, at most four sessions), the check of where a reply came
// from, and the payload moved to the front of the caller's buffer.
// Every payload it hands out is one the server sent from its address, with
// the client's session id, a fresh timestamp and an IP source.
//
// Input: byte 0 picks the method; then datagrams, each a byte (bits 0-1: as
// the server seals it, raw bytes, or a reply from another address; bit 2:
// a foreign client session id) and its pieces: for a 2022 seal the server
// session (one of eight), the packet id, a timestamp skew, a source and a
// payload length; otherwise the source and the payload. With at most four
// server sessions (session 0 is refused) no datagram is delivered twice.
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include <koru_common/time/clock.hpp>
#include "shadowsocks/adapter.hpp"

#include "ss_fuzz_support.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
using koru_common::SocketAddr;
using koru_fuzz::Bytes;

constexpr std::int64_t kNow = 1'800'000'000;
const SocketAddr kServer{asio::ip::make_address("127.0.0.1"), 8388};

constexpr const char* kMethods[4][2] = {
    {"aes-128-gcm", "pw"},
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

// The front: keeps what the client sends, hands out the scripted replies,
// then fails.
struct Front final : koru_common::PacketConn {
  std::vector<Bytes> sent;
  std::deque<std::pair<Bytes, SocketAddr>> replies;
  asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override {
    if (replies.empty()) co_return koru_common::fail(koru_common::ProxyError::proxy("script ended"));
    auto [bytes, from] = std::move(replies.front());
    replies.pop_front();
    const std::size_t n = std::min(bytes.size(), buf.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    co_return koru_common::Received{n, from};
  }
  asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                                                     SocketAddr) override {
    sent.emplace_back(data.begin(), data.end());
    co_return data.size();
  }
  koru_common::IoResult<SocketAddr> local_addr() const override { return SocketAddr{}; }
};

struct FrontDialer final : koru_common::TcpDialer {
  std::shared_ptr<Front> front = std::make_shared<Front>();
  bool is_chained() const noexcept override { return true; }
  bool supports_udp() const override { return true; }
  asio::awaitable<koru_common::IoResult<koru_common::PacketConnPtr>> dial_packet(koru_common::DialTarget,
                                                                                 bool) override {
    co_return front;
  }
};

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const auto& method = kMethods[in.u8() % 4];
  auto config = ss::ServerConfig::create(method[0], method[1]);
  if (!config) std::abort();
  config->time = std::make_shared<koru_common::time::ManualTimeSource>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  const bool v2022 = ss::is_2022(config->method);
  auto dialer = std::make_shared<FrontDialer>();
  auto adapter = std::make_shared<koru_proxy::ShadowsocksAdapter>("ss", "127.0.0.1", kServer.port, *config,
                                                                  koru_proxy::ShadowsocksPlugin{}, true, dialer);
  std::map<Bytes, int> deliverable;  // payloads the client may hand out, and how often
  std::set<std::uint64_t> sessions;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = 53;
    auto conn = co_await adapter->dial_udp(m);
    if (!conn) std::abort();
    const std::uint8_t hello[] = {'h', 'i'};
    if (!co_await (*conn)->send_to(hello, SocketAddr{asio::ip::make_address("127.0.0.1"), 53})) std::abort();
    Bytes request = dialer->front->sent.at(0);
    std::uint64_t client_session = 0;
    if (v2022) {
      auto opened = ss::open_client_packet_2022(*config, request);
      if (!opened) std::abort();
      client_session = opened->server.session_id;
    }
    while (!in.empty()) {
      const std::uint8_t kind = in.u8();
      SocketAddr from = (kind & 3) == 2 ? SocketAddr{asio::ip::make_address("127.0.0.2"), 8388} : kServer;
      if ((kind & 3) == 1) {
        const auto raw = in.take(in.u16() % 2048);
        dialer->front->replies.emplace_back(Bytes(raw.begin(), raw.end()), from);
        continue;
      }
      const std::uint64_t server_session = v2022 ? in.u8() % 8 : 0;
      const std::uint64_t packet_id = v2022 ? in.u64() : 0;
      const auto skew = static_cast<std::int8_t>(v2022 ? in.u8() : 0);
      auto source = koru_proxy::socks_addr::parse(in.take(1 + 1 + in.u8() % 20));
      // The payload leads with the datagram's identity, so a replay shows.
      Bytes payload{static_cast<std::uint8_t>(server_session)};
      for (int i = 7; i >= 0; --i) payload.push_back(static_cast<std::uint8_t>(packet_id >> (8 * i)));
      const auto body = in.take(in.u16() % 2048);
      payload.insert(payload.end(), body.begin(), body.end());
      const auto target = source ? source->target : koru_proxy::socks_addr::Target::socket(kServer);
      Bytes datagram = v2022 ? ss::seal_server_packet_2022(*config, {server_session, packet_id},
                                                           kind & 4 ? client_session ^ 1 : client_session,
                                                           kNow + skew, target, payload)
                             : ss::seal_packet(*config, target, payload);
      const bool fresh = !v2022 || (!(kind & 4) && server_session != 0 && skew >= -ss::kTimestampWindow &&
                                    skew <= ss::kTimestampWindow);
      if (from == kServer && fresh && std::holds_alternative<SocketAddr>(target.value)) ++deliverable[payload];
      // The sessions the replay filter keeps a window for.
      if (v2022 && from == kServer && fresh) sessions.insert(server_session);
      dialer->front->replies.emplace_back(std::move(datagram), from);
    }
    std::set<Bytes> delivered;
    Bytes buf(65535);
    for (;;) {
      auto got = co_await (*conn)->recv_from(buf);
      if (!got) co_return;
      const Bytes payload(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
      auto it = deliverable.find(payload);
      if (it == deliverable.end() || it->second == 0) std::abort();
      --it->second;
      const Bytes identity(payload.begin(), payload.begin() + 9);
      if (v2022 && !delivered.insert(identity).second && sessions.size() <= 4) std::abort();
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
