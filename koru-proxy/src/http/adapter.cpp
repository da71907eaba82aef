#include "koru_proxy/http/adapter.hpp"
#include "server_tls.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
using koru_common::unicode_text::debug_quoted;

namespace {

constexpr std::string_view kTarget = "koru_proxy::http_adapter";
constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxHeaders = 100;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool dial_lookup_exempt(const Metadata& m) {
  return m.skip_process_lookup || m.inbound_type == koru_common::InboundType::Tunnel;
}

Result<void, ProxyError> check_host(const Metadata& metadata) {
  const std::string_view host = metadata.host.view();
  if (!host.empty() && !koru_common::net::is_valid_host(host)) {
    return fail(ProxyError::proxy(
        fmt::format("http proxy: CONNECT host {} is not a hostname", debug_quoted(host))));
  }
  return {};
}

}  // namespace

namespace http_adapter {

asio::awaitable<Result<std::string, ProxyError>> read_crlf_line(koru_common::ProxyStream& stream) {
  std::string line;
  line.reserve(64);
  for (;;) {
    std::uint8_t byte = 0;
    auto n = co_await stream.read(std::span<std::uint8_t>(&byte, 1));
    if (!n) co_return fail(ProxyError::io(std::move(n.error())));
    if (*n == 0) co_return fail(ProxyError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")));
    line.push_back(static_cast<char>(byte));
    // A line of up to 8192 bytes, CR LF included, is accepted.
    if (line.size() > kMaxLine)
      co_return fail(ProxyError::proxy("http proxy: response header line too long (> 8 KiB)"));
    if (line.size() >= 2 && line.ends_with("\r\n")) co_return line;
  }
}

Result<std::uint16_t, ProxyError> parse_status_line(std::string_view line) {
  std::string_view parts[3];
  std::size_t count = 0;
  std::string_view rest = line;
  while (count < 3) {
    if (count == 2) {
      parts[count++] = rest;
      break;
    }
    const std::size_t sp = rest.find(' ');
    parts[count++] = rest.substr(0, sp);
    if (sp == std::string_view::npos) break;
    rest = rest.substr(sp + 1);
  }
  const std::string_view version = parts[0];
  if (version.size() < 5 || !version.starts_with("HTTP/")) {
    return fail(ProxyError::proxy(fmt::format("http proxy: unexpected response line: {}", debug_quoted(line))));
  }
  std::string_view code = count > 1 ? parts[1] : std::string_view();
  std::string_view digits = code.starts_with('+') ? code.substr(1) : code;
  std::uint16_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), end, value);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    return fail(ProxyError::proxy(fmt::format("http proxy: invalid status code: {}", debug_quoted(code))));
  }
  return value;
}

}  // namespace http_adapter

HttpAdapter::HttpAdapter(std::string name, std::string server, std::uint16_t port,
                         std::optional<Credentials> credentials, bool tls, bool skip_cert_verify,
                         Headers extra_headers, koru_common::TcpDialerPtr dialer)
    : extra_headers_(std::move(extra_headers)),
      credentials_(std::move(credentials)),
      name_(std::move(name)),
      server_(std::move(server)),
      address_(fmt::format("{}:{}", server_, port)),
      dialer_(dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer()),
      health_(std::make_shared<koru_common::AdapterHealth>(10)),
      port_(port) {
  if (tls) tls_ = server_tls_layer(server_, skip_cert_verify, "HttpAdapter", kTarget);
}

std::optional<std::string> HttpAdapter::tls_server_name() const {
  if (!tls_) return std::nullopt;
  return tls_->server_name();
}

Result<std::string, ProxyError> HttpAdapter::build_connect_request(std::string_view target) const {
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x21 || c == 0x7F;
      })) {
    return fail(ProxyError::config("http proxy: CONNECT target contains whitespace or control bytes"));
  }
  std::size_t reserve = target.size() * 2 + 64;
  for (const auto& [n, v] : extra_headers_) reserve += n.size() + v.size() + 4;
  std::string out;
  out.reserve(reserve);
  out += fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (credentials_) {
    const std::string pair = credentials_->first + ":" + credentials_->second;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pair.data());
    out += fmt::format("Proxy-Authorization: Basic {}\r\n",
                       koru_common::base64::encode_standard(std::span<const std::uint8_t>(bytes, pair.size())));
  }
  for (const auto& [header, value] : extra_headers_) {
    if (header.empty() ||
        !std::all_of(header.begin(), header.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); })) {
      return fail(ProxyError::config(fmt::format("http proxy: invalid extra header name {}", debug_quoted(header))));
    }
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return fail(
          ProxyError::config(fmt::format("http proxy: invalid value for extra header {}", debug_quoted(header))));
    }
    out += header;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> HttpAdapter::http_connect_handshake(
    ProxyStreamPtr stream, std::string_view target) const {
  auto request = build_connect_request(target);
  if (!request) co_return fail(std::move(request.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(request->data());
  if (auto w = co_await koru_common::write_all(*stream, std::span<const std::uint8_t>(bytes, request->size())); !w)
    co_return fail(ProxyError::io(std::move(w.error())));
  auto status_line = co_await http_adapter::read_crlf_line(*stream);
  if (!status_line) co_return fail(std::move(status_line.error()));
  if (!koru_common::unicode_text::is_utf8(*status_line)) co_return fail(ProxyError::proxy("http proxy: non-UTF-8 status line"));
  std::string_view line = *status_line;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto status = http_adapter::parse_status_line(line);
  if (!status) co_return fail(std::move(status.error()));
  if (*status == 407) co_return fail(ProxyError::auth_failed());
  if (*status < 200 || *status > 299) co_return fail(ProxyError::http_connect(*status));
  std::size_t headers = 0;
  for (;;) {
    auto header = co_await http_adapter::read_crlf_line(*stream);
    if (!header) co_return fail(std::move(header.error()));
    if (*header == "\r\n") break;
    if (++headers > kMaxHeaders) {
      co_return fail(ProxyError::proxy(fmt::format("http proxy: response has more than {} headers", kMaxHeaders)));
    }
  }
  co_return std::move(stream);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> HttpAdapter::wrap_tls(ProxyStreamPtr stream) const {
  if (!tls_) co_return std::move(stream);
  auto wrapped = co_await tls_->connect(std::move(stream));
  if (!wrapped) co_return fail(wrapped.error().into_proxy_error());
  co_return std::move(*wrapped);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> HttpAdapter::dial_tcp(const Metadata& metadata) {
  if (auto ok = check_host(metadata); !ok) co_return fail(std::move(ok.error()));
  const std::string target = koru_common::Destination::of(metadata).to_string();
  koru_common::log::debug(kTarget, fmt::format("http proxy: CONNECT {} via {}:{}", target, server_, port_));
  auto opened = co_await dialer_->connect_host(server_, port_, dial_lookup_exempt(metadata));
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  auto wrapped = co_await wrap_tls(std::move(*opened));
  if (!wrapped) co_return fail(std::move(wrapped.error()));
  co_return co_await http_connect_handshake(std::move(*wrapped), target);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> HttpAdapter::connect_over(ProxyStreamPtr stream,
                                                                              const Metadata& metadata) {
  if (auto ok = check_host(metadata); !ok) co_return fail(std::move(ok.error()));
  const std::string target = koru_common::Destination::of(metadata).to_string();
  koru_common::log::debug(kTarget, fmt::format("http proxy: CONNECT (relay) {} over existing stream", target));
  auto wrapped = co_await wrap_tls(std::move(stream));
  if (!wrapped) co_return fail(std::move(wrapped.error()));
  co_return co_await http_connect_handshake(std::move(*wrapped), target);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> HttpAdapter::dial_udp(const Metadata&) {
  co_return fail(ProxyError::not_supported("http proxy: UDP not supported (HTTP CONNECT is TCP-only)"));
}

}  // namespace koru_proxy
