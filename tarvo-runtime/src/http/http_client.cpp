#include "tarvo_runtime/http_client.hpp"

#include "http/response_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <fstream>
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
#include <koru_common/socket_protect.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/url.hpp>
#include <koru_proxy/http_adapter.hpp>
#include <koru_proxy/socks5_adapter.hpp>
#include <koru_transport/tls/tls_layer.hpp>
#include <koru_transport/tls/tls_options.hpp>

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

constexpr std::size_t kReadBuffer = 131072;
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

// The earlier of the two; none stands for no limit.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
  return a ? std::min(*a, b) : b;
}

// Runs `op` until the deadline when there is one.
template <class T>
asio::awaitable<std::optional<T>> bounded(asio::awaitable<T> op, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    T value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
  }
  auto raced = koru_common::within(std::move(op), *deadline);
  co_return co_await std::move(raced);
}

constexpr std::string_view kCredentialHeaders[] = {"authorization", "proxy-authorization", "cookie",
                                                   "cookie2", "www-authenticate"};
constexpr std::string_view kOwnHeaders[] = {"host", "connection", "content-length", "transfer-encoding",
                                            "accept-encoding", "te", "upgrade", "proxy-connection",
                                            "keep-alive", "trailer"};

template <std::size_t N>
bool named_in(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) { return hh::iequals(n, name); });
}

std::optional<koru_common::IpAddr> ip_literal(std::string_view host) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(koru_common::url::bare_host(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

koru_common::Result<std::vector<std::vector<std::uint8_t>>, std::string> read_pem_roots(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read the CA file {}", path));
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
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

// ---- Response -------------------------------------------------------------------

struct Response::State {
  koru_common::ProxyStreamPtr stream;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t pos = 0, len = 0;
  bool eof = false;
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds timeout{0};

  int status = 0;
  HeaderPairs headers;
  boost::urls::url url;

  enum class Framing : std::uint8_t { None, Length, Chunked, UntilClose } framing = Framing::None;
  std::uint64_t remaining = 0;  // of the body (Length) or of the chunk (Chunked)
  bool in_chunk = false;        // a chunk's data has begun: its CR LF follows it
  bool done = false;
  bool checked_length = false;
  std::uint64_t taken = 0;
  std::optional<std::uint64_t> cap;

  // One read of the stream into `into` within the request's time: the bytes
  // read, 0 at the end of the stream.
  asio::awaitable<HttpResult<std::size_t>> read_stream(std::span<std::uint8_t> into, ErrorKind kind) {
    auto read = stream->read(into);
    auto got = co_await bounded(std::move(read), deadline);
    if (!got) co_return fail(error(kind, fmt::format("request timed out after {}", render(timeout)), Cause::Timeout));
    if (!*got) co_return fail(error(kind, got->error().message()));
    co_return **got;
  }

  // False at the end of the stream.
  asio::awaitable<HttpResult<bool>> fill(ErrorKind kind) {
    if (eof) co_return false;
    auto got = co_await read_stream(buf, kind);
    if (!got) co_return fail(std::move(got.error()));
    pos = 0;
    len = *got;
    if (len == 0) eof = true;
    co_return len > 0;
  }

  HttpError too_large() const {
    return error(ErrorKind::Body, fmt::format("the body passes {} bytes", *cap), Cause::TooLarge);
  }

  // Up to `max` bytes through the next LF (shorter at the end of the stream).
  asio::awaitable<HttpResult<std::string>> line(std::size_t max, ErrorKind kind) {
    std::string out;
    while (out.size() < max) {
      if (pos == len) {
        auto filled = co_await fill(kind);
        if (!filled) co_return fail(std::move(filled.error()));
        if (!*filled) break;
      }
      const auto* begin = buf.data() + pos;
      const std::size_t avail = std::min(len - pos, max - out.size());
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', avail));
      const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - begin) + 1 : avail;
      out.append(reinterpret_cast<const char*>(begin), take);
      pos += take;
      if (lf != nullptr) break;
    }
    co_return out;
  }

  asio::awaitable<HttpResult<void>> read_head() {
    std::string head;
    bool seen_line = false;
    for (;;) {
      if (head.size() >= kMaxHead)
        co_return fail(error(ErrorKind::Request, fmt::format("response head exceeds {} bytes", kMaxHead)));
      auto got = co_await line(kMaxHead - head.size(), ErrorKind::Request);
      if (!got) co_return fail(std::move(got.error()));
      head += *got;
      if (got->empty() || got->back() != '\n')
        co_return fail(error(ErrorKind::Request, "incomplete response head"));
      const bool empty = *got == "\n" || *got == "\r\n";
      if (empty && seen_line) break;
      if (!empty) seen_line = true;
    }
    auto parsed = hh::parse_response_head(head, kMaxHeaders);
    if (!parsed) co_return fail(error(ErrorKind::Request, fmt::format("response head: {}", parsed.error())));
    status = parsed->status;
    headers = std::move(parsed->headers);
    co_return HttpResult<void>{};
  }

  // How the body is framed after a request with `method`.
  HttpResult<void> set_framing(std::string_view method) {
    if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304) {
      framing = Framing::None;
      return {};
    }
    if (hh::has_chunked(headers)) {
      framing = Framing::Chunked;
      return {};
    }
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
      if (!hh::iequals(name, "content-length")) continue;
      const auto n = hh::parse_unsigned(koru_common::unicode_text::trim_ascii(value), 10);
      if (!n) return fail(error(ErrorKind::Request, "invalid Content-Length header"));
      if (length && *length != *n) return fail(error(ErrorKind::Request, "conflicting Content-Length headers"));
      length = n;
    }
    if (length) {
      framing = Framing::Length;
      remaining = *length;
    } else {
      framing = Framing::UntilClose;
    }
    return {};
  }

  // Up to `remaining` bytes of what the buffer holds (filled when empty);
  // the end of the stream here is a body cut short.
  asio::awaitable<HttpResult<std::span<const std::uint8_t>>> take_counted() {
    if (pos == len) {
      auto filled = co_await fill(ErrorKind::Body);
      if (!filled) co_return fail(std::move(filled.error()));
      if (!*filled) co_return fail(error(ErrorKind::Body, "the body ended early"));
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, len - pos));
    std::span<const std::uint8_t> piece(buf.data() + pos, take);
    pos += take;
    remaining -= take;
    co_return piece;
  }

  asio::awaitable<HttpResult<void>> expect_crlf() {
    auto got = co_await line(2, ErrorKind::Body);
    if (!got) co_return fail(std::move(got.error()));
    if (*got != "\r\n") co_return fail(error(ErrorKind::Body, "incomplete chunk data"));
    co_return HttpResult<void>{};
  }

  asio::awaitable<HttpResult<std::span<const std::uint8_t>>> raw_piece() {
    using Piece = std::span<const std::uint8_t>;
    switch (framing) {
      case Framing::None:
        done = true;
        co_return Piece{};
      case Framing::Length:
        if (remaining == 0) {
          done = true;
          co_return Piece{};
        }
        co_return co_await take_counted();
      case Framing::UntilClose: {
        if (pos == len) {
          auto filled = co_await fill(ErrorKind::Body);
          if (!filled) co_return fail(std::move(filled.error()));
          if (!*filled) {
            done = true;
            co_return Piece{};
          }
        }
        Piece piece(buf.data() + pos, len - pos);
        pos = len;
        co_return piece;
      }
      case Framing::Chunked:
        break;
    }
    if (remaining == 0) {
      if (in_chunk) {
        if (auto end = co_await expect_crlf(); !end) co_return fail(std::move(end.error()));
        in_chunk = false;
      }
      auto size_line = co_await line(kMaxChunkLine, ErrorKind::Body);
      if (!size_line) co_return fail(std::move(size_line.error()));
      auto size = hh::parse_chunk_size_line(*size_line);
      if (!size) co_return fail(error(ErrorKind::Body, std::move(size.error())));
      if (*size == 0) {
        for (;;) {
          auto trailer = co_await line(kMaxHead, ErrorKind::Body);
          if (!trailer) co_return fail(std::move(trailer.error()));
          if (!trailer->ends_with("\r\n")) co_return fail(error(ErrorKind::Body, "incomplete chunked trailers"));
          if (*trailer == "\r\n") break;
        }
        done = true;
        co_return Piece{};
      }
      remaining = *size;
      in_chunk = true;
    }
    co_return co_await take_counted();
  }

  asio::awaitable<HttpResult<std::span<const std::uint8_t>>> next_piece() {
    if (done) co_return std::span<const std::uint8_t>{};
    if (!checked_length) {
      checked_length = true;
      if (cap && framing == Framing::Length && remaining > *cap) co_return fail(too_large());
    }
    auto piece = co_await raw_piece();
    if (!piece) {
      done = true;
      co_return fail(std::move(piece.error()));
    }
    if (cap && piece->size() > *cap - taken) {
      done = true;
      co_return fail(too_large());
    }
    taken += piece->size();
    co_return *piece;
  }

  asio::awaitable<HttpResult<BodyBytes>> bytes() {
    BodyBytes out;
    if (framing == Framing::Length && !done) {
      if (cap && remaining > *cap) {
        done = true;
        co_return fail(too_large());
      }
      out.reserve(static_cast<std::size_t>(remaining));
    }
    for (;;) {
      // What the read buffer holds, piece by piece; once it is empty, a
      // body of known length goes from the stream straight into its room.
      if (framing == Framing::Length && !done && pos == len && remaining > 0) {
        checked_length = true;
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(remaining));
        const std::span<std::uint8_t> room(out.data() + at, out.size() - at);
        auto got = co_await read_stream(room, ErrorKind::Body);
        out.resize(at + (got ? *got : 0));
        if (!got || *got == 0) {
          done = true;
          co_return fail(got ? error(ErrorKind::Body, "the body ended early") : std::move(got.error()));
        }
        remaining -= *got;
        taken += *got;
        continue;
      }
      auto piece = co_await next_piece();
      if (!piece) co_return fail(std::move(piece.error()));
      if (piece->empty()) break;
      out.insert(out.end(), piece->begin(), piece->end());
    }
    co_return out;
  }
};

asio::awaitable<HttpResult<Response>> receive_response(koru_common::ProxyStreamPtr stream, std::string_view method,
                                                       boost::urls::url url, std::optional<std::uint64_t> cap,
                                                       std::optional<Clock::time_point> deadline,
                                                       std::chrono::milliseconds timeout) {
  auto state = std::make_unique<Response::State>();
  state->stream = std::move(stream);
  state->deadline = deadline;
  state->timeout = timeout;
  state->url = std::move(url);
  state->cap = cap;
  if (auto head = co_await state->read_head(); !head) co_return fail(std::move(head.error()));
  if (auto framed = state->set_framing(method); !framed) co_return fail(std::move(framed.error()));
  co_return Response(std::move(state));
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const noexcept { return state_->status; }
const HeaderPairs& Response::headers() const noexcept { return state_->headers; }
const boost::urls::url& Response::url() const noexcept { return state_->url; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, value] : state_->headers) {
    if (!hh::iequals(n, name)) continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  return std::nullopt;
}

asio::awaitable<HttpResult<std::span<const std::uint8_t>>> Response::next_piece() {
  return state_->next_piece();
}

asio::awaitable<HttpResult<BodyBytes>> Response::bytes() { return state_->bytes(); }

asio::awaitable<HttpResult<std::string>> Response::text() {
  std::string out;
  for (;;) {
    auto piece = co_await state_->next_piece();
    if (!piece) co_return fail(std::move(piece.error()));
    if (piece->empty()) break;
    out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  co_return out;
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

struct Exchange {
  const Client::Shared& shared;
  std::optional<Clock::time_point> deadline;  // the whole request

  HttpError timed_out(ErrorKind kind) const {
    return error(kind, fmt::format("request timed out after {}", render(*shared.settings.timeout)),
                 Cause::Timeout);
  }

  // A TCP stream to one of the host's addresses, every address approved first.
  asio::awaitable<HttpResult<koru_common::ProxyStreamPtr>> connect(std::string host, std::uint16_t port,
                                                                    bool proxy, bool environment_proxy) const {
    const std::string bare(koru_common::url::bare_host(host));
    std::vector<koru_common::IpAddr> ips;
    if (auto ip = ip_literal(bare)) {
      ips.push_back(*ip);
    } else {
      auto lookup = shared.settings.resolver(bare);
      auto found = co_await bounded(std::move(lookup), deadline);
      if (!found) co_return fail(timed_out(ErrorKind::Request));
      if (!*found) {
        HttpError e = error(ErrorKind::Request, std::move(found->error()), Cause::Resolve);
        e.host = host;
        co_return fail(std::move(e));
      }
      ips = std::move(**found);
      if (ips.empty()) {
        HttpError e = error(ErrorKind::Request, fmt::format("{} has no address", host), Cause::Resolve);
        e.host = host;
        co_return fail(std::move(e));
      }
    }
    std::vector<koru_common::SocketAddr> addresses;
    for (const auto& ip : ips) {
      koru_common::SocketAddr address{ip, port};
      if (shared.settings.approve_peer &&
          !shared.settings.approve_peer(Peer{bare, address, proxy, environment_proxy})) {
        HttpError e = error(ErrorKind::Request, fmt::format("address {} of {} refused", address.to_string(), host),
                            Cause::PeerRefused);
        e.host = host;
        co_return fail(std::move(e));
      }
      addresses.push_back(address);
    }
    const auto limit = earliest(deadline, Clock::now() + shared.settings.connect_timeout);
    auto attempt = koru_common::socket_protect::connect_tcp_host(
        std::move(addresses), [](koru_common::SocketAddr a) { return koru_common::socket_protect::connect_protected(a); });
    auto connected = co_await bounded(std::move(attempt), limit);
    if (!connected)
      co_return fail(error(ErrorKind::Request,
                           fmt::format("connect to {}:{} timed out", host, port), Cause::Timeout));
    if (!*connected)
      co_return fail(error(ErrorKind::Request, fmt::format("connect to {}:{}: {}", host, port,
                                                           connected->error().message())));
    co_return koru_common::ProxyStreamPtr(std::make_unique<koru_common::TcpProxyStream>(std::move(**connected)));
  }

  // The stream to the target through the proxy's tunnel (CONNECT or SOCKS5).
  asio::awaitable<HttpResult<koru_common::ProxyStreamPtr>> tunnel(koru_common::ProxyStreamPtr stream,
                                                                   const ExplicitProxy& proxy,
                                                                   const koru_common::url::HttpTarget& t) const {
    koru_common::Metadata md;
    md.network = koru_common::NetworkType::Tcp;
    md.destination_port = t.port;
    const auto ip = ip_literal(t.host);
    if (ip && t.host.starts_with('['))
      md.destination_ip = *ip;
    else
      md.host = t.host;
    std::optional<std::pair<std::string, std::string>> credentials;
    if (proxy.username) credentials.emplace(*proxy.username, proxy.password.value_or(""));
    koru_common::AdapterPtr adapter;
    if (proxy.scheme == ExplicitProxy::Scheme::Socks5)
      adapter = std::make_shared<koru_proxy::Socks5Adapter>("proxy", proxy.host, proxy.port, credentials, false,
                                                            false, nullptr);
    else
      adapter = std::make_shared<koru_proxy::HttpAdapter>("proxy", proxy.host, proxy.port, credentials, false,
                                                          false, koru_proxy::HttpAdapter::Headers{}, nullptr);
    const auto limit = earliest(deadline, Clock::now() + shared.settings.connect_timeout);
    auto handshake = adapter->connect_over(std::move(stream), md);
    auto done = co_await bounded(std::move(handshake), limit);
    if (!done) co_return fail(error(ErrorKind::Request, "proxy handshake timed out", Cause::Timeout));
    if (!*done) co_return fail(error(ErrorKind::Request, fmt::format("proxy: {}", done->error().message())));
    co_return std::move(**done);
  }

  std::string head_for(const Request& r, std::string_view method, const koru_common::url::HttpTarget& t,
                       const std::optional<ExplicitProxy>& forward) const {
    std::string target = t.request_target;
    if (forward) {
      target = fmt::format("http://{}", t.host);
      if (!t.default_port) target += fmt::format(":{}", t.port);
      target += t.request_target;
    }
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}", method, target, t.host);
    if (!t.default_port) head += fmt::format(":{}", t.port);
    head += "\r\n";
    const bool own_agent =
        std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return hh::iequals(h.first, "user-agent"); });
    if (!own_agent && !shared.settings.user_agent.empty())
      head += fmt::format("User-Agent: {}\r\n", shared.settings.user_agent);
    const bool own_accept =
        std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return hh::iequals(h.first, "accept"); });
    if (!own_accept) head += "Accept: */*\r\n";
    head += "Accept-Encoding: identity\r\nConnection: close\r\n";
    if (forward && forward->username) {
      const std::string pair = *forward->username + ":" + forward->password.value_or("");
      head += fmt::format("Proxy-Authorization: Basic {}\r\n",
                          koru_common::base64::encode_standard(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())));
    }
    for (const auto& [name, value] : r.headers) {
      if (named_in(name, kOwnHeaders)) continue;
      head += fmt::format("{}: {}\r\n", name, value);
    }
    if (!r.body.empty() || method == "POST" || method == "PUT")
      head += fmt::format("Content-Length: {}\r\n", r.body.size());
    head += "\r\n";
    return head;
  }

  // One request and its response head on a fresh connection.
  asio::awaitable<HttpResult<Response>> once(const Request& r, std::string_view method,
                                             const boost::urls::url& url) const {
    auto t = koru_common::url::http_target(url);
    if (!t) co_return fail(error(ErrorKind::Builder, std::move(t.error())));
    std::optional<ExplicitProxy> proxy;
    bool from_environment = false;
    if (const auto* e = std::get_if<ExplicitProxy>(&r.proxy)) {
      proxy = *e;
    } else if (std::holds_alternative<EnvironmentProxy>(r.proxy)) {
      auto named = proxy_from_environment(url, shared.settings.env);
      if (!named) co_return fail(error(ErrorKind::Builder, std::move(named.error())));
      proxy = std::move(*named);
      from_environment = true;
    }
    koru_common::ProxyStreamPtr stream;
    std::optional<ExplicitProxy> forward;  // an HTTP proxy that takes the request itself
    if (proxy) {
      auto to_proxy = co_await connect(proxy->host, proxy->port, true, from_environment);
      if (!to_proxy) co_return fail(std::move(to_proxy.error()));
      if (proxy->scheme == ExplicitProxy::Scheme::Http && !t->tls) {
        stream = std::move(*to_proxy);
        forward = proxy;
      } else {
        auto tunnelled = co_await tunnel(std::move(*to_proxy), *proxy, *t);
        if (!tunnelled) co_return fail(std::move(tunnelled.error()));
        stream = std::move(*tunnelled);
      }
    } else {
      auto direct = co_await connect(t->host, t->port, false, false);
      if (!direct) co_return fail(std::move(direct.error()));
      stream = std::move(*direct);
    }
    if (t->tls) {
      koru_transport::tls::TlsOptions options;
      options.sni = std::string(koru_common::url::bare_host(t->host));
      options.additional_roots = shared.roots;
      auto layer = koru_transport::tls::TlsLayer::create(options);
      if (!layer) co_return fail(error(ErrorKind::Request, fmt::format("TLS: {}", layer.error().message())));
      const auto limit = earliest(deadline, Clock::now() + shared.settings.connect_timeout);
      auto handshake = (*layer)->connect(std::move(stream));
      auto tls = co_await bounded(std::move(handshake), limit);
      if (!tls) co_return fail(error(ErrorKind::Request, "TLS handshake timed out", Cause::Timeout));
      if (!*tls) co_return fail(error(ErrorKind::Request, fmt::format("TLS handshake: {}", tls->error().message())));
      stream = std::move(**tls);
    }
    std::string wire = head_for(r, method, *t, forward);
    if (method != "GET" && method != "HEAD") wire += r.body;
    auto write = koru_common::write_all(*stream, std::span<const std::uint8_t>(
                                                     reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    auto written = co_await bounded(std::move(write), deadline);
    if (!written) co_return fail(timed_out(ErrorKind::Request));
    if (!*written) co_return fail(error(ErrorKind::Request, written->error().message()));

    auto receiving = receive_response(std::move(stream), method, url, r.max_body, deadline,
                                      shared.settings.timeout.value_or(std::chrono::milliseconds(0)));
    co_return co_await std::move(receiving);
  }
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  const Shared& shared = *shared_;
  Exchange exchange{shared, std::nullopt};
  if (shared.settings.timeout) exchange.deadline = Clock::now() + *shared.settings.timeout;
  auto first = koru_common::url::parse(request.url);
  if (!first) co_return fail(error(ErrorKind::Builder, fmt::format("invalid URL: {}", first.error())));
  for (const auto& [name, value] : request.headers)
    if (!hh::valid_header(name, value))
      co_return fail(error(ErrorKind::Builder, fmt::format("invalid header {}",
                                                           koru_common::unicode_text::debug_quoted(name))));
  std::string method = request.method;
  std::vector<boost::urls::url> earlier{*first};
  boost::urls::url url = std::move(*first);
  for (;;) {
    auto response = co_await exchange.once(request, method, url);
    if (!response) co_return fail(std::move(response.error()));
    if (!shared.settings.redirect || !is_redirect(response->status())) co_return std::move(*response);
    const auto location = response->header("location");
    if (!location) co_return std::move(*response);
    auto next = koru_common::url::resolve(url, *location);
    if (!next) co_return fail(error(ErrorKind::Redirect, fmt::format("bad Location: {}", next.error())));
    // A target this client cannot request (file:, ftp:, no host) is a
    // refused redirect, not a request that failed to build.
    if (auto target = koru_common::url::http_target(*next); !target)
      co_return fail(error(ErrorKind::Redirect, std::move(target.error())));
    auto decision = shared.settings.redirect(*next, earlier);
    if (!decision) co_return fail(error(ErrorKind::Redirect, std::move(decision.error())));
    const int status = response->status();
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = method == "HEAD" ? "HEAD" : "GET";
      request.body.clear();
    }
    if (koru_common::url::origin_of(*next) != koru_common::url::origin_of(url))
      std::erase_if(request.headers, [](const auto& h) { return named_in(h.first, kCredentialHeaders); });
    earlier.push_back(*next);
    url = std::move(*next);
  }
}

}  // namespace tarvo_runtime::http
