#include "link_url.hpp"

#include <boost/url.hpp>

#include <koru_common/decimal.hpp>

namespace tarvo_subscription {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_unreserved_or_sub_delim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Percent-encodes what the URL grammar does not take in that part (bytes
// above 0x7F, spaces, stray "%" and the like), as a browser's parser would;
// `extra` are the further characters the part allows as they are.
void append_encoded(std::string& out, std::string_view part, std::string_view extra) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const bool escape = c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2]);
    if (escape || is_unreserved_or_sub_delim(c) || extra.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// The host as written, bytes above 0x7F percent-encoded (an opaque host);
// anything else the grammar refuses is left for the parser to report.
void append_host(std::string& out, std::string_view host_port) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : host_port) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// The host and port of the link's authority (never its user info, which
// holds the secret).
std::string_view host_port_of(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?"), authority.size()));
  const std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// The parser's own words are terse ("leftover"): name the part at fault.
std::string describe_fault(std::string_view text, std::string_view prepared_text, const boost::system::error_code& e) {
  const std::string_view host_port = host_port_of(text);
  const std::string prepared_host_port(host_port_of(prepared_text));
  if (!host_port.empty() && !boost::urls::parse_authority(prepared_host_port))
    return "invalid host or port `" + std::string(host_port) + "`";
  return "malformed URL (" + e.message() + ")";
}

std::string prepared(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    append_encoded(out, text, ":@/?");
    return out;
  }
  out.append(text.substr(0, sep + 3));
  const std::string_view after = text.substr(sep + 3);
  const std::size_t authority_end = std::min(after.find_first_of("/?"), after.size());
  const std::string_view authority = after.substr(0, authority_end);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    append_encoded(out, authority.substr(0, at), ":");
    out.push_back('@');
    append_host(out, authority.substr(at + 1));
  } else {
    append_host(out, authority);
  }
  append_encoded(out, after.substr(authority_end), ":@/?");
  return out;
}

}  // namespace

koru_common::Result<LinkUrl, std::string> parse_link_url(std::string_view text) {
  LinkUrl link;
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    link.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  const std::string prepared_text = prepared(text);
  const auto parsed = boost::urls::parse_uri(prepared_text);
  if (!parsed) return koru_common::fail(describe_fault(text, prepared_text, parsed.error()));
  const boost::urls::url_view& url = *parsed;
  link.scheme = std::string(url.scheme());
  if (url.has_authority()) {
    link.user = std::string(url.encoded_user());
    link.password = std::string(url.encoded_password());
    if (!url.encoded_host().empty()) link.host = std::string(url.encoded_host());
    if (url.has_port() && !url.port().empty()) {
      const auto port = koru_common::decimal::parse_unsigned<std::uint16_t>(std::string_view(url.port()));
      if (!port) return koru_common::fail(std::string("port out of range"));
      const bool default_port = (link.scheme == "http" && *port == 80) || (link.scheme == "https" && *port == 443);
      if (!default_port) link.port = *port;
    }
  }
  if (url.has_query()) link.query = parse_form_query(std::string_view(url.encoded_query()));
  return link;
}

}  // namespace tarvo_subscription
