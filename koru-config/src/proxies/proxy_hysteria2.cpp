// Hysteria2 entries: port hopping sets, bandwidth hints, obfuscation, the hop
// interval, the certificate pin, QUIC windows and pool size, and the keys this
// core refuses.

#include "proxies/proxy_parser.hpp"

#include <cctype>

#include <fmt/format.h>

#include <koru_common/unicode_text.hpp>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

constexpr std::uint64_t kHopCeiling = 315360000;
constexpr std::uint64_t kMaxPorts = 65535;
constexpr std::string_view kRefusedTail = "koru core's QUIC stack";

std::string label(std::string_view name) { return fmt::format("hysteria2[{}]", name); }

// A trimmed, non-blank string value.
std::optional<std::string> trimmed_text(const RawEntry* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view t = raw::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

koru_common::Result<std::uint64_t, ConfigError> port_token(std::string_view name, std::string_view token) {
  auto v = raw::parse_unsigned(raw::trim(token), 65535);
  if (!v) return invalid_document(fmt::format("{}: invalid port '{}': {}", label(name), token, v.error()));
  return *v;
}

std::string zero_port(std::string_view name) { return fmt::format("{}: port must be non-zero", label(name)); }

koru_common::Result<void, ConfigError> check_ports(std::string_view name, std::string_view ports) {
  std::uint64_t count = 0;
  std::string_view rest = ports;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view item_raw = rest.substr(0, comma);
    const std::string_view item = raw::trim(item_raw);
    if (item.empty()) return invalid_document(fmt::format("{}: invalid ports '{}'", label(name), ports));
    if (const auto dash = item.find('-'); dash != std::string_view::npos) {
      auto lo = port_token(name, item.substr(0, dash));
      if (!lo) return fail(std::move(lo.error()));
      auto hi = port_token(name, item.substr(dash + 1));
      if (!hi) return fail(std::move(hi.error()));
      // Both ends are read before either is judged.
      if (*lo == 0 || *hi == 0) return invalid_document(zero_port(name));
      if (*hi < *lo) return invalid_document(fmt::format("{}: invalid port range '{}'", label(name), item));
      count += *hi - *lo + 1;
    } else {
      auto p = port_token(name, item);
      if (!p) return fail(std::move(p.error()));
      if (*p == 0) return invalid_document(zero_port(name));
      count += 1;
    }
    if (count > kMaxPorts) {
      return invalid_document(
          fmt::format("{}: ports '{}' expand beyond {} entries", label(name), ports, kMaxPorts));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

bool is_all_ports(std::string_view ports) { return raw::iequals_ascii(ports, "all") || ports == "*"; }

koru_common::Result<std::uint16_t, ConfigError> default_port(std::string_view name, std::string_view ports) {
  const std::string long_missing =
      fmt::format("{}: missing port — set 'port' or a concrete 'ports' range", label(name));
  if (is_all_ports(ports)) return invalid_document(long_missing);
  std::string_view first = raw::trim(ports.substr(0, ports.find(',')));
  first = raw::trim(first.substr(0, first.find('-')));
  auto v = raw::parse_unsigned(first, 65535);
  if (!v || *v == 0) return invalid_document(long_missing);
  return static_cast<std::uint16_t>(*v);
}

koru_common::Result<std::uint16_t, ConfigError> hysteria2_port(std::string_view name, const RawEntry& entry,
                                                               const std::optional<std::string>& ports) {
  if (const RawEntry* port = raw::find(entry, "port")) {
    const auto v = raw::as_u64(*port);
    if (!v) return invalid_document(fmt::format("{}: missing port", label(name)));
    if (*v > 65535) return invalid_document(fmt::format("{}: port {} exceeds 65535", label(name), *v));
    if (*v != 0) return static_cast<std::uint16_t>(*v);
    if (!ports) return invalid_document(zero_port(name));
    return default_port(name, *ports);
  }
  if (!ports)
    return invalid_document(
        fmt::format("{}: missing port — set 'port' or a concrete 'ports' range", label(name)));
  return default_port(name, *ports);
}

// NUMBER, optional white space, an optional K/M/G/T scale and "Bps" or "bps". Matched by hand: a
// backtracking regex engine recurses once per character and overflows the stack on a long digit run.
struct BandwidthParts {
  std::string_view number;
  char scale = 0;
  bool bits = false;
};

std::optional<BandwidthParts> split_bandwidth(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return std::nullopt;
  BandwidthParts parts{t.substr(0, i)};
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < t.size() && is_space(t[i])) ++i;
  if (i < t.size() && std::string_view("KMGTkmgt").find(t[i]) != std::string_view::npos) parts.scale = t[i++];
  const std::string_view unit = t.substr(i);
  if (unit != "Bps" && unit != "bps") return std::nullopt;
  parts.bits = unit.front() == 'b';
  return parts;
}

koru_common::Result<std::uint64_t, ConfigError> bandwidth_text(std::string_view written) {
  const std::string_view t = raw::trim(written);
  if (t.empty()) return std::uint64_t{0};
  std::string_view digits = t;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    auto n = raw::parse_unsigned(digits);
    const std::uint64_t mbps = n ? *n : UINT64_MAX;
    std::uint64_t bits = 0;
    if (__builtin_mul_overflow(mbps, std::uint64_t{1'000'000}, &bits)) bits = UINT64_MAX;
    return bits / 8;
  }
  const auto parts = split_bandwidth(t);
  if (!parts)
    return invalid_document(
        fmt::format("invalid bandwidth '{}', expected integer Mbps or e.g. '30 Mbps'", written));
  auto number = raw::parse_unsigned(parts->number);
  if (!number) return invalid_document(fmt::format("invalid number: {}", number.error()));
  std::uint64_t scale = 1;
  if (parts->scale != 0) {
    switch (parts->scale) {
      case 'K':
      case 'k':
        scale = 1'000;
        break;
      case 'M':
      case 'm':
        scale = 1'000'000;
        break;
      case 'G':
      case 'g':
        scale = 1'000'000'000;
        break;
      default:
        scale = 1'000'000'000'000;
        break;
    }
  }
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(*number, scale, &product))
    return invalid_document(std::string("bandwidth overflows u64"));
  return parts->bits ? product / 8 : product;
}

koru_common::Result<std::uint16_t, ConfigError> packet_size(std::string_view name, const RawEntry& entry,
                                                            std::string_view key) {
  const RawEntry* v = raw::find_set(entry, key);
  if (!v) return std::uint16_t{0};
  const auto n = raw::as_u64(*v);
  if (!n || *n > 65535) {
    return invalid_document(
        fmt::format("{}: {} must be a byte count, got {}", label(name), key, raw::compact(*v)));
  }
  return static_cast<std::uint16_t>(*n);
}

koru_common::Result<Hysteria2Obfs, ConfigError> obfs_of(std::string_view name, const RawEntry& entry) {
  const auto kind = trimmed_text(raw::find(entry, "obfs"));
  if (!kind) return Hysteria2Obfs{};
  if (*kind == "salamander") return Hysteria2Obfs{Hysteria2ObfsKind::Salamander, 0, 0};
  if (*kind != "gecko") return invalid_document(fmt::format("{}: unknown obfs type: {}", label(name), *kind));
  auto lo = packet_size(name, entry, "obfs-min-packet-size");
  if (!lo) return fail(std::move(lo.error()));
  auto hi = packet_size(name, entry, "obfs-max-packet-size");
  if (!hi) return fail(std::move(hi.error()));
  return Hysteria2Obfs{Hysteria2ObfsKind::Gecko, *lo, *hi};
}

koru_common::Result<std::uint64_t, ConfigError> hop_seconds(std::string_view name, std::string_view token) {
  auto v = raw::parse_unsigned(raw::trim(token));
  if (!v)
    return invalid_document(
        fmt::format("{}: invalid {} '{}': {}", label(name), "hop-interval", token, v.error()));
  if (*v > kHopCeiling) {
    return invalid_document(
        fmt::format("{}: {} {}s exceeds the {}s ceiling", label(name), "hop-interval", *v, kHopCeiling));
  }
  return *v;
}

koru_common::Result<std::optional<std::string>, ConfigError> fingerprint_of(std::string_view name,
                                                                            const RawEntry* value) {
  auto text = trimmed_text(value);
  if (!text) return std::optional<std::string>();
  std::string pin = *text;
  const std::string bad = fmt::format("{}: fingerprint must be a SHA-256 hex digest", label(name));
  if (const auto eq = pin.find('='); eq != std::string::npos) {
    pin = std::string(raw::trim(std::string_view(pin).substr(eq + 1)));
    if (pin.empty()) return invalid_document(bad);
  }
  // Separators: every ':' and every Unicode white space character.
  std::size_t digits = 0;
  for (std::size_t i = 0; i < pin.size();) {
    char32_t cp = 0;
    const std::size_t len = koru_common::unicode_text::decode_utf8(pin, i, cp);
    if (len != 0 && (cp == ':' || koru_common::unicode_text::is_white_space(cp))) {
      i += len;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(pin[i]))) return invalid_document(bad);
    ++digits;
    ++i;
  }
  if (digits != 64) return invalid_document(bad);
  return std::optional<std::string>(pin);
}

koru_common::Result<void, ConfigError> check_alpn(std::string_view name, const RawEntry* value) {
  if (!value) return {};
  std::vector<std::string> items;
  if (value->is_string()) {
    items.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const auto& element : *value) {
      if (!element.is_string())
        return invalid_document(fmt::format("{}: alpn entries must be strings", label(name)));
      items.push_back(element.get<std::string>());
    }
  } else {
    return invalid_document(fmt::format("{}: alpn must be a string or string list", label(name)));
  }
  for (const auto& item : items) {
    if (item != "h3")
      return invalid_document(
          fmt::format("{}: custom alpn is unsupported; only 'h3' is allowed", label(name)));
  }
  return {};
}

bool disabled_block(const RawEntry& entry, std::string_view key) {
  const RawEntry* v = raw::find(entry, key);
  if (!v) return true;
  const RawEntry* enable = raw::find(*v, "enable");
  return v->is_object() && enable && enable->is_boolean() && !enable->get<bool>();
}

bool zero_int(const RawEntry& entry, std::string_view key) {
  const RawEntry* v = raw::find(entry, key);
  if (!v || !v->is_number_integer()) return true;
  return v->is_number_unsigned() ? v->get<std::uint64_t>() == 0 : v->get<std::int64_t>() == 0;
}

koru_common::Result<void, ConfigError> unsupported_keys(std::string_view name, const RawEntry& entry) {
  auto refuse = [&](std::string_view key) {
    return invalid_document(
        fmt::format("{}: '{}' is not supported by the {}", label(name), key, kRefusedTail));
  };
  if (raw::has(entry, "certificate")) return refuse("certificate");
  if (raw::has(entry, "private-key")) return refuse("private-key");
  if (!disabled_block(entry, "ech-opts")) return refuse("ech-opts");
  if (!disabled_block(entry, "realm-opts")) return refuse("realm-opts");
  if (!zero_int(entry, "cwnd")) return refuse("cwnd");
  if (!zero_int(entry, "udp-mtu")) return refuse("udp-mtu");
  if (trimmed_text(raw::find(entry, "bbr-profile"))) return refuse("bbr-profile");
  return {};
}

koru_common::Result<std::optional<std::uint64_t>, ConfigError> window(std::string_view name,
                                                                      const RawEntry& entry,
                                                                      std::string_view key) {
  const RawEntry* v = raw::find_set(entry, key);
  if (!v) return std::optional<std::uint64_t>();
  const auto n = raw::as_u64(*v);
  if (!n)
    return invalid_document(fmt::format("{}: '{}' must be an unsigned integer (bytes)", label(name), key));
  if (*n == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*n);
}

koru_common::Result<std::optional<std::uint64_t>, ConfigError> quic_connections(std::string_view name,
                                                                                const RawEntry* value) {
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  const auto d = raw::as_u64(*value);
  if (!d)
    return invalid_document(fmt::format("{}: 'quic-connections' must be an unsigned integer", label(name)));
  const std::uint64_t result = *d == 0 ? 1 : (*d > 8 ? 8 : *d);
  if (result != *d) {
    raw::warn(fmt::format("{}: 'quic-connections' {} out of range, clamped to {}", label(name), *d, result),
              name);
  }
  if (result > 4) {
    raw::warn(
        fmt::format("{}: 'quic-connections' {} exceeds 4 — each connection costs a driver task; larger pools "
                    "rarely add aggregate throughput",
                    label(name), result),
        name);
  }
  return std::optional<std::uint64_t>(result);
}

}  // namespace

koru_common::Result<std::uint64_t, ConfigError> hysteria2_bandwidth(std::string_view name,
                                                                    std::string_view key,
                                                                    const RawEntry* value) {
  if (!value) return std::uint64_t{0};
  if (const auto n = raw::as_u64(*value)) {
    std::uint64_t bits = 0;
    if (__builtin_mul_overflow(*n, std::uint64_t{1'000'000}, &bits)) bits = UINT64_MAX;
    return bits / 8;
  }
  if (value->is_string()) {
    auto v = bandwidth_text(value->get_ref<const std::string&>());
    if (!v) return fail(std::move(v.error()).with_context(fmt::format("{}: {}: ", label(name), key)));
    return *v;
  }
  return invalid_document(
      fmt::format("{}: {} must be a string like '30 Mbps' or an integer Mbps value", label(name), key));
}

koru_common::Result<std::optional<HopInterval>, ConfigError> hysteria2_hop_interval(std::string_view name,
                                                                                    const RawEntry* value) {
  if (!value) return std::optional<HopInterval>();
  std::string text;
  if (const auto n = raw::as_u64(*value)) {
    text = fmt::format("{}", *n);
  } else if (value->is_string()) {
    text = std::string(raw::trim(value->get_ref<const std::string&>()));
  } else {
    return invalid_document(fmt::format("{}: hop-interval must be a number or range", label(name)));
  }
  if (text.empty()) return invalid_document(fmt::format("{}: hop-interval must not be empty", label(name)));
  if (text.find(',') != std::string::npos)
    return invalid_document(fmt::format("{}: hop-interval only supports one range", label(name)));
  auto adjust = [](std::uint64_t v) -> std::uint64_t { return v == 0 ? 30 : (v <= 5 ? 5 : v); };
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    auto v = hop_seconds(name, text);
    if (!v) return fail(std::move(v.error()));
    const std::uint64_t a = adjust(*v);
    return std::optional<HopInterval>(HopInterval{a, a});
  }
  auto lo = hop_seconds(name, std::string_view(text).substr(0, dash));
  if (!lo) return fail(std::move(lo.error()));
  auto hi = hop_seconds(name, std::string_view(text).substr(dash + 1));
  if (!hi) return fail(std::move(hi.error()));
  const std::uint64_t a = adjust(*lo);
  return std::optional<HopInterval>(HopInterval{a, std::max(*hi, a)});
}

koru_common::Result<Hysteria2Options, ConfigError> parse_hysteria2(std::string_view name,
                                                                   const RawEntry& entry,
                                                                   const koru_common::TcpDialer& dialer) {
  Hysteria2Options out;
  const auto server = raw::str_at(entry, "server");
  if (!server) return invalid_document(fmt::format("{}: missing server", label(name)));
  out.server = *server;
  out.ports = trimmed_text(raw::find(entry, "ports"));
  if (out.ports && !is_all_ports(*out.ports)) {
    if (auto ok = check_ports(name, *out.ports); !ok) return fail(std::move(ok.error()));
  }
  auto port = hysteria2_port(name, entry, out.ports);
  if (!port) return fail(std::move(port.error()));
  out.port = *port;
  const auto password = raw::str_at(entry, "password");
  if (!password) return invalid_document(fmt::format("{}: missing password", label(name)));
  out.password = *password;
  if (const auto sni = raw::str_at(entry, "sni")) out.sni = std::string(*sni);
  out.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
  out.udp = raw::bool_at(entry, "udp", true);
  auto up = hysteria2_bandwidth(name, "up", raw::find(entry, "up"));
  if (!up) return fail(std::move(up.error()));
  out.up = *up;
  auto down = hysteria2_bandwidth(name, "down", raw::find(entry, "down"));
  if (!down) return fail(std::move(down.error()));
  out.down = *down;
  auto obfs = obfs_of(name, entry);
  if (!obfs) return fail(std::move(obfs.error()));
  out.obfs = *obfs;
  out.obfs_password = trimmed_text(raw::find(entry, "obfs-password"));
  if (out.obfs.kind != Hysteria2ObfsKind::None && !out.obfs_password) {
    return invalid_document(fmt::format("{}: missing obfs-password", label(name)));
  }
  auto hop = hysteria2_hop_interval(name, raw::find(entry, "hop-interval"));
  if (!hop) return fail(std::move(hop.error()));
  out.hop_interval = *hop;
  if (dialer.is_chained() && (out.hop_interval || out.ports)) {
    raw::warn(fmt::format(
                  "{}: `ports`/`hop-interval` are ignored with `dialer-proxy` — a front association is bound "
                  "to a single peer port and cannot hop",
                  label(name)),
              name);
    out.ports.reset();
    out.hop_interval.reset();
  }
  auto fingerprint = fingerprint_of(name, raw::find(entry, "fingerprint"));
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  out.fingerprint = std::move(*fingerprint);
  out.fast_open = raw::bool_at(entry, "fast-open", true);
  if (auto ok = check_alpn(name, raw::find(entry, "alpn")); !ok) return fail(std::move(ok.error()));
  if (auto ok = unsupported_keys(name, entry); !ok) return fail(std::move(ok.error()));
  for (const auto& [key, field] :
       {std::pair<std::string_view, std::optional<std::uint64_t>*>{"initial-stream-receive-window",
                                                                   &out.initial_stream_receive_window},
        {"max-stream-receive-window", &out.max_stream_receive_window},
        {"initial-connection-receive-window", &out.initial_connection_receive_window},
        {"max-connection-receive-window", &out.max_connection_receive_window}}) {
    auto w = window(name, entry, key);
    if (!w) return fail(std::move(w.error()));
    *field = *w;
  }
  auto pool = quic_connections(name, raw::find(entry, "quic-connections"));
  if (!pool) return fail(std::move(pool.error()));
  out.quic_connections = *pool;
  return out;
}

}  // namespace koru_config::proxy_parser
