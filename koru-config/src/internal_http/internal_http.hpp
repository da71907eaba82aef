#pragma once
// The core's downloads on koru-transport's HTTP client: one GET of a whole
// resource into memory (or to a sink), over a fresh connection closed
// afterwards, directly or through an outbound adapter, with TLS for "https".
// It follows up to five redirects (never from https to http; credentials
// dropped when one leaves the origin), bounds every wait and size, and may
// retry once without the proxy when the proxy cannot be dialled.
//
//   auto got = co_await internal_http::fetch(url, headers, proxy, kDefaultMaxBody, false);
//   if (!got) log(got.error().text);   // e.g. "HTTP 404"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/http_head.hpp>
#include <koru_common/result.hpp>

namespace koru_config::internal_http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxBody = 268435456;  // 256 MiB

// The client's bounds. The defaults are the production values; tests hand
// short ones.
struct Limits {
  std::chrono::milliseconds dial_timeout{15000};      // connect, proxy dial, TLS handshake (each)
  std::chrono::milliseconds response_timeout{60000};  // head and body, from the end of the request
  // A download streamed to a sink (fetch_to): response_timeout counts the
  // time without progress instead, and this bounds the whole response.
  std::chrono::milliseconds whole_timeout{1800000};
  std::size_t max_head_bytes = 65536;                 // also the longest trailer line
  std::size_t max_response_headers = 64;
  std::size_t max_chunk_line = 8192;
  int max_redirects = 5;
  // Trust anchors (DER) beside the built-in roots.
  std::vector<std::vector<std::uint8_t>> additional_roots;
};

struct HttpResponse {
  std::vector<std::uint8_t> body;
  // The final response's header lines whose value is UTF-8, in order; names as
  // received, values trimmed.
  Headers headers;
};

struct FetchError {
  // A dial through the proxy adapter that failed or timed out.
  bool proxy_dial = false;
  std::string text;
  const std::string& to_string() const noexcept { return text; }
};

template <class T>
using FetchResult = koru_common::Result<T, FetchError>;

asio::awaitable<FetchResult<HttpResponse>> fetch(std::string url, Headers headers,
                                                 koru_common::AdapterPtr proxy, std::size_t max_body,
                                                 bool allow_direct_retry, Limits limits = {});

// Receives each piece of a streamed body as it arrives; an error ends the
// download with its text.
using BodySink = std::function<koru_common::Result<void, std::string>(std::span<const std::uint8_t>)>;

// fetch, but the body goes to `sink` as it arrives (the response's body stays
// empty) and nothing of it is held beyond the read buffer. The wait for each
// read is bounded by response_timeout ("response read made no progress for
// {}"), the whole response by whole_timeout ("response read did not finish
// within {}").
asio::awaitable<FetchResult<HttpResponse>> fetch_to(std::string url, Headers headers,
                                                    koru_common::AdapterPtr proxy, std::size_t max_body,
                                                    bool allow_direct_retry, BodySink sink,
                                                    Limits limits = {});

// fetch with the default body limit and no direct retry; the body alone.
asio::awaitable<FetchResult<std::vector<std::uint8_t>>> fetch_body(std::string url, Headers headers,
                                                                   koru_common::AdapterPtr proxy,
                                                                   Limits limits = {});

// ---- The wire pieces, exposed for their tests ---------------------------------

// The response head and request header rules are koru_common::http_head's.
using koru_common::http_head::parse_response_head;
using koru_common::http_head::valid_header;

// The header's name quoted with backslash escapes.
std::string quote_name(std::string_view name);

}  // namespace koru_config::internal_http
