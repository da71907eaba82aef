#pragma once
// The application's HTTP/1.1 client, on koru-transport's client: one request
// per fresh connection, TLS through the TLS front with verification on, a connect time-out and a
// whole-request time-out that also covers the body, the body streamed piece
// by piece under a cap, redirects decided by a policy callback, a proxy per
// request (none, an explicit HTTP or SOCKS5 proxy, or the one the
// environment names) and a hook that approves each peer address before the
// connect.
//
//   auto client = http::Client::build({.user_agent = "Tarvo/0.1.0", .timeout = 15s});
//   auto response = co_await client->send({.url = url, .proxy = http::EnvironmentProxy{}});
//   while (auto piece = co_await response->next_piece()) { if (piece->empty()) break; ... }
//
// Failure texts never carry the URL: HttpError::text() is one of four fixed
// texts, and its detail names at most the host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <koru_common/http_head.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>
#include <koru_transport/http_client.hpp>

namespace tarvo_runtime::http {

using HeaderPairs = koru_common::http_head::HeaderPairs;

enum class ErrorKind : std::uint8_t {
  Builder,   // "builder error": the client or the request could not be built
  Request,   // "error sending request": connect, proxy, TLS, request, response head
  Redirect,  // "error following redirect": the policy refused, a bad Location, or a target
             // that is no http or https URL with a host
  Body,      // "request or response body error": the body failed or ran out of time
};

// What lies behind an error, for callers that tell failures apart.
enum class Cause : std::uint8_t {
  Other,
  Timeout,      // a time-out (connect or whole request)
  Resolve,      // the host name did not resolve (host set)
  PeerRefused,  // the peer hook refused an address (host set)
  TooLarge,     // the body passed the request's cap
};

struct HttpError {
  ErrorKind kind = ErrorKind::Request;
  Cause cause = Cause::Other;
  std::string detail;  // for logs: what failed, naming at most the host
  std::string host;    // with Resolve and PeerRefused: the host as the URL shows it

  // "builder error", "error sending request", "error following redirect" or
  // "request or response body error".
  std::string_view text() const noexcept;
};

template <class T>
using HttpResult = koru_common::Result<T, HttpError>;

// ---- Proxies ----------------------------------------------------------------

struct ExplicitProxy {
  enum class Scheme : std::uint8_t { Http, Socks5 };
  Scheme scheme = Scheme::Http;
  std::string host;  // name or IP literal, without brackets
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  friend bool operator==(const ExplicitProxy&, const ExplicitProxy&) = default;
};
struct NoProxy {};
// ALL_PROXY, HTTP_PROXY, HTTPS_PROXY with NO_PROXY exceptions, upper or
// lower case (lower case first).
struct EnvironmentProxy {};
using ProxySetting = std::variant<NoProxy, ExplicitProxy, EnvironmentProxy>;

// Reads one environment variable; std::getenv when not set.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;
// The variable through `env`, or std::getenv when `env` is empty.
std::optional<std::string> read_env(const EnvReader& env, const std::string& name);

// The proxy the environment names for the URL: none when it names none or
// NO_PROXY exempts the host. A proxy value is "host:port" or a URL with the
// scheme http, socks5 or socks5h (user and password taken from it); anything
// else is an error text. Both SOCKS5 forms hand the name to the proxy.
koru_common::Result<std::optional<ExplicitProxy>, std::string> proxy_from_environment(
    const boost::urls::url& url, const EnvReader& env = {});

// ---- Hooks ------------------------------------------------------------------

// One address the client is about to connect to.
struct Peer {
  std::string_view host;             // the name or literal it came from (no brackets)
  koru_common::SocketAddr address;   // what the connect goes to
  bool proxy = false;                // the address is a proxy's
  bool environment_proxy = false;    // ... one the environment named
};
// True approves the address. Asked for every address of every connection
// (each redirect hop too) before any of them is connected.
using PeerApproval = std::function<bool(const Peer& peer)>;

// A host name to its addresses (port-less); the error is the resolver's text.
using koru_transport::http::Resolver;
// The system resolver on the blocking pool.
using koru_transport::http::system_resolver;

// Asked before each redirect is followed with the next URL and the URLs
// already requested (the first one and every one followed); a refusal text
// ends the request with ErrorKind::Redirect.
using RedirectPolicy = std::function<koru_common::Result<void, std::string>(
    const boost::urls::url& next, std::span<const boost::urls::url> earlier)>;

// ---- Client -----------------------------------------------------------------

struct ClientSettings {
  std::string user_agent = "Tarvo/0.1.0";
  std::chrono::milliseconds connect_timeout{30000};  // TCP, proxy handshake and TLS, each connection
  // The whole request, every redirect hop and the body included; none is unbounded.
  std::optional<std::chrono::milliseconds> timeout;
  RedirectPolicy redirect;     // empty: a redirect is answered as it is
  PeerApproval approve_peer;   // empty: every address
  Resolver resolver;           // empty: system_resolver()
  EnvReader env;               // empty: std::getenv
  // A PEM file of trust anchors beside the built-in roots (tests).
  std::optional<std::string> extra_ca_file;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderPairs headers;  // besides Host, User-Agent, Accept, Accept-Encoding, Connection
  std::string body;     // sent with Content-Length when not empty or the method is POST
  ProxySetting proxy = NoProxy{};
  // The most body bytes taken; one more fails with Cause::TooLarge.
  std::optional<std::uint64_t> max_body;
};

using BodyBytes = koru_transport::http::BodyBytes;

// The final response: its head (status, headers, header(name), url) is the
// HTTP client's; its body is read through the calls below, their failures
// in this client's words.
class Response : public koru_transport::http::Response {
 public:
  Response(koru_transport::http::Response response, std::optional<std::chrono::milliseconds> timeout,
           std::optional<std::uint64_t> cap)
      : koru_transport::http::Response(std::move(response)), timeout_(timeout), cap_(cap) {}

  // The next piece of the body (a view valid until the next call); empty at
  // its end. Trailers are read and dropped.
  asio::awaitable<HttpResult<std::span<const std::uint8_t>>> next_piece();
  // The rest of the body as text bytes.
  asio::awaitable<HttpResult<std::string>> text();
  // The rest of the body as bytes, room for an announced length taken at
  // once (at most the request's max_body): a body of known length is read
  // from the stream straight into it. Not to be mixed with next_piece().
  asio::awaitable<HttpResult<BodyBytes>> bytes();

 private:
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::uint64_t> cap_;
};

class Client {
 public:
  // Errors (ErrorKind::Builder): a user agent that is no valid header value,
  // an extra CA file that cannot be read or holds no certificate.
  static HttpResult<Client> build(ClientSettings settings);

  asio::awaitable<HttpResult<Response>> send(Request request) const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace tarvo_runtime::http
