#include "koru_dns/upstream.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_dns::upstream {
namespace {

using koru_common::fail;
namespace net = koru_common::net;
namespace unicode_text = koru_common::unicode_text;

using Kind = NameserverParseErrorKind;
using koru_common::unicode_text::iequals_ascii;
using koru_common::unicode_text::trim;

NameserverParseError err(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }
NameserverParseError param_err(std::string message) { return {Kind::InvalidParameters, std::move(message)}; }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool has_param_piece(std::string_view section) {
  for (std::string_view piece : split(section, '&'))
    if (upstream::is_h3_or_proxy_param(piece)) return true;
  return false;
}

Result<std::uint16_t, NameserverParseError> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.size() > 5) return fail(err(Kind::InvalidPort, std::string(text)));
  const auto value = unicode_text::parse_ascii_decimal(text, 65535);
  if (!value || *value == 0) return fail(err(Kind::InvalidPort, std::string(text)));
  return static_cast<std::uint16_t>(*value);
}

Result<UpstreamHost, NameserverParseError> parse_host(std::string_view text) {
  if (text.empty()) return fail(err(Kind::InvalidHost));
  if (auto ip = net::parse_ip_literal(text)) return UpstreamHost{*ip};
  if (text.find_first_of("/ ?&") != std::string_view::npos)
    return fail(err(Kind::InvalidHost, std::string(text)));
  return UpstreamHost{std::string(text)};
}

struct HostPort {
  UpstreamHost host;
  std::uint16_t port;
};

Result<HostPort, NameserverParseError> parse_host_port(std::string_view text, std::uint16_t default_port) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(err(Kind::InvalidHost, std::string(text)));
    auto ip = net::parse_ip_literal(text.substr(1, close - 1));
    if (!ip) return fail(err(Kind::InvalidHost, std::string(text)));
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return HostPort{UpstreamHost{*ip}, default_port};
    if (rest.front() != ':') return fail(err(Kind::InvalidHost, std::string(text)));
    auto port = parse_port(rest.substr(1));
    if (!port) return fail(port.error());
    return HostPort{UpstreamHost{*ip}, *port};
  }
  if (auto ip = net::parse_ip_literal(text)) return HostPort{UpstreamHost{*ip}, default_port};
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port_text = text.substr(colon + 1);
    std::string_view digits = port_text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
      auto host = parse_host(text.substr(0, colon));
      if (!host) return fail(host.error());
      auto port = parse_port(port_text);
      if (!port) return fail(port.error());
      return HostPort{std::move(*host), *port};
    }
  }
  auto host = parse_host(text);
  if (!host) return fail(host.error());
  return HostPort{std::move(*host), default_port};
}

Result<UpstreamSpec, NameserverParseError> parse_rcode(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames{"success",    "format_error",    "server_failure",
                                                          "name_error", "not_implemented", "refused"};
  const std::string_view trimmed = trim(name);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (trimmed == kNames[i]) {
      UpstreamSpec spec;
      spec.kind = UpstreamKind::Rcode;
      spec.rcode_name = std::string(trimmed);
      spec.rcode = static_cast<std::uint8_t>(i);
      return spec;
    }
  }
  return fail(err(Kind::UnsupportedRcode, std::string(trimmed)));
}

bool valid_utf8_without_controls(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string, NameserverParseError> decode_proxy_name(std::string_view encoded) {
  const auto bad = [] { return fail(param_err("invalid percent-encoded proxy name")); };
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) return bad();
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return bad();
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!valid_utf8_without_controls(out) || trim(out).empty()) return bad();
  return out;
}

Result<UpstreamSpec, NameserverParseError> parse_address(std::string_view text) {
  const std::string_view address = trim(text);
  if (address.empty()) return fail(err(Kind::Empty));
  std::string_view base = address;
  std::string_view fragment;
  if (const std::size_t hash = address.find('#'); hash != std::string_view::npos) {
    base = address.substr(0, hash);
    fragment = address.substr(hash + 1);
  }
  UpstreamSpec spec;
  const auto host_port = [&](std::string_view rest,
                             std::uint16_t port) -> Result<void, NameserverParseError> {
    auto hp = parse_host_port(rest, port);
    if (!hp) return fail(hp.error());
    spec.host = std::move(hp->host);
    spec.port = hp->port;
    return {};
  };
  if (base.starts_with("tls://")) {
    spec.kind = UpstreamKind::Tls;
    if (auto r = host_port(base.substr(6), 853); !r) return fail(r.error());
    spec.server_name = fragment.empty() ? spec.host.text() : std::string(fragment);
    return spec;
  }
  if (base.starts_with("https://")) {
    spec.kind = UpstreamKind::Https;
    std::string_view rest = base.substr(8);
    std::string_view path = "/dns-query";
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      path = rest.substr(slash);
      rest = rest.substr(0, slash);
    }
    if (auto r = host_port(rest, 443); !r) return fail(r.error());
    spec.path = std::string(path);
    spec.server_name = fragment.empty() ? spec.host.text() : std::string(fragment);
    return spec;
  }
  if (base.starts_with("udp://") || base.starts_with("tcp://")) {
    spec.kind = base.starts_with("udp://") ? UpstreamKind::Udp : UpstreamKind::Tcp;
    if (auto r = host_port(base.substr(6), 53); !r) return fail(r.error());
    return spec;
  }
  if (base.starts_with("quic://")) return fail(err(Kind::QuicNotBuilt));
  if (base.starts_with("rcode://")) return parse_rcode(base.substr(8));
  if (const std::size_t sep = base.find("://"); sep != std::string_view::npos && sep < 21) {
    const std::string_view scheme = base.substr(0, sep);
    const bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
             c == '-' || c == '.';
    });
    if (scheme_chars) return fail(err(Kind::UnsupportedScheme, std::string(scheme)));
  }
  spec.kind = UpstreamKind::Udp;
  if (auto r = host_port(base, 53); !r) return fail(r.error());
  return spec;
}

}  // namespace

std::string UpstreamHost::text() const {
  if (is_ip()) return ip().to_string();
  return name();
}

std::string UpstreamSpec::to_string() const {
  const std::string h = host.is_ip() && host.ip().is_v6() ? fmt::format("[{}]", host.text()) : host.text();
  switch (kind) {
    case UpstreamKind::Udp:
      return fmt::format("udp://{}:{}", h, port);
    case UpstreamKind::Tcp:
      return fmt::format("tcp://{}:{}", h, port);
    case UpstreamKind::Tls:
      return fmt::format("tls://{}:{}#{}", h, port, server_name);
    case UpstreamKind::Rcode:
      return fmt::format("rcode://{}", rcode_name);
    case UpstreamKind::Https:
      break;
  }
  if (h3 == H3Mode::Off) return fmt::format("https://{}:{}{}#{}", h, port, path, server_name);
  char sep = '?';
  if (const std::size_t q = path.rfind('?');
      q != std::string::npos && has_param_piece(std::string_view(path).substr(q + 1)))
    sep = '&';
  return fmt::format("https://{}:{}{}{}{}#{}", h, port, path, sep, h3 == H3Mode::On ? "h3=true" : "h3=prefer",
                     server_name);
}

std::string NameserverParseError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "nameserver string is empty";
    case Kind::QuicNotBuilt:
      return "nameserver scheme 'quic' needs DNS over QUIC, which this build does not include; use 'tls://' "
             "or "
             "'https://' instead";
    case Kind::EncryptedNotBuilt:
      return "this build does not support encrypted DNS nameservers (tls:// / https://)";
    case Kind::UnsupportedScheme:
      return fmt::format("nameserver uses unsupported scheme '{}'", detail);
    case Kind::InvalidHost:
      return fmt::format("invalid host in nameserver: '{}'", detail);
    case Kind::InvalidPort:
      return fmt::format("invalid port in nameserver: '{}'", detail);
    case Kind::UnsupportedRcode:
      return fmt::format("unsupported rcode nameserver type '{}'", detail);
    case Kind::InvalidParameters:
      return fmt::format("invalid nameserver parameters: {}", detail);
  }
  return "invalid nameserver";
}

Result<ParsedNameserver, NameserverParseError> parse_nameserver(std::string_view text) {
  const std::string_view input = trim(text);
  if (input.empty()) return fail(err(Kind::Empty));
  const bool tls_like =
      input.starts_with("tls://") || input.starts_with("https://") || input.starts_with("quic://");

  if (!tls_like) {
    if (input.find('?') != std::string_view::npos)
      return fail(param_err(fmt::format(
          "'?' parameters are only valid on tls:// / https:// / quic:// nameserver entries, got '{}'",
          input)));
    ParsedNameserver out;
    std::string_view address = input;
    if (const std::size_t hash = input.find('#'); hash != std::string_view::npos) {
      const std::string_view name = trim(input.substr(hash + 1));
      if (name.empty()) return fail(err(Kind::InvalidHost, std::string(input)));
      out.proxy = std::string(name);
      address = input.substr(0, hash);
    }
    auto spec = parse_address(address);
    if (!spec) return fail(spec.error());
    out.spec = std::move(*spec);
    return out;
  }

  // The parameter section: the last "?" section, when it holds h3 or proxy.
  std::string address(input);
  std::optional<std::string> proxy;
  std::optional<H3Mode> h3;
  if (const std::size_t q = input.rfind('?'); q != std::string_view::npos) {
    std::string_view section = input.substr(q + 1);
    std::string_view fragment;
    if (const std::size_t hash = section.find('#'); hash != std::string_view::npos) {
      fragment = section.substr(hash);
      section = section.substr(0, hash);
    }
    if (has_param_piece(section)) {
      std::optional<std::string> encoded;
      for (std::string_view piece : split(section, '&')) {
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (key.size() == 2 && iequals_ascii(key, "h3")) {
          if (key != "h3")
            return fail(param_err(
                fmt::format("nameserver parameter '{}' must be spelled lowercase 'h3' in '{}'", key, input)));
          if (!input.starts_with("https://"))
            return fail(param_err(fmt::format(
                "'h3' is only valid on https:// nameserver entries (it selects HTTP/3 for DoH), got '{}'",
                input)));
          if (h3) return fail(param_err(fmt::format("duplicate 'h3' parameter in '{}'", input)));
          const std::string_view v = trim(value);
          if (v == "true")
            h3 = H3Mode::On;
          else if (v == "false")
            h3 = H3Mode::Off;
          else if (v == "prefer")
            h3 = H3Mode::Prefer;
          else
            return fail(param_err(fmt::format(
                "invalid 'h3' value '{}' in '{}' (expected 'true', 'false' or 'prefer')", v, input)));
        } else if (key.size() == 5 && iequals_ascii(key, "proxy")) {
          if (key != "proxy")
            return fail(param_err(fmt::format(
                "nameserver parameter '{}' must be spelled lowercase 'proxy' in '{}'", key, input)));
          if (encoded) return fail(param_err(fmt::format("duplicate 'proxy' parameter in '{}'", input)));
          const std::string_view v = trim(value);
          if (v.empty()) return fail(param_err(fmt::format("invalid proxy name '{}' in '{}'", v, input)));
          encoded = std::string(v);
        } else {
          const std::string_view trimmed_key = trim(key);
          if (iequals_ascii(trimmed_key, "proxy") || iequals_ascii(trimmed_key, "h3"))
            return fail(param_err(fmt::format(
                "whitespace is not allowed in the '{}' parameter name in '{}' — spell it exactly '{}'", key,
                input, trimmed_key)));
          return fail(param_err(
              fmt::format("unknown nameserver parameter '{}' in '{}' (only 'proxy' and 'h3' are supported)",
                          key, input)));
        }
      }
      if (encoded) {
        auto decoded = decode_proxy_name(*encoded);
        if (!decoded) return fail(decoded.error());
        proxy = std::move(*decoded);
      }
      address = std::string(input.substr(0, q)) + std::string(fragment);
    }
  }

  // The address may hold no parameter section of its own, and a fragment is SNI.
  const std::vector<std::string_view> sections = split(address, '?');
  for (std::size_t i = 1; i < sections.size(); ++i)
    if (has_param_piece(sections[i]))
      return fail(
          param_err(fmt::format("the parameter section must be the last '?' section in '{}'", input)));
  if (const std::size_t hash = address.find('#'); hash != std::string::npos) {
    const std::string_view fragment = std::string_view(address).substr(hash + 1);
    if (fragment.find_first_of("&?") != std::string_view::npos)
      return fail(param_err(fmt::format("invalid SNI fragment '#{}' in '{}'", fragment, input)));
    if (fragment.find('=') != std::string_view::npos)
      return fail(
          param_err(fmt::format("invalid SNI fragment '#{}' in '{}' — '#' is SNI on tls://, https:// and "
                                "quic:// entries; parameters go in "
                                "the '?' section (e.g. '?h3=true')",
                                fragment, input)));
    if (proxy && fragment.find('.') == std::string_view::npos)
      return fail(param_err(fmt::format(
          "'#{}' next to '?proxy=' is ambiguous — '#' on a tls:///https:// entry is SNI in koru, so a bare "
          "fragment "
          "reads as a second proxy tag (a config bug). Use a dotted SNI, e.g. '#dns.example.com?proxy=NAME'",
          fragment)));
  }
  auto spec = parse_address(address);
  if (!spec) return fail(spec.error());
  if (spec->kind == UpstreamKind::Https && h3) spec->h3 = *h3;
  return ParsedNameserver{std::move(*spec), std::move(proxy)};
}

bool is_h3_or_proxy_param(std::string_view param) noexcept {
  const std::size_t eq = param.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = unicode_text::trim_ascii(param.substr(0, eq));
  return unicode_text::iequals_ascii(key, "h3") || unicode_text::iequals_ascii(key, "proxy");
}

}  // namespace koru_dns::upstream
