#include "koru_listener/socks5.hpp"

#include <array>
#include <optional>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/time/clock.hpp>

#include "inbound/connection_limit.hpp"
#include "inbound/deadline_io.hpp"
#include "inbound/tunnel_handoff.hpp"
#include "socks5/socks5_accept.hpp"
#include "socks5/socks5_udp.hpp"

namespace koru_listener::socks5 {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::Metadata;

namespace {

constexpr std::string_view kTimedOut = "SOCKS5 handshake timed out";
constexpr std::string_view kAtLimit = "listener at its connection limit";

constexpr std::array<std::uint8_t, 10> kReplySuccess{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kReplyGeneralFailure{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kReplyCommandNotSupported{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

// A handshake failure: an I/O error or a plain text.
struct Failure {
  std::string text;
};

template <class T>
using Step = koru_common::Result<T, Failure>;

Failure from_io(const IoError& e) { return Failure{e.message()}; }

struct Request {
  std::uint8_t command = 0;
  std::uint8_t atyp = 0;
  std::optional<koru_common::IpAddr> ip;
  std::string name;
  std::uint16_t port = 0;
};

class Handshake {
 public:
  Handshake(ClientStream& s, std::shared_ptr<koru_common::time::TimeSource> time,
            std::chrono::steady_clock::time_point deadline)
      : s_(s), time_(std::move(time)), deadline_(deadline) {}

  asio::awaitable<Step<void>> read(std::span<std::uint8_t> buf) {
    auto r = co_await deadline_io::read_exact_until(s_, buf, *time_, deadline_, kTimedOut);
    if (!r) co_return fail(from_io(r.error()));
    co_return Step<void>{};
  }
  asio::awaitable<Step<std::uint8_t>> byte() {
    std::uint8_t b = 0;
    if (auto r = co_await read(std::span(&b, 1)); !r) co_return fail(std::move(r.error()));
    co_return b;
  }
  asio::awaitable<Step<void>> write(std::span<const std::uint8_t> bytes) {
    auto r = co_await koru_common::write_all(s_, bytes);
    if (!r) co_return fail(from_io(r.error()));
    co_return Step<void>{};
  }
  // A reply, then the failure.
  asio::awaitable<Step<void>> refuse(std::span<const std::uint8_t> reply, std::string text) {
    if (auto w = co_await write(reply); !w) co_return fail(std::move(w.error()));
    co_return fail(Failure{std::move(text)});
  }

 private:
  ClientStream& s_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::chrono::steady_clock::time_point deadline_;
};

std::string as_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Greeting and method negotiation (with the sub-negotiation when required);
// the authenticated user, if any.
asio::awaitable<Step<std::optional<std::string>>> negotiate(Handshake& h, bool auth_required,
                                                            const InboundContext& ctx) {
  std::array<std::uint8_t, 2> greeting{};
  if (auto r = co_await h.read(greeting); !r) co_return fail(std::move(r.error()));
  if (greeting[0] != 5) co_return fail(Failure{"invalid SOCKS version"});
  std::array<std::uint8_t, 255> methods{};
  const std::span<std::uint8_t> offered(methods.data(), greeting[1]);
  if (auto r = co_await h.read(offered); !r) co_return fail(std::move(r.error()));
  const auto offers = [&](std::uint8_t m) {
    return std::find(offered.begin(), offered.end(), m) != offered.end();
  };
  static constexpr std::array<std::uint8_t, 2> kNoAcceptable{5, 0xFF};

  if (!auth_required) {
    if (!offers(0x00)) {
      auto r = co_await h.refuse(kNoAcceptable, "client does not support no-auth SOCKS5");
      co_return fail(std::move(r.error()));
    }
    static constexpr std::array<std::uint8_t, 2> kNoAuth{5, 0};
    if (auto w = co_await h.write(kNoAuth); !w) co_return fail(std::move(w.error()));
    co_return std::optional<std::string>{};
  }

  if (!offers(0x02)) {
    auto r = co_await h.refuse(kNoAcceptable, "client does not support username/password auth");
    co_return fail(std::move(r.error()));
  }
  static constexpr std::array<std::uint8_t, 2> kUserPass{5, 2};
  if (auto w = co_await h.write(kUserPass); !w) co_return fail(std::move(w.error()));
  auto ver = co_await h.byte();
  if (!ver) co_return fail(std::move(ver.error()));
  if (*ver != 1) co_return fail(Failure{"invalid auth sub-negotiation version"});
  std::array<std::uint8_t, 255> user_buf{}, pass_buf{};
  auto ulen = co_await h.byte();
  if (!ulen) co_return fail(std::move(ulen.error()));
  const std::span<std::uint8_t> user(user_buf.data(), *ulen);
  if (auto r = co_await h.read(user); !r) co_return fail(std::move(r.error()));
  auto plen = co_await h.byte();
  if (!plen) co_return fail(std::move(plen.error()));
  const std::span<std::uint8_t> pass(pass_buf.data(), *plen);
  if (auto r = co_await h.read(pass); !r) co_return fail(std::move(r.error()));

  static constexpr std::array<std::uint8_t, 2> kAuthRefused{1, 1};
  const std::string user_text = as_text(user);
  const std::string pass_text = as_text(pass);
  if (!koru_common::unicode_text::is_utf8(user_text)) {
    auto r = co_await h.refuse(kAuthRefused, "invalid SOCKS5 username encoding");
    co_return fail(std::move(r.error()));
  }
  if (!koru_common::unicode_text::is_utf8(pass_text)) {
    auto r = co_await h.refuse(kAuthRefused, "invalid SOCKS5 password encoding");
    co_return fail(std::move(r.error()));
  }
  if (!ctx.auth->verify(user_text, pass_text)) {
    auto r = co_await h.refuse(kAuthRefused, "SOCKS5 auth failed for user " + user_text);
    co_return fail(std::move(r.error()));
  }
  static constexpr std::array<std::uint8_t, 2> kAuthOk{1, 0};
  if (auto w = co_await h.write(kAuthOk); !w) co_return fail(std::move(w.error()));
  co_return std::optional<std::string>(user_text);
}

asio::awaitable<Step<Request>> read_request(Handshake& h) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await h.read(head); !r) co_return fail(std::move(r.error()));
  if (head[0] != 5) co_return fail(Failure{"invalid SOCKS version in request"});
  Request req;
  req.command = head[1];
  req.atyp = head[3];
  switch (req.atyp) {
    case 1: {
      std::array<std::uint8_t, 4> a{};
      if (auto r = co_await h.read(a); !r) co_return fail(std::move(r.error()));
      req.ip = asio::ip::address_v4(a);
      break;
    }
    case 3: {
      auto len = co_await h.byte();
      if (!len) co_return fail(std::move(len.error()));
      std::array<std::uint8_t, 255> name{};
      const std::span<std::uint8_t> n(name.data(), *len);
      if (auto r = co_await h.read(n); !r) co_return fail(std::move(r.error()));
      req.name = as_text(n);
      if (!koru_common::unicode_text::is_utf8(req.name))
        co_return fail(Failure{"invalid domain name encoding"});
      break;
    }
    case 4: {
      std::array<std::uint8_t, 16> a{};
      if (auto r = co_await h.read(a); !r) co_return fail(std::move(r.error()));
      req.ip = asio::ip::address_v6(a);
      break;
    }
    default:
      co_return fail(Failure{fmt::format("unsupported address type: {}", req.atyp)});
  }
  std::array<std::uint8_t, 2> port{};
  if (auto r = co_await h.read(port); !r) co_return fail(std::move(r.error()));
  req.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return req;
}

Metadata metadata_for(const Request& req, koru_common::SocketAddr peer, const InboundContext& ctx,
                      const std::optional<std::string>& user) {
  Metadata m;
  m.network = koru_common::NetworkType::Tcp;
  m.inbound_type = koru_common::InboundType::Socks5;
  m.source_ip = peer.ip;
  m.source_port = peer.port;
  if (req.ip) {
    m.destination_ip = *req.ip;
  } else {
    m.host = koru_common::ascii_lowercase_short(req.name);
  }
  m.destination_port = req.port;
  m.inbound_name = koru_common::CompactText(ctx.name);
  m.inbound_port = ctx.inbound_port;
  if (user) m.inbound_user = koru_common::CompactText(*user);
  ctx.apply_special_route(m);
  return m;
}

// The whole exchange up to the hand-over: the connection of an accepted
// CONNECT, nothing when the exchange is over (an association ended), or a
// failure text for the debug line.
asio::awaitable<Step<tunnel_handoff::TcpHandoffPtr>> serve(std::unique_ptr<ClientStream>& owned,
                                                     koru_common::SocketAddr peer, const InboundContext& ctx,
                                                     Admission& admission, bool& udp_phase) {
  ClientStream& stream = *owned;
  const std::shared_ptr<koru_common::time::TimeSource> time = ctx.time();
  Handshake h(stream, time, koru_common::time::deadline_after(time->now(), ctx.handshake_timeout));
  auto user = co_await negotiate(h, ctx.requires_auth(peer.ip), ctx);
  if (!user) co_return fail(std::move(user.error()));
  auto req = co_await read_request(h);
  if (!req) co_return fail(std::move(req.error()));
  Metadata m = metadata_for(*req, peer, ctx, *user);

  // A connection or association about to be served takes its place under
  // the listener's limit; at the limit the client hears so at once.
  if (req->command == 3) {
    const bool placed = co_await admission.take(peer);
    if (!placed) {
      auto refused = co_await h.refuse(kReplyGeneralFailure, std::string(kAtLimit));
      co_return fail(std::move(refused.error()));
    }
    udp_phase = true;
    koru_common::Address requested = req->ip ? koru_common::Address::socket(*req->ip, req->port)
                                             : koru_common::Address::domain(req->name, req->port);
    auto r = co_await socks5_udp::run_association(stream, peer, requested, std::move(m), ctx, {}, time);
    if (!r) co_return fail(from_io(r.error()));
    co_return tunnel_handoff::TcpHandoffPtr();
  }
  if (req->command != 1) {
    auto refused = co_await h.refuse(kReplyCommandNotSupported,
                                     fmt::format("unsupported SOCKS5 command: {}", req->command));
    co_return fail(std::move(refused.error()));
  }
  if (req->atyp == 3 && !koru_common::net::is_valid_host(req->name)) {
    auto refused = co_await h.refuse(kReplyGeneralFailure, "SOCKS5 CONNECT to non-hostname " + req->name);
    co_return fail(std::move(refused.error()));
  }
  const bool placed = co_await admission.take(peer);
  if (!placed) {
    auto refused = co_await h.refuse(kReplyGeneralFailure, std::string(kAtLimit));
    co_return fail(std::move(refused.error()));
  }
  if (auto w = co_await h.write(kReplySuccess); !w) co_return fail(std::move(w.error()));
  if (ctx.sniffer) co_await ctx.sniffer->sniff_with_timeout(stream, m);
  KORU_LOG(Debug, kTarget, fmt::format("SOCKS5 CONNECT to {}", koru_common::Destination::of(m).to_string()));
  co_return std::make_unique<tunnel_handoff::TcpHandoff>(
      tunnel_handoff::TcpHandoff{std::move(owned), std::move(m), {}});
}

}  // namespace

asio::awaitable<tunnel_handoff::TcpHandoffPtr> accept(std::unique_ptr<ClientStream> stream,
                                                      koru_common::SocketAddr peer, const InboundContext& ctx,
                                                      Admission& admission) {
  bool udp_phase = false;
  auto r = co_await serve(stream, peer, ctx, admission, udp_phase);
  if (r) co_return std::move(*r);
  KORU_LOG(Debug, kTarget,
           fmt::format("{} from {}: {}", udp_phase ? "SOCKS5 UDP ASSOCIATE error" : "SOCKS5 error",
                       peer.to_string(), r.error().text));
  co_return nullptr;
}

asio::awaitable<void> handle_connection(std::unique_ptr<ClientStream> stream, koru_common::SocketAddr peer,
                                        std::shared_ptr<const InboundContext> context) {
  Admission admission(context->limit);
  tunnel_handoff::TcpHandoffPtr handoff = co_await accept(std::move(stream), peer, *context, admission);
  if (handoff) {
    asio::awaitable<void> handler = tunnel_handoff::handle_tcp(*context, std::move(handoff), std::move(admission));
    co_await std::move(handler);
  }
}

}  // namespace koru_listener::socks5
