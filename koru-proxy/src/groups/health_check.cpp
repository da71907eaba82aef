#include <koru_proxy/health_check.hpp>

#include <algorithm>
#include <charconv>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <koru_common/dial.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_transport/http_client.hpp>
#include <koru_transport/tls/tls_layer.hpp>

namespace koru_proxy::health_check {

using koru_common::fail;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::uint16_t> read_code(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

koru_common::Metadata probe_target(const TestUrl& url) {
  koru_common::Metadata m;
  m.network = koru_common::NetworkType::Tcp;
  m.host = koru_common::CompactText(url.host);
  m.destination_port = url.port;
  asio::error_code ec;
  const auto ip = asio::ip::make_address(url.host, ec);
  if (!ec) m.destination_ip = ip;
  return m;
}

// The probe's request: a GET of the test URL with Connection: close.
std::string probe_request(const TestUrl& url) {
  koru_transport::http::Target target;
  target.tls = url.tls;
  target.host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  target.port = url.port;
  target.default_port = url.port == (url.tls ? 443 : 80);
  target.request_target = url.path;
  koru_transport::http::HeadSettings head;
  head.user_agent = "koru";
  return koru_transport::http::request_head("GET", target, {}, 0, head);
}

// The status code of the response's head; the body is not read.
asio::awaitable<Result<std::uint16_t, ProxyError>> request_status(koru_common::ProxyStream& stream, const TestUrl& url) {
  namespace http = koru_transport::http;
  const std::string request = probe_request(url);
  auto exchanging = http::exchange(
      stream, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, "GET", http::ResponseRules{});
  auto response = co_await std::move(exchanging);
  if (!response) {
    http::Error& e = response.error();
    if ((e.failure == http::Failure::Read || e.failure == http::Failure::Write) && e.io)
      co_return fail(ProxyError::io(std::move(*e.io)));
    if (e.failure == http::Failure::HeadCut)
      co_return fail(ProxyError::proxy("health check: connection closed before the status line"));
    co_return fail(ProxyError::proxy("health check: malformed status line"));
  }
  co_return static_cast<std::uint16_t>(response->status());
}

asio::awaitable<Result<std::uint16_t, ProxyError>> probe_once(koru_common::OutboundAdapter& member,
                                                              TestUrl url, std::string expected,
                                                              ProbeTls tls) {
  const koru_common::Metadata target = probe_target(url);
  auto dialled = co_await member.dial_tcp(target);
  if (!dialled) co_return fail(std::move(dialled.error()));
  ProxyStreamPtr stream = std::move(*dialled);
  if (url.tls && tls) {
    auto wrapped = co_await tls(std::move(stream), url.host);
    if (!wrapped) co_return fail(std::move(wrapped.error()));
    stream = std::move(*wrapped);
  } else if (url.tls) {
    koru_transport::tls::TlsOptions options;
    options.sni = url.host;
    auto layer = koru_transport::tls::TlsLayer::create(options);
    if (!layer) co_return fail(ProxyError::config(fmt::format("health check: {}", layer.error().message())));
    auto wrapped = co_await (*layer)->connect(std::move(stream));
    if (!wrapped) co_return fail(wrapped.error().into_proxy_error());
    stream = std::move(*wrapped);
  }
  auto status = co_await request_status(*stream, url);
  if (!status) co_return fail(std::move(status.error()));
  if (!status_expected(expected, *status))
    co_return fail(ProxyError::proxy(fmt::format("health check: unexpected status {}", *status)));
  co_return *status;
}

}  // namespace

Result<TestUrl, std::string> parse_test_url(std::string_view url) {
  TestUrl out;
  const auto sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  if (iequals(scheme, "http")) {
    out.port = 80;
  } else if (iequals(scheme, "https")) {
    out.tls = true;
    out.port = 443;
  } else {
    return fail(fmt::format("unsupported test URL scheme in '{}'", url));
  }
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  path = path.substr(0, path.find('#'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("test URL '{}' has no host", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':'))
      port = after.substr(1);
    else if (!after.empty())
      return fail(fmt::format("test URL '{}' has a bad port", url));
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(fmt::format("test URL '{}' has no host", url));
  if (port) {
    const auto p = read_code(*port);
    if (!p || *p == 0) return fail(fmt::format("test URL '{}' has a bad port", url));
    out.port = *p;
  }
  out.host = std::string(host);
  out.path = path.empty() ? "/" : path.starts_with('?') ? fmt::format("/{}", path) : std::string(path);
  return out;
}

namespace {

// Calls `f` with each item of an expected-status text: the pieces between
// '/' and ',' separators, trimmed of spaces, empty ones included.
template <class F>
void for_each_status_item(std::string_view expected, F f) {
  for (;;) {
    const auto sep = expected.find_first_of("/,");
    std::string_view item = expected.substr(0, sep);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    f(item);
    if (sep == std::string_view::npos) return;
    expected.remove_prefix(sep + 1);
  }
}

}  // namespace

bool status_expected(std::string_view expected, std::uint16_t status) {
  if (expected.empty()) return true;
  bool found = false;
  for_each_status_item(expected, [&](std::string_view item) {
    if (item == "*") {
      found = true;
      return;
    }
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (read_code(item) == status) found = true;
      return;
    }
    const auto low = read_code(item.substr(0, dash));
    const auto high = read_code(item.substr(dash + 1));
    if (low && high && *low <= status && status <= *high) found = true;
  });
  return found;
}

Result<void, std::string> check_expected_status(std::string_view expected) {
  if (expected.empty()) return fail(std::string("expected-status is empty"));
  if (expected == "*") return {};
  std::optional<std::string> problem;
  for_each_status_item(expected, [&](std::string_view item) {
    if (problem) return;
    if (item == "*") {
      problem = fmt::format("expected-status '{}': '*' cannot be combined with other statuses", expected);
      return;
    }
    const auto dash = item.find('-');
    const auto low = read_code(item.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : read_code(item.substr(dash + 1));
    if (!low || !high) {
      problem = fmt::format("expected-status '{}': '{}' is not a status code", expected, item);
    } else if (*high < *low) {
      problem = fmt::format("expected-status '{}': range '{}' ends below its start", expected, item);
    }
  });
  if (problem) return fail(std::move(*problem));
  return {};
}

asio::awaitable<Result<std::uint16_t, ProxyError>> url_test(koru_common::OutboundAdapter& member,
                                                            const ProbeSettings& settings,
                                                            const std::shared_ptr<koru_common::time::TimeSource>& time,
                                                            const ProbeTls& tls) {
  auto url = parse_test_url(settings.url);
  if (!url) co_return fail(ProxyError::config(std::move(url.error())));
  const auto clock = [&] { return time ? time->now() : Clock::now(); };
  const auto started = clock();
  // The real deadline keeps a member that never answers from holding the check.
  const koru_common::dial::DialDeadline deadline{std::chrono::steady_clock::now() + settings.timeout,
                                                 settings.timeout};
  auto result = co_await koru_common::dial::kDialDeadline.scope(
      deadline, koru_common::dial::dial_via(std::string(member.name()),
                                            probe_once(member, *url, settings.expected_status, tls)));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - started);
  const bool timed_out =
      elapsed > settings.timeout || (!result && result.error().io_error() != nullptr &&
                                     result.error().io_error()->kind() == koru_common::IoErrorKind::TimedOut);
  if (timed_out)
    co_return fail(ProxyError::io(
        koru_common::IoError(koru_common::IoErrorKind::TimedOut,
                             fmt::format("health check: timed out after {} ms", settings.timeout.count()))));
  if (!result) co_return fail(std::move(result.error()));
  co_return static_cast<std::uint16_t>(std::clamp<std::int64_t>(elapsed.count(), 1, 65535));
}

}  // namespace koru_proxy::health_check
