#pragma once
// Absolute URLs for the HTTP clients: Boost.URL with the WHATWG changes that
// matter for http and https (lower-case scheme and host, "/" for an empty
// path), the request target and origin of a URL, and redirect resolution.
//
//   auto url = url::parse("HTTP://Example.COM?q=1");   // http://example.com/?q=1
//   auto t = url::http_target(*url);                    // host, port 80, "/?q=1"
//   auto next = url::resolve(*url, "/other");           // a Location header's URL

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "koru_common/result.hpp"

namespace koru_common::url {

// White space (space, tab, CR, LF) removed at both ends, then parsed as an
// absolute URI and normalised. The error is the parser's message.
Result<boost::urls::url, std::string> parse(std::string_view text);

// The normalisation that parse applies.
boost::urls::url normalized(boost::urls::url url);

// A Location value (trimmed as parse does) resolved against `base`, then
// normalised. The error is the parser's message.
Result<boost::urls::url, std::string> resolve(const boost::urls::url& base, std::string_view location);

// Where an http or https request for the URL goes.
struct HttpTarget {
  bool tls = false;
  std::string host;  // as the URL serialises it (IPv6 brackets kept)
  std::uint16_t port = 0;
  bool default_port = true;
  std::string request_target;  // path (at least "/") and query
};

// Errors: "unsupported URL scheme '{}'", "URL has no host".
Result<HttpTarget, std::string> http_target(const boost::urls::url& url);

// The host without the brackets of an IPv6 literal.
std::string_view bare_host(std::string_view host) noexcept;

struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Scheme, host and port (80 or 443 when absent for http and https, else 0).
Origin origin_of(const boost::urls::url& url);

}  // namespace koru_common::url
