// Per-node dial options, the dialer front, and the three special nodes
// (direct, dns, rematch).

#include "proxies/proxy_parser.hpp"

#include <array>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

constexpr std::uint64_t kCeilingSeconds = 315360000;

// "192.0.2.1", "2001:db8::1" (port 53), "192.0.2.1:5353", "[2001:db8::1]:5353".
// Brackets go with a port only: "[2001:db8::1]" alone is neither form.
std::optional<koru_common::SocketAddr> parse_nameserver_address(std::string_view text) {
  std::error_code ec;
  auto make = [&](std::string_view ip) -> std::optional<asio::ip::address> {
    if (ip.find('\0') != std::string_view::npos) return std::nullopt;  // asio would stop reading there
    auto a = asio::ip::make_address(std::string(ip), ec);
    if (ec) return std::nullopt;
    return a;
  };
  auto port_of = [](std::string_view p) -> std::optional<std::uint16_t> {
    if (p.starts_with('+')) return std::nullopt;
    const auto v = koru_common::unicode_text::parse_ascii_decimal(p, 65535);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  };
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = make(text.substr(1, close - 1));
    if (!ip || !ip->is_v6()) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    auto port = port_of(rest.substr(1));
    if (!port) return std::nullopt;
    return koru_common::SocketAddr{*ip, *port};
  }
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // no zone suffixes
  if (auto ip = make(text)) return koru_common::SocketAddr{*ip, 53};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = make(text.substr(0, colon));
  if (!ip || !ip->is_v4()) return std::nullopt;
  auto port = port_of(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return koru_common::SocketAddr{*ip, *port};
}

bool present_set(const RawEntry& entry, std::string_view key) { return raw::find_set(entry, key) != nullptr; }

}  // namespace

koru_common::Result<DialOptions, ConfigError> read_dial_options(std::string_view name,
                                                                const RawEntry& entry) {
  DialOptions out;
  if (const RawEntry* v = raw::find_set(entry, "routing-mark")) {
    const auto mark = raw::as_u64(*v);
    if (!mark)
      return invalid_document(fmt::format("{}: `routing-mark` must be a non-negative integer", name));
    if (*mark > 0xffffffffull)
      return invalid_document(fmt::format("{}: `routing-mark` {} exceeds 4294967295", name, *mark));
    if (*mark != 0) out.routing_mark = static_cast<std::uint32_t>(*mark);
  }
  if (const RawEntry* v = raw::find_set(entry, "interface-name")) {
    if (!v->is_string()) return invalid_document(fmt::format("{}: `interface-name` must be a string", name));
    const std::string_view t = raw::trim(v->get_ref<const std::string&>());
    if (!t.empty()) {
      if (t.find('\0') != std::string_view::npos) {
        return invalid_document(fmt::format("{}: `interface-name` must not contain NUL bytes", name));
      }
      out.interface_name = std::make_shared<const std::string>(t);
    }
  }
  if (const RawEntry* v = raw::find_set(entry, "ip-version")) {
    if (!v->is_string()) return invalid_document(fmt::format("{}: `ip-version` must be a string", name));
    const std::string& t = v->get_ref<const std::string&>();
    const auto version = koru_common::ip_version_from_str(t);
    if (!version) {
      return invalid_document(fmt::format(
          "{}: unknown `ip-version` '{}' — expected dual|ipv4|ipv6|ipv4-prefer|ipv6-prefer", name, t));
    }
    out.ip_version = *version;
  }
  for (const auto& [key, field] :
       {std::pair<std::string_view, bool*>{"tfo", &out.tfo}, {"mptcp", &out.mptcp}}) {
    if (const RawEntry* v = raw::find_set(entry, key)) {
      if (!v->is_boolean()) return invalid_document(fmt::format("{}: `{}` must be a boolean", name, key));
      *field = v->get<bool>();
    }
  }
  return out;
}

koru_common::Result<void, ConfigError> require_plain_dialer(std::string_view name, std::string_view type_word,
                                                            const koru_common::TcpDialer& dialer) {
  if (!dialer.is_chained()) return {};
  return invalid_document(fmt::format(
      "{}[{}]: `dialer-proxy` is not supported for this proxy type (its underlying connection is not "
      "established through the pluggable TCP dialer)",
      type_word, name));
}

std::shared_ptr<DialOptionsAdapter> wrap_dial_options(koru_common::AdapterPtr inner, DialOptions options) {
  return std::make_shared<DialOptionsAdapter>(std::move(options), std::nullopt, std::move(inner));
}

void attach_dialer_front(DialOptionsAdapter& adapter, const RawEntry& entry,
                         const koru_common::TcpDialerPtr& dialer) {
  if (!dialer || !dialer->is_chained()) return;
  const auto server = raw::str_at(entry, "server");
  if (!server) return;
  std::optional<std::uint64_t> port;
  if (const auto p = raw::as_u64(raw::find(entry, "port")); p && *p != 0) {
    port = p;
  } else if (const auto ports = raw::str_at(entry, "ports")) {
    const std::size_t cut = ports->find_first_of(",-");
    const std::string_view head = raw::trim(ports->substr(0, cut));
    if (auto v = raw::parse_unsigned(head); v && *v != 0) port = *v;
  }
  if (!port || *port > 65535) return;
  adapter.set_front(
      DialerFront{koru_common::CompactText(*server), static_cast<std::uint16_t>(*port), dialer});
}

koru_common::Result<DirectOptions, ConfigError> build_direct_node(std::string_view name,
                                                                  const RawEntry& entry, bool ipv6,
                                                                  const SharedResolver& direct_resolver) {
  DirectOptions out;
  out.ipv6 = ipv6;
  if (const RawEntry* v = raw::find(entry, "connect-timeout")) {
    const auto secs = raw::as_u64(*v);
    if (!secs)
      return invalid_document(
          fmt::format("direct[{}]: connect-timeout must be a non-negative integer (seconds)", name));
    if (*secs > kCeilingSeconds) {
      return invalid_document(fmt::format("direct[{}]: connect-timeout {}s exceeds the {}s ceiling", name,
                                          *secs, kCeilingSeconds));
    }
    out.connect_timeout_seconds = *secs;
  }
  if (const RawEntry* v = raw::find(entry, "dns")) {
    std::vector<std::string_view> list;
    if (v->is_string()) {
      list.push_back(v->get_ref<const std::string&>());
    } else if (v->is_array()) {
      for (const auto& element : *v) {
        if (!element.is_string())
          return invalid_document(fmt::format("direct[{}]: dns entries must be strings", name));
        list.push_back(element.get_ref<const std::string&>());
      }
    } else {
      return invalid_document(fmt::format("direct[{}]: dns must be a string or list of strings", name));
    }
    for (const std::string_view item : list) {
      auto addr = parse_nameserver_address(item);
      if (!addr)
        return invalid_document(
            fmt::format("direct[{}]: dns entry '{}' is not a valid IP or host:port", name, item));
      out.nameservers.push_back(*addr);
    }
    if (out.nameservers.empty()) return invalid_document(fmt::format("direct[{}]: dns list is empty", name));
  } else {
    out.shared_resolver = direct_resolver;
  }
  return out;
}

koru_common::Result<void, ConfigError> require_dns_name(const RawEntry& entry) {
  const auto name = raw::str_at(entry, "name");
  if (!name || name->empty()) return invalid_document(std::string("dns node requires a `name`"));
  return {};
}

koru_common::Result<DnsNodeOptions, ConfigError> build_dns_node(std::string_view name, const RawEntry& entry,
                                                                const koru_common::ResolverSlotPtr& slot) {
  if (auto ok = require_dns_name(entry); !ok) return fail(std::move(ok.error()));
  for (const std::string_view key :
       {"dialer-proxy", "routing-mark", "interface-name", "ip-version", "tfo", "mptcp"}) {
    if (present_set(entry, key)) {
      raw::warn(fmt::format("proxy '{}': `{}` is ignored on type: dns — the leaf answers locally and owns no "
                            "transport",
                            name, key),
                name);
    }
  }
  DnsNodeOptions out;
  out.slot = slot ? slot : std::make_shared<koru_common::ResolverSlot>();
  return out;
}

koru_common::Result<void, ConfigError> require_rematch_name(const RawEntry& entry) {
  const auto name = raw::str_at(entry, "name");
  if (!name || name->empty()) return invalid_document(std::string("rematch node requires a `name`"));
  if (const RawEntry* dialer = raw::find_set(entry, "dialer-proxy")) {
    if (!dialer->is_string() || !raw::trim(dialer->get_ref<const std::string&>()).empty()) {
      return invalid_document(
          fmt::format("rematch[{}]: `dialer-proxy` is not supported — a rematch node is a routing control, "
                      "not a transport "
                      "the chain can ride",
                      *name));
    }
  }
  bool any = false;
  for (const std::string_view key : {"target-rematch-name", "target-sub-rule"}) {
    const RawEntry* v = raw::find_set(entry, key);
    if (!v) continue;
    if (!v->is_string())
      return invalid_document(fmt::format("rematch[{}]: `{}` must be a string", *name, key));
    any = true;
  }
  if (!any) {
    return invalid_document(
        fmt::format("rematch[{}]: set `target-rematch-name` and/or `target-sub-rule` — a rematch node with "
                    "neither changes nothing",
                    *name));
  }
  return {};
}

koru_common::Result<RematchOptions, ConfigError> build_rematch_node(std::string_view name,
                                                                    const RawEntry& entry) {
  if (auto ok = require_rematch_name(entry); !ok) return fail(std::move(ok.error()));
  for (const std::string_view key : {"routing-mark", "interface-name", "ip-version", "tfo", "mptcp"}) {
    if (present_set(entry, key)) {
      raw::warn(fmt::format("proxy '{}': `{}` is ignored on type: rematch — it opens no sockets", name, key),
                name);
    }
  }
  RematchOptions out;
  if (const auto v = raw::str_at(entry, "target-rematch-name")) out.target_rematch_name = std::string(*v);
  if (const auto v = raw::str_at(entry, "target-sub-rule")) out.target_sub_rule = std::string(*v);
  return out;
}

}  // namespace koru_config::proxy_parser
