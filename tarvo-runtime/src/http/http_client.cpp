#include "tarvo_runtime/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <iterator>

#include <asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <koru_common/base64.hpp>
#include <koru_common/deadline_read.hpp>
#include <koru_common/fs.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/url.hpp>
#include <koru_proxy/http/adapter.hpp>
#include <koru_proxy/socks5/adapter.hpp>

namespace tarvo_runtime::http {

using koru_common::fail;
using Clock = std::chrono::steady_clock;
namespace hh = koru_common::http_head;

std::string_view HttpError::text() const noexcept {
  switch (kind) {
    case ErrorKind::Builder: return "builder error";
    case ErrorKind::Request: return "error sending request";
    case ErrorKind::Redirect: return "error following redirect";
    case ErrorKind::Body: return "request or response body error";
  }
  return "error sending request";
}

namespace {

namespace core = koru_transport::http;
using core::Failure;

constexpr std::size_t kMaxHead = 65536;
constexpr std::size_t kMaxHeaders = 128;
constexpr std::size_t kMaxChunkLine = 8192;

HttpError error(ErrorKind kind, std::string detail, Cause cause = Cause::Other) {
  return HttpError{kind, cause, std::move(detail), {}};
}

std::string render(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::optional<koru_common::IpAddr> ip_literal(std::string_view host) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(koru_common::url::bare_host(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

koru_common::Result<std::vector<std::vector<std::uint8_t>>, std::string> read_pem_roots(const std::string& path) {
  const auto text = koru_common::fs::read_file(path);
  if (!text) return fail(fmt::format("cannot read the CA file {}", path));
  const std::string& pem = *text;
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<long>(pem.size())));
  std::vector<std::vector<std::uint8_t>> roots;
  for (;;) {
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    if (n <= 0) break;
    roots.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  if (roots.empty()) return fail(fmt::format("no certificate in the CA file {}", path));
  return roots;
}

}  // namespace

struct Client::Shared {
  ClientSettings settings;
  std::vector<std::vector<std::uint8_t>> roots;
};

// The client's failures in the texts this program shows.
static HttpError word(core::Error e, std::optional<std::chrono::milliseconds> timeout, std::optional<std::uint64_t> cap) {
  const ErrorKind stage = e.body ? ErrorKind::Body : ErrorKind::Request;
  switch (e.failure) {
    case Failure::Url: return error(ErrorKind::Builder, fmt::format("invalid URL: {}", e.detail));
    case Failure::Target:
    case Failure::Setup: return error(ErrorKind::Builder, std::move(e.detail));
    case Failure::Header: return error(ErrorKind::Builder, fmt::format("invalid header {}", e.detail));
    case Failure::Resolve:
    case Failure::PeerRefused: {
      HttpError out = error(ErrorKind::Request, std::move(e.detail),
                            e.failure == Failure::Resolve ? Cause::Resolve : Cause::PeerRefused);
      out.host = std::move(e.host);
      return out;
    }
    case Failure::Connect: return error(ErrorKind::Request, std::move(e.detail));
    case Failure::ConnectTimeout: return error(ErrorKind::Request, std::move(e.detail), Cause::Timeout);
    case Failure::TlsName: return error(ErrorKind::Request, fmt::format("TLS: {}", e.detail));
    case Failure::TlsHandshake: return error(ErrorKind::Request, fmt::format("TLS handshake: {}", e.detail));
    case Failure::TlsTimeout: return error(ErrorKind::Request, "TLS handshake timed out", Cause::Timeout);
    case Failure::Write:
    case Failure::Read: return error(stage, std::move(e.detail));
    case Failure::Timeout:
    case Failure::ResponseTimeout:
    case Failure::Stalled:
      return error(stage, fmt::format("request timed out after {}", render(timeout.value_or(std::chrono::milliseconds(0)))),
                   Cause::Timeout);
    case Failure::HeadTooLarge:
      return error(ErrorKind::Request, fmt::format("response head exceeds {} bytes", kMaxHead));
    case Failure::HeadCut:
    case Failure::HeadEmpty: return error(ErrorKind::Request, "incomplete response head");
    case Failure::HeadInvalid: return error(ErrorKind::Request, fmt::format("response head: {}", e.detail));
    case Failure::BadLength: return error(ErrorKind::Request, "invalid Content-Length header");
    case Failure::ConflictingLength: return error(ErrorKind::Request, "conflicting Content-Length headers");
    case Failure::ReadLimit:
    case Failure::TooLarge:
      return error(ErrorKind::Body, fmt::format("the body passes {} bytes", cap.value_or(0)), Cause::TooLarge);
    case Failure::BodyCut:
    case Failure::BodyLong:
    case Failure::ChunkDataCut: return error(ErrorKind::Body, "the body ended early");
    case Failure::ChunkSizeCut:
    case Failure::ChunkSize: return error(ErrorKind::Body, std::move(e.detail));
    case Failure::ChunkEndCut:
    case Failure::ChunkEnd: return error(ErrorKind::Body, "incomplete chunk data");
    case Failure::TrailerCut: return error(ErrorKind::Body, "incomplete chunked trailers");
    case Failure::BadLocation: return error(ErrorKind::Redirect, fmt::format("bad Location: {}", e.detail));
    case Failure::LocationNotUtf8: return error(ErrorKind::Redirect, "bad Location: invalid UTF-8 sequence");
    case Failure::RedirectTarget:
    case Failure::RedirectRefused: return error(ErrorKind::Redirect, std::move(e.detail));
  }
  return error(stage, std::move(e.detail));
}

// ---- Proxies from the environment ---------------------------------------------

std::optional<std::string> read_env(const EnvReader& env, const std::string& name) {
  if (env) return env(name);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The first of the names, lower case before upper case, with a non-empty value.
std::optional<std::string> first_env(const EnvReader& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    for (const bool upper : {false, true}) {
      std::string key(name);
      if (upper) std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
      auto value = read_env(env, key);
      if (value && !koru_common::unicode_text::trim_ascii(*value).empty())
        return std::string(koru_common::unicode_text::trim_ascii(*value));
    }
  }
  return std::nullopt;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether one NO_PROXY entry covers the host: "*", an IP address or network
// (CIDR), or a domain matched with its subdomains (a leading "." or "*."
// changes nothing).
bool no_proxy_entry_matches(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  const auto ip = ip_literal(host);
  if (entry.find('/') != std::string_view::npos) {
    if (!ip) return false;
    std::error_code ec;
    const std::string spec(entry);
    if (ip->is_v4()) {
      const auto net = asio::ip::make_network_v4(spec, ec);
      return !ec && asio::ip::network_v4(ip->to_v4(), net.prefix_length()).canonical() == net.canonical();
    }
    const auto net = asio::ip::make_network_v6(spec, ec);
    return !ec && asio::ip::network_v6(ip->to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  if (ip) {
    const auto other = ip_literal(entry);
    return other && *other == *ip;
  }
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  while (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  const std::string e = lower_ascii(entry);
  return host == e || (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.');
}

bool exempt_by_no_proxy(std::string_view list, const std::string& host) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto entry = koru_common::unicode_text::trim_ascii(list.substr(0, comma));
    if (!entry.empty() && no_proxy_entry_matches(entry, host)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string percent_decoded(boost::urls::pct_string_view text) { return text.decode(); }

}  // namespace

koru_common::Result<std::optional<ExplicitProxy>, std::string> proxy_from_environment(const boost::urls::url& url,
                                                                                       const EnvReader& env) {
  const std::string scheme(url.scheme());
  std::optional<std::string> value =
      scheme == "https" ? first_env(env, {"https_proxy", "all_proxy"}) : first_env(env, {"http_proxy", "all_proxy"});
  if (!value) return std::optional<ExplicitProxy>{};
  std::string host = lower_ascii(koru_common::url::bare_host(url.encoded_host()));
  while (host.ends_with('.')) host.pop_back();
  if (auto exceptions = first_env(env, {"no_proxy"}); exceptions && exempt_by_no_proxy(*exceptions, host))
    return std::optional<ExplicitProxy>{};
  std::string text = *value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("invalid proxy URL: {}", parsed.error().message()));
  ExplicitProxy proxy;
  const std::string proxy_scheme = lower_ascii(parsed->scheme());
  if (proxy_scheme == "http") {
    proxy.scheme = ExplicitProxy::Scheme::Http;
    proxy.port = 80;
  } else if (proxy_scheme == "socks5" || proxy_scheme == "socks5h") {
    proxy.scheme = ExplicitProxy::Scheme::Socks5;
    proxy.port = 1080;
  } else {
    return fail(fmt::format("unsupported proxy scheme '{}'", proxy_scheme));
  }
  proxy.host = std::string(koru_common::url::bare_host(parsed->encoded_host()));
  if (proxy.host.empty()) return fail(std::string("proxy URL has no host"));
  if (parsed->has_port() && !parsed->port().empty()) proxy.port = parsed->port_number();
  if (parsed->has_userinfo()) {
    proxy.username = percent_decoded(parsed->encoded_user());
    if (parsed->has_password()) proxy.password = percent_decoded(parsed->encoded_password());
  }
  return std::optional<ExplicitProxy>(std::move(proxy));
}

// ---- Response -------------------------------------------------------------------

asio::awaitable<HttpResult<std::span<const std::uint8_t>>> Response::next_piece() {
  auto piece = co_await core::Response::next_piece();
  if (!piece) co_return fail(word(std::move(piece.error()), timeout_, cap_));
  co_return *piece;
}

asio::awaitable<HttpResult<BodyBytes>> Response::bytes() {
  auto body = co_await core::Response::bytes();
  if (!body) co_return fail(word(std::move(body.error()), timeout_, cap_));
  co_return std::move(*body);
}

asio::awaitable<HttpResult<std::string>> Response::text() {
  auto body = co_await core::Response::text();
  if (!body) co_return fail(word(std::move(body.error()), timeout_, cap_));
  co_return std::move(*body);
}

// ---- Client ---------------------------------------------------------------------

HttpResult<Client> Client::build(ClientSettings settings) {
  auto shared = std::make_shared<Shared>();
  if (!settings.user_agent.empty() && !hh::valid_header("User-Agent", settings.user_agent))
    return fail(error(ErrorKind::Builder, "the user agent is no valid header value"));
  if (settings.extra_ca_file) {
    auto roots = read_pem_roots(*settings.extra_ca_file);
    if (!roots) return fail(error(ErrorKind::Builder, std::move(roots.error())));
    shared->roots = std::move(*roots);
  }
  if (!settings.resolver) settings.resolver = system_resolver();
  shared->settings = std::move(settings);
  return Client(std::move(shared));
}

namespace {

// Opens each hop: to the target, or to the request's proxy and through it
// (CONNECT or SOCKS5; an HTTP proxy takes a plain request itself).
struct Dialer {
  std::shared_ptr<const Client::Shared> shared;
  ProxySetting proxy;

  core::Guard guard(bool to_proxy, bool environment) const {
    core::Guard g;
    g.resolver = shared->settings.resolver;
    if (const auto& approve = shared->settings.approve_peer)
      g.approve = [approve, to_proxy, environment](std::string_view host, const koru_common::SocketAddr& address) {
        return approve(Peer{host, address, to_proxy, environment});
      };
    return g;
  }

  // A TCP stream to host:port, its failures in this program's words.
  asio::awaitable<core::Result<koru_common::ProxyStreamPtr>> tcp(const std::string& host, std::uint16_t port,
                                                                 bool to_proxy, bool environment,
                                                                 std::optional<core::Clock::time_point> deadline) const {
    auto connecting = core::connect_tcp(host, port, guard(to_proxy, environment), deadline,
                                        shared->settings.connect_timeout);
    auto got = co_await std::move(connecting);
    if (got) co_return std::move(*got);
    core::Error e = std::move(got.error());
    if (e.failure == Failure::Connect)
      e.detail = fmt::format("connect to {}:{}: {}", host, port, e.detail);
    else if (e.failure == Failure::ConnectTimeout)
      e.detail = fmt::format("connect to {}:{} timed out", host, port);
    co_return fail(std::move(e));
  }

  // The stream to the target through the proxy's tunnel (CONNECT or SOCKS5).
  asio::awaitable<core::Result<koru_common::ProxyStreamPtr>> tunnel(
      koru_common::ProxyStreamPtr stream, const ExplicitProxy& p, const core::Target& t,
      std::optional<core::Clock::time_point> deadline) const {
    koru_common::Metadata md;
    md.network = koru_common::NetworkType::Tcp;
    md.destination_port = t.port;
    const auto ip = ip_literal(t.host);
    if (ip && t.host.starts_with('['))
      md.destination_ip = *ip;
    else
      md.host = t.host;
    std::optional<std::pair<std::string, std::string>> credentials;
    if (p.username) credentials.emplace(*p.username, p.password.value_or(""));
    koru_common::AdapterPtr adapter;
    if (p.scheme == ExplicitProxy::Scheme::Socks5)
      adapter = std::make_shared<koru_proxy::Socks5Adapter>("proxy", p.host, p.port, credentials, false, false,
                                                            nullptr);
    else
      adapter = std::make_shared<koru_proxy::HttpAdapter>("proxy", p.host, p.port, credentials, false, false,
                                                          koru_proxy::HttpAdapter::Headers{}, nullptr);
    auto limit = Clock::now() + shared->settings.connect_timeout;
    if (deadline) limit = std::min(limit, *deadline);
    auto handshake = adapter->connect_over(std::move(stream), md);
    auto done = co_await koru_common::within(std::move(handshake), limit);
    core::Error e;
    if (!done) {
      e.failure = Failure::ConnectTimeout;
      e.detail = "proxy handshake timed out";
      co_return fail(std::move(e));
    }
    if (!*done) {
      e.failure = Failure::Connect;
      e.detail = fmt::format("proxy: {}", done->error().message());
      co_return fail(std::move(e));
    }
    co_return std::move(**done);
  }

  asio::awaitable<core::Result<core::Connection>> operator()(const core::Hop& hop) const {
    const core::Target& t = hop.target;
    std::optional<ExplicitProxy> p;
    bool from_environment = false;
    if (const auto* e = std::get_if<ExplicitProxy>(&proxy)) {
      p = *e;
    } else if (std::holds_alternative<EnvironmentProxy>(proxy)) {
      auto named = proxy_from_environment(hop.url, shared->settings.env);
      if (!named) {
        core::Error refused;
        refused.failure = Failure::Setup;
        refused.detail = std::move(named.error());
        co_return fail(std::move(refused));
      }
      p = std::move(*named);
      from_environment = true;
    }
    core::Connection out;
    if (!p) {
      auto direct = co_await tcp(t.host, t.port, false, false, hop.deadline);
      if (!direct) co_return fail(std::move(direct.error()));
      out.stream = std::move(*direct);
      co_return out;
    }
    auto to_proxy = co_await tcp(p->host, p->port, true, from_environment, hop.deadline);
    if (!to_proxy) co_return fail(std::move(to_proxy.error()));
    if (p->scheme == ExplicitProxy::Scheme::Http && !t.tls) {
      out.stream = std::move(*to_proxy);
      out.forward = true;
      if (p->username) {
        const std::string pair = *p->username + ":" + p->password.value_or("");
        out.proxy_headers = fmt::format("Proxy-Authorization: Basic {}\r\n",
                                        koru_common::base64::encode_standard(std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())));
      }
      co_return out;
    }
    auto tunnelled = co_await tunnel(std::move(*to_proxy), *p, t, hop.deadline);
    if (!tunnelled) co_return fail(std::move(tunnelled.error()));
    out.stream = std::move(*tunnelled);
    co_return out;
  }
};

}  // namespace

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  const ClientSettings& s = shared_->settings;
  core::ClientSettings settings;
  settings.connect = Dialer{shared_, request.proxy};
  settings.head.user_agent = s.user_agent;
  settings.response.limits.max_head = kMaxHead;
  settings.response.limits.max_headers = kMaxHeaders;
  settings.response.limits.max_chunk_line = kMaxChunkLine;
  settings.connect_timeout = s.connect_timeout;
  settings.timeout = s.timeout;
  settings.redirect = s.redirect;
  settings.additional_roots = shared_->roots;
  const core::Client client(std::move(settings));
  core::Request r;
  r.method = std::move(request.method);
  r.url = std::move(request.url);
  r.headers = std::move(request.headers);
  r.body = std::move(request.body);
  r.max_body = request.max_body;
  auto sending = client.send(std::move(r));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(word(std::move(response.error()), s.timeout, request.max_body));
  co_return Response(std::move(*response), s.timeout, request.max_body);
}

}  // namespace tarvo_runtime::http
