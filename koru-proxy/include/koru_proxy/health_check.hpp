#pragma once
// The URL test of group members: open a connection through the member to the
// test URL's server, send one HTTP GET and read the status line. The delay is
// measured on the group's clock (injected, steady_clock by default); the whole
// test is bounded by its timeout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/result.hpp>

#include <koru_common/time/clock.hpp>

namespace koru_proxy::health_check {

using Clock = std::chrono::steady_clock;

// Wraps the probe's connection in TLS for an https test URL (server name as
// given). Without one, the TLS layer of koru-transport with the URL's host as
// server name and the built-in roots is used.
using ProbeTls =
    std::function<asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>>(
        koru_common::ProxyStreamPtr stream, std::string server_name)>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

struct ProbeSettings {
  std::string url;                   // empty: the group does not probe
  std::string expected_status;       // empty: any status; else "204", "200/204", "200-299/304"
  std::chrono::seconds interval{0};  // 0: probe only when no result is known yet
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool lazy = false;  // probe only when the group is used
};

struct TestUrl {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // "/" when the URL has none; the query is kept
};

// "http://host[:port][/path]" or "https://..."; the scheme in any case; an
// IPv6 host in brackets. Errors: "unsupported test URL scheme in '<url>'",
// "test URL '<url>' has no host", "test URL '<url>' has a bad port".
koru_common::Result<TestUrl, std::string> parse_test_url(std::string_view url);

// Whether `status` is one of the expected ones: empty accepts every status;
// otherwise items separated by '/' or ',', each a code, a range "a-b" or "*"
// (any status). An item that does not read as a number never matches.
bool status_expected(std::string_view expected, std::uint16_t status);

// Whether an expected-status text keeps to that grammar strictly: a lone "*",
// or codes and ranges only. The reason otherwise: "expected-status is
// empty", "expected-status '<text>': '*' cannot be combined with other
// statuses", "... '<item>' is not a status code", "... range '<item>' ends
// below its start".
koru_common::Result<void, std::string> check_expected_status(std::string_view expected);

// One test of `member`: the delay in milliseconds (at least 1), or the error:
// the member's own dial error, "health check: timed out after <n> ms",
// "health check: unexpected status <code>", "health check: malformed status
// line", "health check: connection closed before the status line", or the
// URL's parse error.
asio::awaitable<koru_common::Result<std::uint16_t, koru_common::ProxyError>> url_test(
    koru_common::OutboundAdapter& member, const ProbeSettings& settings,
    const std::shared_ptr<koru_common::time::TimeSource>& time,
    const ProbeTls& tls = {});

}  // namespace koru_proxy::health_check
