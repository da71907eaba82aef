// The request side: the head, the connection of each hop with its TLS, and
// the redirects between hops.

#include "koru_transport/http_client.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include <koru_common/deadline_read.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/unicode_text.hpp>

#include "koru_transport/tls/tls_layer.hpp"
#include "koru_transport/tls/tls_options.hpp"
#include "http/write_request.hpp"

namespace koru_transport::http {

using koru_common::fail;
namespace hh = koru_common::http_head;

namespace {

constexpr std::string_view kReserved[] = {"host",        "connection",          "proxy-authorization",
                                          "content-length", "keep-alive",       "te",
                                          "transfer-encoding", "proxy-connection", "trailer",
                                          "accept-encoding", "proxy-authenticate", "upgrade"};
constexpr std::string_view kCredentials[] = {"authorization", "proxy-authorization", "cookie", "cookie2",
                                             "www-authenticate"};

template <std::size_t N>
bool named_in(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) { return hh::iequals(n, name); });
}

bool names(const HeaderPairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return hh::iequals(h.first, name); });
}

Error failed(Failure failure, std::string detail = {}) {
  Error e;
  e.failure = failure;
  e.detail = std::move(detail);
  return e;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
  return a ? std::min(*a, b) : b;
}

bool follows(int status, bool any_3xx) {
  if (any_3xx) return status >= 300 && status <= 399;
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Resolver system_resolver() {
  return [](std::string host) -> asio::awaitable<koru_common::Result<std::vector<koru_common::IpAddr>, std::string>> {
    auto lookup = koru_common::socket_protect::system_resolve(std::move(host), 0);
    auto found = co_await std::move(lookup);
    if (!found) co_return fail(found.error().message());
    std::vector<koru_common::IpAddr> out;
    for (const auto& a : *found) out.push_back(a.ip);
    co_return out;
  };
}

asio::awaitable<Result<koru_common::ProxyStreamPtr>> connect_tcp(std::string host, std::uint16_t port,
                                                                 Guard guard,
                                                                 std::optional<Clock::time_point> deadline,
                                                                 std::chrono::milliseconds timeout) {
  const auto fault = [&](Failure f, std::string detail = {}) {
    Error e = failed(f, std::move(detail));
    e.host = host;
    e.port = port;
    return e;
  };
  const std::string bare(bare_host(host));
  std::error_code ec;
  const auto literal = asio::ip::make_address(bare, ec);
  koru_common::IoResult<asio::ip::tcp::socket> connected = koru_common::fail(koru_common::IoError{});
  if (ec && !guard.resolver) {
    auto attempt = koru_common::socket_protect::connect_host_port(bare, port);
    auto done = co_await koru_common::within(std::move(attempt), *earliest(deadline, Clock::now() + timeout));
    if (!done) co_return fail(fault(Failure::ConnectTimeout));
    connected = std::move(*done);
  } else {
    std::vector<koru_common::IpAddr> ips;
    if (!ec) {
      ips.push_back(literal);
    } else {
      auto lookup = guard.resolver(bare);
      std::optional<koru_common::Result<std::vector<koru_common::IpAddr>, std::string>> found;
      if (deadline) {
        found = co_await koru_common::within(std::move(lookup), *deadline);
        if (!found) co_return fail(fault(Failure::Timeout));
      } else {
        found = co_await std::move(lookup);
      }
      if (!*found) co_return fail(fault(Failure::Resolve, std::move(found->error())));
      ips = std::move(**found);
      if (ips.empty()) co_return fail(fault(Failure::Resolve, fmt::format("{} has no address", host)));
    }
    std::vector<koru_common::SocketAddr> addresses;
    for (const auto& ip : ips) {
      koru_common::SocketAddr address{ip, port};
      if (guard.approve && !guard.approve(bare, address))
        co_return fail(
            fault(Failure::PeerRefused, fmt::format("address {} of {} refused", address.to_string(), host)));
      addresses.push_back(address);
    }
    auto attempt = koru_common::socket_protect::connect_tcp_host(
        std::move(addresses),
        [](koru_common::SocketAddr a) { return koru_common::socket_protect::connect_protected(a); });
    auto done = co_await koru_common::within(std::move(attempt), *earliest(deadline, Clock::now() + timeout));
    if (!done) co_return fail(fault(Failure::ConnectTimeout));
    connected = std::move(*done);
  }
  if (!connected) co_return fail(fault(Failure::Connect, connected.error().message()));
  co_return koru_common::ProxyStreamPtr(std::make_unique<koru_common::TcpProxyStream>(std::move(*connected)));
}

bool reserved_header(std::string_view name) noexcept { return named_in(name, kReserved); }

std::string request_head(std::string_view method, const Target& target, const HeaderPairs& headers,
                         std::size_t body_size, const HeadSettings& settings, std::string_view extra,
                         std::string_view request_target) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}", method,
                                 request_target.empty() ? std::string_view(target.request_target) : request_target,
                                 target.host);
  if (!target.default_port) head += fmt::format(":{}", target.port);
  head += "\r\n";
  if (!settings.user_agent.empty() && !names(headers, "user-agent"))
    head += fmt::format("User-Agent: {}\r\n", settings.user_agent);
  if (!settings.accept.empty() && !(settings.own_accept_replaces && names(headers, "accept")))
    head += fmt::format("Accept: {}\r\n", settings.accept);
  head += "Accept-Encoding: identity\r\n";
  if (!settings.keep_alive) head += "Connection: close\r\n";
  head += extra;
  for (const auto& [name, value] : headers) {
    if (reserved_header(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (body_size > 0 || method == "POST" || method == "PUT") head += fmt::format("Content-Length: {}\r\n", body_size);
  head += "\r\n";
  return head;
}

Client::Client(ClientSettings settings) : settings_(std::make_shared<const ClientSettings>(std::move(settings))) {}

namespace {

struct Exchange {
  const ClientSettings& s;
  std::optional<Clock::time_point> deadline;  // the whole request

  // The stream of one hop, TLS started for https.
  asio::awaitable<Result<Connection>> open(const Hop& hop) const {
    Result<Connection> conn = Connection{};
    if (s.connect) {
      auto connecting = s.connect(hop);
      conn = co_await std::move(connecting);
    } else {
      auto connecting = connect_tcp(hop.target.host, hop.target.port, s.guard, deadline, s.connect_timeout);
      auto tcp = co_await std::move(connecting);
      if (tcp) conn->stream = std::move(*tcp);
      else conn = fail(std::move(tcp.error()));
    }
    if (!conn) co_return fail(std::move(conn.error()));
    if (!hop.target.tls || conn->forward) co_return std::move(*conn);
    koru_transport::tls::TlsOptions options;
    options.sni = std::string(bare_host(hop.target.host));
    options.additional_roots = s.additional_roots;
    auto layer = koru_transport::tls::TlsLayer::create(options);
    if (!layer) co_return fail(failed(Failure::TlsName, layer.error().message()));
    const auto limit = earliest(deadline, Clock::now() + s.connect_timeout);
    auto handshake = (*layer)->connect(std::move(conn->stream));
    auto tls = co_await koru_common::within(std::move(handshake), *limit);
    if (!tls) co_return fail(failed(Failure::TlsTimeout));
    if (!*tls) co_return fail(failed(Failure::TlsHandshake, tls->error().message()));
    conn->stream = std::move(**tls);
    co_return std::move(*conn);
  }

  // One request and its response head on a fresh connection.
  asio::awaitable<Result<Response>> once(const Request& r, std::string_view method, const boost::urls::url& url,
                                         std::size_t index) const {
    auto t = koru_common::url::http_target(url);
    if (!t) co_return fail(failed(Failure::Target, std::move(t.error())));
    const Hop hop{*t, url, index, deadline};
    auto opening = open(hop);
    auto conn = co_await std::move(opening);
    if (!conn) co_return fail(std::move(conn.error()));
    std::string absolute;
    if (conn->forward) {
      absolute = fmt::format("http://{}", t->host);
      if (!t->default_port) absolute += fmt::format(":{}", t->port);
      absolute += t->request_target;
    }
    const bool with_body = method != "GET" && method != "HEAD";
    std::string wire = request_head(method, *t, r.headers, with_body ? r.body.size() : 0, s.head,
                                    conn->forward ? std::string_view(conn->proxy_headers) : std::string_view(),
                                    absolute);
    if (with_body) wire += r.body;
    auto writing = write_request(
        *conn->stream,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()), deadline);
    if (auto w = co_await std::move(writing); !w) co_return fail(std::move(w.error()));
    ResponseRules rules = s.response;
    if (r.max_body) rules.limits.max_body = r.max_body;
    auto receiving = receive(std::move(conn->stream), method, url, rules,
                             Bounds{deadline, s.response_timeout, s.idle_timeout});
    co_return co_await std::move(receiving);
  }
};

// Where a failure happened, for the caller's words.
Error at(Error e, const boost::urls::url& url, std::size_t hop) {
  e.hop = hop;
  if (e.host.empty()) {
    e.host = std::string(url.encoded_host_address());
    if (auto t = koru_common::url::http_target(url)) {
      e.host = t->host;
      e.port = t->port;
    }
  }
  return e;
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) const {
  // The settings stay with the request even when the client goes first.
  const std::shared_ptr<const ClientSettings> kept = settings_;
  const ClientSettings& s = *kept;
  Exchange exchange{s, std::nullopt};
  if (s.timeout) exchange.deadline = Clock::now() + *s.timeout;
  auto first = koru_common::url::parse(request.url);
  if (!first) co_return fail(failed(Failure::Url, std::move(first.error())));
  for (const auto& [name, value] : request.headers)
    if (!hh::valid_header(name, value))
      co_return fail(failed(Failure::Header, koru_common::unicode_text::debug_quoted(name)));
  std::string method = request.method;
  std::vector<boost::urls::url> earlier{*first};
  boost::urls::url url = std::move(*first);
  for (std::size_t hop = 0;; ++hop) {
    auto once = exchange.once(request, method, url, hop);
    auto response = co_await std::move(once);
    if (!response) co_return fail(at(std::move(response.error()), url, hop));
    if (!s.redirect || !follows(response->status(), s.redirect_any_3xx)) co_return std::move(*response);
    const auto location = response->header("location");
    if (!location) co_return std::move(*response);
    if (!koru_common::unicode_text::is_utf8(*location))
      co_return fail(at(failed(Failure::LocationNotUtf8), url, hop));
    auto next = koru_common::url::resolve(url, *location);
    if (!next) co_return fail(at(failed(Failure::BadLocation, std::move(next.error())), url, hop));
    // A target this client cannot request (file:, ftp:, no host) is a
    // refused redirect, not a request that failed to build.
    if (auto target = koru_common::url::http_target(*next); !target)
      co_return fail(at(failed(Failure::RedirectTarget, std::move(target.error())), url, hop));
    auto decision = s.redirect(*next, earlier);
    if (!decision) co_return fail(at(failed(Failure::RedirectRefused, std::move(decision.error())), url, hop));
    const int status = response->status();
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = method == "HEAD" ? "HEAD" : "GET";
      request.body.clear();
    }
    if (koru_common::url::origin_of(*next) != koru_common::url::origin_of(url))
      std::erase_if(request.headers, [](const auto& h) { return named_in(h.first, kCredentials); });
    earlier.push_back(*next);
    url = std::move(*next);
  }
}

}  // namespace koru_transport::http
