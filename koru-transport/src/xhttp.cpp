#include <arpa/inet.h>

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>

#include "h2_core.hpp"
#include "koru_transport/h2_layer.hpp"
#include <koru_common/thread_rng.hpp>

namespace koru_transport {

using koru_common::fail;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace xhttp {

namespace {

constexpr std::size_t kMaxHeaders = 64;
constexpr std::uint64_t kMaxPadding = 65536;

bool visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u != 0x7F;
  });
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string quoted(std::string_view s) { return koru_common::unicode_text::debug_quoted(s); }

bool has_header(const XhttpConfig& c, std::string_view name) {
  return std::any_of(c.extra_headers.begin(), c.extra_headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

Result<void, TransportError> check_scheme(std::string_view scheme) {
  if (scheme != "http" && scheme != "https")
    return fail(TransportError::config(
        fmt::format("xhttp: unsupported scheme {}; expected 'http' or 'https'", quoted(scheme))));
  return {};
}

Result<BuiltRequest, TransportError> build_request(const XhttpConfig& c) {
  auto config_error = [](std::string text) { return fail(TransportError::config(std::move(text))); };
  if (c.path.empty() || c.path.front() != '/') return config_error("xhttp: path must start with '/'");
  if (!visible(c.path)) return config_error("xhttp: path contains whitespace or control bytes");
  if (c.hosts.empty()) return config_error("xhttp: hosts must not be empty");
  for (const auto& h : c.hosts)
    if (h.empty() || !visible(h)) return config_error("xhttp: host contains whitespace or control bytes");
  if (c.extra_headers.size() > kMaxHeaders)
    return config_error(
        fmt::format("xhttp: too many extra headers ({}, max {})", c.extra_headers.size(), kMaxHeaders));
  for (const auto& [name, value] : c.extra_headers) {
    if (!is_token(name))
      return config_error(fmt::format("xhttp: invalid extra header name {}", quoted(name)));
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return config_error(fmt::format("xhttp: invalid value for extra header {}", quoted(name)));
  }
  if (!iequals(c.mode, "stream-one"))
    return config_error(
        fmt::format("xhttp: unsupported mode {}; only 'stream-one' is implemented", quoted(c.mode)));
  if (auto s = check_scheme(c.scheme); !s) return fail(std::move(s.error()));
  if (c.padding) {
    const auto [min, max] = *c.padding;
    if (min > max)
      return config_error(
          fmt::format("xhttp: invalid x_padding_bytes: min ({}) cannot exceed max ({})", min, max));
    if (max > kMaxPadding)
      return config_error(fmt::format("xhttp: x_padding_bytes max ({}) exceeds {}", max, kMaxPadding));
  }

  BuiltRequest out;
  out.scheme = c.scheme;
  std::uniform_int_distribution<std::size_t> pick(0, c.hosts.size() - 1);
  const std::string& host = c.hosts[pick(koru_common::thread_rng())];
  in6_addr v6{};
  if (!host.starts_with("[") && host.find(':') != std::string::npos &&
      inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    out.authority = "[" + host + "]";
  else
    out.authority = host;
  const auto q = c.path.find('?');
  std::string base = c.path.substr(0, q);
  if (!base.ends_with("/")) base += '/';
  out.path = base;
  if (q != std::string::npos) out.path += c.path.substr(q);
  if (!c.no_grpc_header && !has_header(c, "content-type"))
    out.headers.emplace_back("content-type", "application/grpc");
  for (const auto& h : c.extra_headers) out.headers.push_back(h);
  if (!has_header(c, "referer") && c.padding && c.padding->second > 0) {
    const auto [min, max] = *c.padding;
    std::uint64_t n = min;
    if (min < max) n = std::uniform_int_distribution<std::uint64_t>(min, max)(koru_common::thread_rng());
    if (n > 0)
      out.headers.emplace_back("referer", fmt::format("{}://{}{}?x_padding={}", out.scheme, out.authority,
                                                      base, std::string(static_cast<std::size_t>(n), 'X')));
  }
  if (auto e = h2::uri_error(out.authority, out.path))
    return config_error("xhttp: invalid request config: " + *e);
  for (const auto& [name, value] : out.headers)
    if (auto e = h2::header_error(name, value)) return config_error("xhttp: invalid request config: " + *e);
  return out;
}

}  // namespace xhttp

Result<void, TransportError> XhttpLayer::check() const {
  auto r = xhttp::build_request(config_);
  if (!r) return fail(std::move(r.error()));
  return {};
}

asio::awaitable<StreamResult> XhttpLayer::open_stream(h2::Connection& conn, bool fresh) const {
  auto built = xhttp::build_request(config_);
  if (!built) co_return fail(std::move(built.error()));
  h2::Request req{built->scheme, built->authority, built->path, std::move(built->headers)};
  auto st = co_await h2::send_request(conn, req, fresh, TransportErrorKind::Xhttp);
  if (!st) co_return fail(std::move(st.error()));
  co_return ProxyStreamPtr(std::make_unique<h2::H2Stream>(conn.activity, std::move(*st), "xhttp",
                                                          limits().xhttp_response, 0, true));
}

}  // namespace koru_transport
