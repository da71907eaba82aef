#include "koru_common/url.hpp"

#include "koru_common/http_head.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace koru_common::url {
namespace {

std::string_view trim(std::string_view s) { return http_head::trim_http_space(s); }

}  // namespace

boost::urls::url normalized(boost::urls::url url) {
  url.normalize_scheme();
  url.normalize_authority();
  const std::string scheme(url.scheme());
  if ((scheme == "http" || scheme == "https") && url.encoded_path().empty()) url.set_encoded_path("/");
  return url;
}

Result<boost::urls::url, std::string> parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(trim(text));
  if (!parsed) return fail(parsed.error().message());
  return normalized(boost::urls::url(*parsed));
}

Result<boost::urls::url, std::string> resolve(const boost::urls::url& base, std::string_view location) {
  auto reference = boost::urls::parse_uri_reference(trim(location));
  if (!reference) return fail(reference.error().message());
  boost::urls::url next;
  auto resolved = boost::urls::resolve(base, *reference, next);
  if (!resolved) return fail(resolved.error().message());
  return normalized(std::move(next));
}

Result<HttpTarget, std::string> http_target(const boost::urls::url& url) {
  HttpTarget t;
  const std::string scheme(url.scheme());
  if (scheme == "http")
    t.tls = false;
  else if (scheme == "https")
    t.tls = true;
  else
    return fail(fmt::format("unsupported URL scheme '{}'", scheme));
  if (!url.has_authority() || url.encoded_host().empty()) return fail(std::string("URL has no host"));
  t.host = std::string(url.encoded_host_and_port().substr(0, url.encoded_host().size()));
  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = url.has_port() && !url.port().empty() ? url.port_number() : default_port;
  t.default_port = t.port == default_port;
  t.request_target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    t.request_target += '?';
    t.request_target += std::string_view(url.encoded_query());
  }
  return t;
}

std::string_view bare_host(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Origin origin_of(const boost::urls::url& url) {
  const std::string scheme(url.scheme());
  const std::uint16_t fallback = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  return {scheme, std::string(url.encoded_host()),
          url.has_port() && !url.port().empty() ? url.port_number() : fallback};
}

}  // namespace koru_common::url
