#include "internal_http/internal_http.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include <koru_common/deadline_read.hpp>
#include <koru_common/http_head.hpp>
#include <koru_common/log.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/url.hpp>
#include <koru_common/user_agent.hpp>
#include <koru_transport/http_client.hpp>

namespace koru_config::internal_http {
namespace {

using koru_common::fail;
namespace log = koru_common::log;

constexpr std::string_view kTarget = "koru_config::internal_http";
constexpr std::size_t kReadBuffer = 131072;
// An in-memory body's first buffer, and how much each growth multiplies it.
// Capacity not yet written costs no memory, only address space; every growth
// copies what has arrived into fresh pages, so few large steps beat many
// doublings.
constexpr std::size_t kFirstBodyCapacity = 1048576;
constexpr std::size_t kBodyGrowth = 8;

FetchError error(std::string text) { return FetchError{false, std::move(text)}; }
FetchError dial_error(std::string text) { return FetchError{true, std::move(text)}; }

std::string render(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string_view trim(std::string_view s) { return koru_common::http_head::trim_http_space(s); }

namespace core = koru_transport::http;
using core::Failure;

// Capacity for `more` bytes after the body's end: the first buffer, then
// kBodyGrowth times the last, at least what is needed and at most the body
// limit.
void make_room(std::vector<std::uint8_t>& out, std::size_t more, std::size_t body_limit) {
  const std::size_t need = out.size() + more;
  if (need <= out.capacity()) return;
  std::size_t next = out.capacity() > body_limit / kBodyGrowth ? body_limit : out.capacity() * kBodyGrowth;
  next = std::min(std::max(next, kFirstBodyCapacity), body_limit);
  out.reserve(std::max(next, need));
  // Large pages for the part not yet written: one fault per 2 MiB instead
  // of one per 4 KiB page, which is most of the cost of a large body. Only
  // a hint; where the system declines it, small pages serve as before.
  constexpr std::uintptr_t kLarge = 2097152;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
  const std::uintptr_t from = (begin + kLarge - 1) & ~(kLarge - 1), to = end & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The client's failures in the texts the core logs and reports.
FetchError word(core::Error e, const Limits& limits, std::size_t max_body, bool streamed) {
  switch (e.failure) {
    case Failure::Url: return error(fmt::format("invalid URL: {}", e.detail));
    case Failure::Header: return error(fmt::format("invalid HTTP header {}", e.detail));
    case Failure::Connect:
    case Failure::ConnectTimeout:
      if (e.via_proxy) return dial_error(std::move(e.detail));
      if (e.failure == Failure::ConnectTimeout)
        return error(fmt::format("connect to {}:{} timed out after {}", e.host, e.port, render(limits.dial_timeout)));
      return error(fmt::format("connect to {}:{}: {}", e.host, e.port, e.detail));
    case Failure::TlsName: return error(fmt::format("invalid TLS server name '{}': {}", e.host, e.detail));
    case Failure::TlsHandshake: return error(fmt::format("TLS handshake to {}: {}", e.host, e.detail));
    case Failure::TlsTimeout:
      return error(fmt::format("TLS handshake to {} timed out after {}", e.host, render(limits.dial_timeout)));
    case Failure::Timeout:
    case Failure::ResponseTimeout:
      if (streamed) return error(fmt::format("response read did not finish within {}", render(limits.whole_timeout)));
      return error(fmt::format("response read timed out after {}", render(limits.response_timeout)));
    case Failure::Stalled:
      return error(fmt::format("response read made no progress for {}", render(limits.response_timeout)));
    case Failure::HeadTooLarge:
      return error(fmt::format("HTTP response headers exceed {} bytes", limits.max_head_bytes));
    case Failure::HeadCut:
    case Failure::HeadEmpty: return error("incomplete HTTP response (no header terminator)");
    case Failure::HeadInvalid: return error(fmt::format("response parse error: {}", e.detail));
    case Failure::BadLength: return error("invalid Content-Length header");
    case Failure::ConflictingLength: return error("conflicting Content-Length headers");
    case Failure::ReadLimit:
    case Failure::TooLarge: return error(fmt::format("response exceeds max body size ({} bytes)", max_body));
    case Failure::BodyCut:
    case Failure::BodyLong: return error("response body length does not match Content-Length");
    case Failure::ChunkDataCut:
    case Failure::ChunkEnd: return error("incomplete chunk data");
    case Failure::ChunkEndCut: return error("early eof");
    case Failure::TrailerCut: return error("incomplete chunked response trailers");
    case Failure::BadLocation: return error(fmt::format("bad redirect Location: {}", e.detail));
    case Failure::LocationNotUtf8: return error("non-UTF-8 Location header: invalid UTF-8 sequence");
    case Failure::Target:
    case Failure::Setup:
    case Failure::Resolve:
    case Failure::PeerRefused:
    case Failure::Write:
    case Failure::Read:
    case Failure::ChunkSizeCut:
    case Failure::ChunkSize:
    case Failure::RedirectTarget:
    case Failure::RedirectRefused: break;
  }
  return error(std::move(e.detail));
}

// Each hop through the outbound: a dial of the target within the dial time.
core::Connect through(koru_common::AdapterPtr proxy, std::chrono::milliseconds dial_timeout) {
  return [proxy = std::move(proxy), dial_timeout](const core::Hop& hop) -> asio::awaitable<core::Result<core::Connection>> {
    const core::Target& t = hop.target;
    koru_common::Metadata md;
    md.network = koru_common::NetworkType::Tcp;
    md.destination_port = t.port;
    std::error_code ec;
    if (t.host.starts_with('[')) {
      const auto ip = asio::ip::make_address(core::bare_host(t.host), ec);
      if (!ec) md.destination_ip = ip;
    }
    if (!t.host.starts_with('[') || ec) md.host = t.host;
    auto dialing = proxy->dial_tcp(md);
    auto dialed = co_await koru_common::within(std::move(dialing), std::chrono::steady_clock::now() + dial_timeout);
    core::Error e;
    e.via_proxy = true;
    if (!dialed) {
      e.failure = Failure::ConnectTimeout;
      e.detail = fmt::format("dial via proxy '{}' timed out after {}", proxy->name(), render(dial_timeout));
      co_return koru_common::fail(std::move(e));
    }
    if (!*dialed) {
      e.failure = Failure::Connect;
      e.detail = fmt::format("dial via proxy '{}': {}", proxy->name(), dialed->error().message());
      co_return koru_common::fail(std::move(e));
    }
    co_return core::Connection{std::move(**dialed), false, {}};
  };
}

core::Client client_for(const koru_common::AdapterPtr& proxy, std::size_t max_body, const Limits& limits,
                        bool streamed) {
  core::ClientSettings s;
  if (proxy) s.connect = through(proxy, limits.dial_timeout);
  s.head.user_agent = std::string(*koru_common::user_agent::default_user_agent());
  s.head.own_accept_replaces = false;
  s.response.limits.max_head = limits.max_head_bytes;
  s.response.limits.max_headers = limits.max_response_headers;
  s.response.limits.max_chunk_line = limits.max_chunk_line;
  s.response.limits.max_body = max_body;
  // The body and one head's worth of framing: what chunk lines and
  // trailers may add is bounded too.
  s.response.limits.max_read =
      max_body > UINT64_MAX - limits.max_head_bytes ? UINT64_MAX : max_body + limits.max_head_bytes;
  // Lines are bounded by their own limits; the buffer only sets how much
  // one read may take, and bodies come fastest in large reads.
  s.response.limits.read_buffer = std::max<std::size_t>(limits.max_chunk_line, kReadBuffer);
  s.response.strict_length = true;
  s.connect_timeout = limits.dial_timeout;
  if (streamed) {
    s.response_timeout = limits.whole_timeout;
    s.idle_timeout = limits.response_timeout;
  } else {
    s.response_timeout = limits.response_timeout;
  }
  s.redirect_any_3xx = true;
  s.redirect = [max = limits.max_redirects](const boost::urls::url& next, std::span<const boost::urls::url> earlier)
      -> koru_common::Result<void, std::string> {
    if (earlier.back().scheme() == "https" && next.scheme() == "http")
      return fail(std::string("redirect from https to http refused"));
    if (earlier.size() > static_cast<std::size_t>(std::max(max, 0)))
      return fail(fmt::format("too many redirects (> {})", max));
    return {};
  };
  s.additional_roots = limits.additional_roots;
  return core::Client(std::move(s));
}

// The final response of one download: its status checked, its body read
// into memory or handed to the sink.
asio::awaitable<FetchResult<HttpResponse>> take(core::Response response, std::size_t max_body, const Limits& limits,
                                                const BodySink* sink) {
  const int status = response.status();
  if (status >= 300 && status <= 399)
    co_return fail(error(fmt::format("HTTP {} redirect without Location header", status)));
  if (status == 0) co_return fail(error("response missing status code"));
  if (status < 200 || status > 299) co_return fail(error(fmt::format("HTTP {}", status)));
  HttpResponse out;
  for (const auto& [name, value] : response.headers()) {
    if (!koru_common::unicode_text::is_utf8(value)) continue;
    out.headers.emplace_back(name, std::string(trim(value)));
  }
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) co_return fail(word(std::move(piece.error()), limits, max_body, sink != nullptr));
    if (piece->empty()) break;
    if (sink != nullptr) {
      if (auto taken = (*sink)(*piece); !taken) co_return fail(error(std::move(taken.error())));
      continue;
    }
    make_room(out.body, piece->size(), max_body);
    out.body.insert(out.body.end(), piece->begin(), piece->end());
  }
  co_return out;
}

}  // namespace

std::string quote_name(std::string_view name) { return koru_common::unicode_text::debug_quoted(name); }

namespace {

asio::awaitable<FetchResult<HttpResponse>> fetch_with(std::string url_text, Headers headers,
                                                      koru_common::AdapterPtr proxy, std::size_t max_body,
                                                      bool allow_direct_retry, const BodySink* sink,
                                                      Limits limits) {
  if (auto url = koru_common::url::parse(url_text); !url)
    co_return fail(error(fmt::format("invalid URL: {}", url.error())));
  for (const auto& [name, value] : headers) {
    if (!valid_header(name, value)) co_return fail(error(fmt::format("invalid HTTP header {}", quote_name(name))));
    if (core::reserved_header(name))
      log::debug(kTarget, fmt::format("ignoring reserved provider header {}", quote_name(name)));
  }
  const core::Client client = client_for(proxy, max_body, limits, sink != nullptr);
  core::Request request;
  request.url = url_text;
  request.headers = headers;
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    FetchError e = word(std::move(response.error()), limits, max_body, sink != nullptr);
    if (allow_direct_retry && response.error().hop == 0 && e.proxy_dial && proxy) {
      log::warn(kTarget, fmt::format("{}; falling back to a direct fetch", e.text));
      co_return co_await fetch_with(std::move(url_text), std::move(headers), nullptr, max_body, false, sink,
                                    std::move(limits));
    }
    co_return fail(std::move(e));
  }
  co_return co_await take(std::move(*response), max_body, limits, sink);
}

}  // namespace

asio::awaitable<FetchResult<HttpResponse>> fetch(std::string url, Headers headers,
                                                 koru_common::AdapterPtr proxy, std::size_t max_body,
                                                 bool allow_direct_retry, Limits limits) {
  co_return co_await fetch_with(std::move(url), std::move(headers), std::move(proxy), max_body,
                                allow_direct_retry, nullptr, std::move(limits));
}

asio::awaitable<FetchResult<HttpResponse>> fetch_to(std::string url, Headers headers,
                                                    koru_common::AdapterPtr proxy, std::size_t max_body,
                                                    bool allow_direct_retry, BodySink sink, Limits limits) {
  co_return co_await fetch_with(std::move(url), std::move(headers), std::move(proxy), max_body,
                                allow_direct_retry, &sink, std::move(limits));
}

asio::awaitable<FetchResult<std::vector<std::uint8_t>>> fetch_body(std::string url, Headers headers,
                                                                   koru_common::AdapterPtr proxy,
                                                                   Limits limits) {
  auto got = co_await fetch(std::move(url), std::move(headers), std::move(proxy), kDefaultMaxBody, false,
                            std::move(limits));
  if (!got) co_return fail(std::move(got.error()));
  co_return std::move(got->body);
}

}  // namespace koru_config::internal_http
