// VLESS and VMess entries with their shared pieces: user ids, the TLS keys,
// REALITY, ECH, the stream-transport blocks and XHTTP.

#include "proxies/proxy_parser.hpp"

#include <tuple>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/cpu_features.hpp>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

namespace {

constexpr std::size_t kMaxHeaders = 64;
// Ceiling in bytes for ws early data. A larger request is lowered to it, not refused.
constexpr std::uint32_t kMaxEarlyData = 2048;
// Inclusive: an upper padding bound of 65536 passes and 65537 is refused.
constexpr std::uint64_t kMaxPadding = 65536;

// Takes either case, so b and B both give 11; nullopt keeps an invalid character apart from the
// digit 0.
std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Checks the structure of UTF-8: each lead byte must be followed by the right number of
// continuation bytes. The code point a sequence encodes is not looked at.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
    // so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte such as 0x80 matches none and gives
    // 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A zero length would never advance i, and a sequence cut off by the end would make the loop
    // below read past the view.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A missing block arrives here as an empty object from block_or_empty and so gets / as its path.
std::string path_of(const RawEntry& block) { return std::string(raw::str_at(block, "path").value_or("/")); }

// The server name of TLS, gRPC and XHTTP: `servername` when non-empty, else `server`.
std::string server_name_of(const RawEntry& entry, std::string_view server) {
  return std::string(raw::nonempty_str_at(entry, "servername").value_or(server));
}

// The name is returned as written and compared exactly later: ws selects the WebSocket layer,
// while WS ends in the unsupported-network error.
std::string network_of(const RawEntry& entry) {
  return std::string(raw::str_at(entry, "network").value_or("tcp"));
}

// Lets callers read options without testing for an absent or mistyped block. The result refers
// either into entry, and is valid only as long as entry is, or to a static empty object.
const RawEntry& block_or_empty(const RawEntry& entry, std::string_view key) {
  static const RawEntry kEmpty = RawEntry::object();
  const RawEntry* v = raw::find(entry, key);
  return (v && v->is_object()) ? *v : kEmpty;
}

// Puts the limit in front of header_map. Missing or non-object headers give an empty list, not an
// error. The count includes values that header_map would drop, so 64 strings and one number are
// refused.
koru_common::Result<HeaderList, ConfigError> capped_headers(const RawEntry& block, std::string_view what) {
  const RawEntry* headers = raw::find(block, "headers");
  if (!headers || !headers->is_object()) return HeaderList{};
  if (headers->size() > kMaxHeaders) {
    return invalid_document(
        fmt::format("vless: {}.headers has {} entries (max {})", what, headers->size(), kMaxHeaders));
  }
  return header_map(*headers);
}

// Shared by parse_vless and parse_vmess. The host header starts as the server address, not
// servername, and a Host string under headers replaces it.
WsConfig ws_config(const RawEntry& entry, std::string_view server) {
  const RawEntry& ws = block_or_empty(entry, "ws-opts");
  WsConfig out;
  out.path = path_of(ws);
  out.host_header = std::string(server);
  if (const RawEntry* headers = raw::find(ws, "headers")) {
    if (const auto host = raw::str_at(*headers, "Host")) out.host_header = *host;
  }
  out.max_early_data = ws_max_early_data(ws);
  if (const auto name = raw::str_at(ws, "early-data-header-name"))
    out.early_data_header_name = std::string(*name);
  return out;
}

// The ECH configuration of a VLESS entry with TLS on.
koru_common::Result<std::optional<std::vector<std::uint8_t>>, ConfigError> ech_config(const RawEntry& entry) {
  const RawEntry* ech = raw::find(entry, "ech-opts");
  if (!ech || !ech->is_object()) return std::optional<std::vector<std::uint8_t>>();
  const RawEntry* enable = raw::find(*ech, "enable");
  // Without enable: true the config is not decoded, so bad base64 in a disabled block is no error.
  if (!enable || !enable->is_boolean() || !enable->get<bool>())
    return std::optional<std::vector<std::uint8_t>>();
  const auto config = raw::str_at(*ech, "config");
  if (!config) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = koru_common::base64::decode_standard(*config);
  if (!bytes) return invalid_document(fmt::format("vless: ech-opts.config base64 decode: {}", bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Two digits make one byte, high digit first: 1f2a gives 0x1f and 0x2a, and an odd length is
// refused. The errors carry no text because parse_reality_opts replaces them with its own message.
koru_common::Result<std::vector<std::uint8_t>, ConfigError> decode_hex_pairs(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (text.size() % 2 != 0) return invalid_document(std::string());
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = hex_digit(text[i]);
    const auto lo = hex_digit(text[i + 1]);
    if (!hi || !lo) return invalid_document(std::string());
    out.push_back(static_cast<std::uint8_t>(*hi << 4 | *lo));
  }
  return out;
}

// Reads the bounds from a string such as 100-1000 or an array such as [100, 1000]; a null pointer
// keeps the defaults 100 and 1000. The checks at the end apply to whichever form was used.
koru_common::Result<std::pair<std::uint32_t, std::uint32_t>, ConfigError> padding_range(
    const RawEntry* value) {
  std::uint64_t min = 100, max = 1000;
  if (value) {
    if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      std::vector<std::string_view> parts;
      std::string_view rest = text;
      // Splits at every dash, so the count exposes malformed input: 100 gives one part, and -5-10
      // gives three, the first of them empty. Blanks around a number are trimmed later, so "100 -
      // 1000" is accepted.
      for (;;) {
        const auto dash = rest.find('-');
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
      }
      if (parts.size() != 2)
        return invalid_document(
            fmt::format("vless: invalid x-padding-bytes range '{}', expected 'min-max'", text));
      auto lo = raw::parse_unsigned(raw::trim(parts[0]), UINT32_MAX);
      if (!lo)
        return invalid_document(
            fmt::format("vless: invalid min in x-padding-bytes '{}': {}", text, lo.error()));
      auto hi = raw::parse_unsigned(raw::trim(parts[1]), UINT32_MAX);
      if (!hi)
        return invalid_document(
            fmt::format("vless: invalid max in x-padding-bytes '{}': {}", text, hi.error()));
      min = *lo;
      max = *hi;
    } else if (value->is_array()) {
      if (value->size() != 2)
        return invalid_document(std::string("vless: x-padding-bytes array must have 2 elements"));
      const auto lo = raw::as_u64((*value)[0]);
      if (!lo) return invalid_document(std::string("vless: invalid min in x-padding-bytes"));
      const auto hi = raw::as_u64((*value)[1]);
      if (!hi) return invalid_document(std::string("vless: invalid max in x-padding-bytes"));
      min = *lo;
      max = *hi;
    } else {
      return invalid_document(
          std::string("vless: x-padding-bytes must be a 'min-max' string or 2-element integer array"));
    }
  }
  // Together these two checks bound both values by 65536, which makes the narrowing casts
  // lossless. Equal bounds are allowed, so 200-200 passes.
  if (min > max)
    return invalid_document(fmt::format("vless: x-padding-bytes min ({}) exceeds max ({})", min, max));
  if (max > kMaxPadding)
    return invalid_document(fmt::format("vless: x-padding-bytes max ({}) exceeds {}", max, kMaxPadding));
  return std::pair{static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(max)};
}

}  // namespace

// Leaves out elements that are not strings, so ["h2", 3] yields h2, and gives an empty list for a
// value that is not an array. Callers decide what an empty list means: a default for alpn, an
// error for h2 hosts.
std::vector<std::string> string_list(const RawEntry& sequence) {
  std::vector<std::string> out;
  if (!sequence.is_array()) return out;
  for (const auto& element : sequence) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A non-empty configured list wins. Otherwise the transport decides, and networks not named here,
// such as tcp and httpupgrade, get no protocols. An alpn written as [] therefore behaves like an
// absent one.
std::vector<std::string> default_alpn(std::string_view network, std::vector<std::string> list) {
  if (!list.empty()) return list;
  if (network == "ws") return {"http/1.1"};
  if (network == "h2" || network == "grpc" || network == "xhttp") return {"h2"};
  return {};
}

// Keeps string values alone: a header written as a bare number, X-A: 1, is left out without a
// warning and needs quotes to be kept.
HeaderList header_map(const RawEntry& mapping) {
  HeaderList out;
  if (!mapping.is_object()) return out;
  for (const auto& [name, value] : mapping.items()) {
    if (value.is_string()) out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

// Gives 0 when as_u64 finds no unsigned number. Otherwise 1024 stays and 4096 becomes 2048 with a
// warning. The cap also guarantees that the cast to 32 bits loses nothing.
std::uint32_t ws_max_early_data(const RawEntry& ws_opts) {
  const auto v = raw::as_u64(raw::find(ws_opts, "max-early-data"));
  if (!v) return 0;
  if (*v > kMaxEarlyData) {
    raw::warn_plain(
        fmt::format("ws-opts.max-early-data {} exceeds the {}-byte ceiling; clamped", *v, kMaxEarlyData));
    return kMaxEarlyData;
  }
  return static_cast<std::uint32_t>(*v);
}

// REALITY wins when both are set. The options come in by value and are handed back, so parse_vless
// can move them through on the way to the chain. Both fields must be filled before the call.
TlsOptions drop_ech_under_reality(std::string_view name, TlsOptions options) {
  if (options.reality && options.ech_config) {
    options.ech_config.reset();
    raw::warn("ech-opts is ignored because reality-opts is set", name);
  }
  return options;
}

// Dashes are skipped wherever they stand, so the usual 36-character form and the bare 32 digits
// give the same bytes. parse_vless and parse_vmess add their own prefix to the errors.
koru_common::Result<std::array<std::uint8_t, 16>, ConfigError> parse_uuid(std::string_view text) {
  std::string hex;
  for (const char c : text) {
    if (c != '-') hex.push_back(c);
  }
  // The id is a credential: messages give its length, never its text.
  const std::string shown = raw::withheld(text.size());
  if (hex.size() != 32) {
    return invalid_document(fmt::format(
        "invalid uuid {}: expected 32 hex chars (with or without dashes), got {}", shown, hex.size()));
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string_view pair(hex.data() + 2 * i, 2);
    // Separates two messages. A two-byte character filling the pair is valid UTF-8 and fails as a
    // hex digit below; a three-byte one cannot fit, so its pair is reported as non-UTF8.
    if (!valid_utf8(pair)) return invalid_document(fmt::format("invalid uuid {}: non-UTF8 chars", shown));
    const auto hi = hex_digit(pair[0]);
    const auto lo = hex_digit(pair[1]);
    // The index counts output bytes, not characters: 5 means digits 10 and 11, counted from 0 with
    // the dashes removed.
    if (!hi || !lo)
      return invalid_document(fmt::format("invalid uuid {}: invalid hex char at byte {}", shown, i));
    out[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  return out;
}

// Parses a dot-separated value: a fixed first part, the mode, 0rtt or 1rtt, then keys and
// paddings. A null pointer means no encryption, which parse_vless tests when it checks flow. The
// result points to const, so holders can share it without changing it.
koru_common::Result<std::shared_ptr<const VlessEncryption>, ConfigError> parse_vless_encryption(
    std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<const VlessEncryption>();
  // The value carries key material: the message gives its length only.
  auto invalid = [&] {
    return invalid_document(
        fmt::format("vless: invalid vless encryption value: {}", raw::withheld(text.size())));
  };
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Four parts are the minimum, so parts[1] and parts[2] can be read below without further checks.
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return invalid();
  auto config = std::make_shared<VlessEncryption>();
  if (parts[1] != "native" && parts[1] != "xorpub" && parts[1] != "random") return invalid();
  config->mode = parts[1];
  if (parts[2] == "0rtt") {
    config->zero_rtt = true;
  } else if (parts[2] != "1rtt") {
    return invalid();
  }
  for (std::size_t i = 3; i < parts.size(); ++i) {
    // Length alone tells the two kinds apart: fewer than 20 characters is a padding, and anything
    // else must decode to a key. Valid keys lie well above that line; 32 bytes take 43 characters
    // in unpadded base64.
    if (parts[i].size() < 20) {
      config->paddings.emplace_back(parts[i]);
      continue;
    }
    auto key = koru_common::base64::decode_url_nopad(parts[i]);
    if (!key || (key->size() != 1184 && key->size() != 32)) return invalid();
    config->keys.push_back(std::move(*key));
  }
  return std::shared_ptr<const VlessEncryption>(std::move(config));
}

// An absent reality-opts gives an empty optional, while one that is present but lacks a public-key
// is an error; a value that is not an object lands in the same error.
koru_common::Result<std::optional<RealityOptions>, ConfigError> parse_reality_opts(std::string_view name,
                                                                                   const RawEntry& entry) {
  const RawEntry* opts = raw::find(entry, "reality-opts");
  if (!opts) return std::optional<RealityOptions>();
  const auto key = opts->is_object() ? raw::str_at(*opts, "public-key") : std::nullopt;
  if (!key) return invalid_document(std::string("vless: reality-opts.public-key is required"));
  RealityOptions out;
  // Padded base64 is refused before decoding: a 32-byte key is written with 43 characters and no
  // trailing equals sign.
  if (key->find('=') != std::string_view::npos)
    return invalid_document(std::string("vless: invalid REALITY public key"));
  auto decoded = koru_common::base64::decode_url_nopad(*key);
  if (!decoded || decoded->size() != 32)
    return invalid_document(std::string("vless: invalid REALITY public key"));
  std::copy(decoded->begin(), decoded->end(), out.public_key.begin());

  std::string hex;
  // The id may be absent; hex then stays empty, decodes to no bytes, and short_id keeps its
  // initial content.
  if (const RawEntry* sid = raw::find_set(*opts, "short-id")) {
    if (sid->is_string()) {
      hex = sid->get<std::string>();
    } else if (sid->is_number_integer()) {
      // The number has already lost its notation: 0x1f arrives as 31, and those digits then decode
      // to the byte 0x31, not 0x1f. A negative number is refused later in decode_hex_pairs,
      // because the minus sign is no hex digit.
      hex = sid->dump();
      raw::warn(fmt::format(
                    "reality-opts.short-id was given as an unquoted YAML number and coerced to its decimal "
                    "digits \"{}\" before hex-decoding; if you wrote a different notation (e.g. `0x1f`) "
                    "expecting it to be read as literal hex digits, quote the value instead (e.g. short-id: "
                    "\"1f\")",
                    hex),
                name);
    } else {
      return invalid_document(std::string("vless: reality-opts.short-id must be a hex string"));
    }
  }
  // 16 digits are 8 bytes. The limit must stand before the copy, which does not check the size of
  // short_id. A shorter id fills the front and leaves the rest as it was.
  if (hex.size() > 16) return invalid_document(std::string("vless: invalid REALITY short ID"));
  auto sid_bytes = decode_hex_pairs(hex);
  if (!sid_bytes) return invalid_document(std::string("vless: invalid REALITY short ID"));
  std::copy(sid_bytes->begin(), sid_bytes->end(), out.short_id.begin());
  out.time = koru_common::time::steady_time_source();  // the system's date and time
  out.support_x25519mlkem768 = raw::bool_at(*opts, "support-x25519mlkem768");
  return std::optional<RealityOptions>(std::move(out));
}

// An accepted entry ends with the mode stream-one; the mode option is read just to be checked. The
// default host is server_name, not server, and tls only selects the scheme.
koru_common::Result<XhttpOptions, ConfigError> parse_xhttp_opts(const RawEntry& entry,
                                                                std::string_view server,
                                                                std::string_view server_name, bool tls) {
  (void)server;
  const RawEntry& opts = block_or_empty(entry, "xhttp-opts");
  XhttpOptions out;
  out.path = path_of(opts);
  // One string becomes a one-element list. In an array a non-string is an error, unlike in
  // string_list, and an empty array is refused, so hosts always holds at least one entry.
  if (const RawEntry* host = raw::find(opts, "host")) {
    if (host->is_string()) {
      out.hosts.push_back(host->get<std::string>());
    } else if (host->is_array()) {
      for (const auto& element : *host) {
        if (!element.is_string())
          return invalid_document(std::string("vless: xhttp-opts.host entries must be strings"));
        out.hosts.push_back(element.get<std::string>());
      }
      if (out.hosts.empty()) return invalid_document(std::string("vless: xhttp-opts.host must not be empty"));
    } else {
      return invalid_document(std::string("vless: xhttp-opts.host must be a string or string array"));
    }
  } else {
    out.hosts.emplace_back(server_name);
  }
  if (const auto mode = raw::str_at(opts, "mode")) {
    const std::string lower = raw::ascii_lower(*mode);
    if (lower == "auto" || lower.empty()) {
      // Here auto resolves to stream-one only with reality-opts present and neither spelling of
      // the download settings; the other three combinations lead to stream-up or packet-up and are
      // refused. Without a mode string this whole block is skipped.
      const bool reality = raw::has(entry, "reality-opts");
      const bool download = raw::find_set(opts, "download-settings") != nullptr ||
                            raw::find_set(opts, "downloadSettings") != nullptr;
      const std::string_view resolved =
          download ? (reality ? "stream-up" : "packet-up") : (reality ? "stream-one" : "packet-up");
      if (resolved != "stream-one") {
        const std::string shown =
            mode->empty() ? std::string("'' (treated as 'auto')") : fmt::format("'{}'", *mode);
        return invalid_document(fmt::format(
            "vless: xhttp mode {} resolves to '{}' here; only 'stream-one' is implemented", shown, resolved));
      }
    } else if (lower != "stream-one") {
      return invalid_document(
          fmt::format("vless: unsupported xhttp mode '{}'; only 'stream-one' is implemented", *mode));
    }
  }
  auto headers = capped_headers(opts, "xhttp-opts");
  if (!headers) return fail(std::move(headers.error()));
  out.headers = std::move(*headers);
  out.no_grpc_header = raw::bool_at(opts, "no-grpc-header");
  auto padding = padding_range(raw::find(opts, "x-padding-bytes"));
  if (!padding) return fail(std::move(padding.error()));
  out.padding_min = padding->first;
  out.padding_max = padding->second;
  out.scheme = tls ? "https" : "http";
  out.mode = "stream-one";
  return out;
}

// Works in dependency order and stops at the first error: REALITY before the fingerprint,
// encryption before the flow checks that need it, then the TLS and transport layers, and mux last
// because its check reads out.vision.
koru_common::Result<VlessOptions, ConfigError> parse_vless(std::string_view name, const RawEntry& entry,
                                                           const OptionalText& global_fingerprint) {
  VlessOptions out;
  auto endpoint = read_endpoint(entry, "vless: missing server", "vless");
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto uuid_text = raw::str_at(entry, "uuid");
  if (!uuid_text) return invalid_document(std::string("vless: missing uuid"));
  auto uuid = parse_uuid(*uuid_text);
  if (!uuid) return fail(std::move(uuid.error()).with_context("vless: "));
  out.uuid = *uuid;
  if (out.server.size() > 255) {
    // Quotes at most 20 bytes without splitting a character: if a three-byte character covers
    // bytes 19 to 21, cut steps back from 20 to 19. Index 20 exists because the name is longer
    // than 255 bytes.
    std::size_t cut = 20;
    while (cut > 0 && (static_cast<unsigned char>(out.server[cut]) & 0xC0) == 0x80) --cut;
    return invalid_document(
        fmt::format("vless: server '{}…' domain is {} bytes; max 255 (would be silently truncated — wrong "
                    "destination, no "
                    "diagnostic)",
                    out.server.substr(0, cut), out.server.size()));
  }
  out.udp = raw::bool_at(entry, "udp");
  const bool tls = raw::bool_at(entry, "tls");
  const bool skip = raw::bool_at(entry, "skip-cert-verify");
  const std::string server_name = server_name_of(entry, out.server);
  const std::string network = network_of(entry);
  const RawEntry* alpn_value = raw::find(entry, "alpn");

  auto reality = parse_reality_opts(name, entry);
  if (!reality) return fail(std::move(reality.error()));
  // Called even when TLS is off, so a bad fingerprint is reported either way. It is also told
  // whether REALITY is set, so parse_reality_opts has to run first.
  auto fingerprint = read_client_fingerprint(entry, "vless", global_fingerprint, reality->has_value());
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  // Past this check a set reality implies tls, so its options do reach the TLS layer built below.
  if (*reality) {
    if (!tls) return invalid_document(std::string("vless: reality-opts requires `tls: true`"));
    if (!*fingerprint || **fingerprint == "none") {
      return invalid_document(std::string(
          "vless: REALITY is based on a ClientHello fingerprint, please set a client-fingerprint"));
    }
  }
  auto encryption = parse_vless_encryption(raw::str_at(entry, "encryption").value_or("none"));
  if (!encryption) return fail(std::move(encryption.error()));
  out.encryption = std::move(*encryption);

  if (const auto flow = raw::nonempty_str_at(entry, "flow")) {
    if (*flow == "xtls-rprx-direct" || *flow == "xtls-rprx-splice") {
      return invalid_document(fmt::format(
          "vless: flow '{}' is deprecated and insecure; use `flow: xtls-rprx-vision` instead.", *flow));
    }
    if (*flow != "xtls-rprx-vision") {
      return invalid_document(
          fmt::format("vless: unknown flow '{}'; valid values: '' or 'xtls-rprx-vision'.", *flow));
    }
    // There are two rule sets. Without VLESS encryption, Vision needs both tcp and TLS. With it,
    // h2 and grpc pass even without tls, and the other networks pass when tls is true; for example
    // ws is accepted with tls: true and refused without.
    if (!out.encryption) {
      if (network != "tcp") {
        return invalid_document(
            fmt::format("vless: flow xtls-rprx-vision only works over `network: tcp` (got '{}'); Vision "
                        "hands the connection to "
                        "the raw TLS socket, which a {} transport does not expose, and Xray servers reject "
                        "it too. Remove `flow` "
                        "or `network`.",
                        network, network));
      }
      if (!tls) {
        return invalid_document(
            std::string("vless: flow xtls-rprx-vision requires `tls: true` (or REALITY); without outer TLS, "
                        "Vision splice is a "
                        "no-op and the user has no protection."));
      }
    } else if (!tls && network != "h2" && network != "grpc") {
      return invalid_document(std::string(
          "vless: flow xtls-rprx-vision requires an encrypting transport; set `tls: true` or use a "
          "TLS-enforcing "
          "network (grpc, h2). Without outer TLS, Vision splice is a no-op and the user has no protection."));
    }
    if (out.udp) {
      raw::warn(
          "flow: xtls-rprx-vision applies to TCP only; UDP relays on this proxy ride a per-association "
          "Mux.Cool "
          "substream carrying the flow addon (strict servers reject a bare Cmd::Udp on vision accounts).",
          name);
    }
    out.vision = true;
  }

  // The TLS layer is pushed before the transport layer, so it comes first in the chain.
  if (tls) {
    TlsOptions options;
    options.server_name = server_name;
    options.alpn = default_alpn(network, alpn_value ? string_list(*alpn_value) : std::vector<std::string>{});
    options.skip_cert_verify = skip;
    options.client_fingerprint = *fingerprint;
    // Moves the value out, so *reality must not be read after this line.
    options.reality = std::move(*reality);
    auto ech = ech_config(entry);
    if (!ech) return fail(std::move(ech.error()));
    options.ech_config = std::move(*ech);
    out.chain.push(drop_ech_under_reality(name, std::move(options)));
  } else if (network != "h2" && network != "grpc") {
    raw::warn(
        "vless: tls is false and no TLS-enforcing transport is set; traffic will be plaintext (correct "
        "destination, "
        "absent crypto). Set `tls: true` to encrypt.",
        name);
  }

  if (network == "ws") {
    out.chain.push(ws_config(entry, out.server));
  } else if (network == "h2") {
    const RawEntry& h2 = block_or_empty(entry, "h2-opts");
    H2Layer layer;
    layer.path = path_of(h2);
    const RawEntry* host = raw::find(h2, "host");
    if (host && host->is_array()) {
      layer.hosts = string_list(*host);
      // string_list drops non-strings, so a list of numbers is as empty as [] and ends here.
      if (layer.hosts.empty()) {
        return invalid_document(fmt::format(
            "vless: h2-opts.host must not be empty for proxy '{}' (H2 requires at least one authority value)",
            name));
      }
    } else {
      layer.hosts.push_back(out.server);
    }
    out.chain.push(std::move(layer));
  } else if (network == "grpc") {
    const RawEntry& grpc = block_or_empty(entry, "grpc-opts");
    GrpcLayer layer;
    layer.service_name = std::string(raw::str_at(grpc, "grpc-service-name").value_or("GunService"));
    // Uses the TLS server name, whereas ws and httpupgrade default to the server address.
    layer.authority = server_name;
    out.chain.push(std::move(layer));
  } else if (network == "httpupgrade") {
    const RawEntry& block = block_or_empty(entry, "http-upgrade-opts");
    HttpUpgradeLayer layer;
    layer.path = path_of(block);
    layer.host = std::string(raw::str_at(block, "host").value_or(out.server));
    auto headers = capped_headers(block, "http-upgrade-opts");
    if (!headers) return fail(std::move(headers.error()));
    layer.headers = std::move(*headers);
    out.chain.push(std::move(layer));
  } else if (network == "xhttp") {
    auto xhttp = parse_xhttp_opts(entry, out.server, server_name, tls);
    if (!xhttp) return fail(std::move(xhttp.error()));
    out.chain.push(XhttpLayer{std::move(*xhttp)});
  } else if (network != "tcp") {
    // Plain tcp is valid and adds no layer to the chain.
    return invalid_document(fmt::format(
        "vless: unsupported network '{}'; valid values: tcp, ws, grpc, h2, httpupgrade, xhttp", network));
  }

  auto mux = parse_mux_options(name, entry, false);
  if (!mux) return fail(std::move(mux.error()));
  // The first test guards the dereference. Vision goes together with no mux or with Muxcool; every
  // other protocol is refused.
  if (*mux && out.vision && (*mux)->protocol != MuxProtocol::Muxcool) {
    return invalid_document(
        std::string("vless: flow xtls-rprx-vision is incompatible with sing-mux (smux/yamux/h2mux); sing-box "
                    "and Xray reject "
                    "XTLS + sing-mux. Use `protocol: muxcool` for Vision + multiplexing instead."));
  }
  out.mux = *mux;
  return out;
}

// A shorter relative of parse_vless: no REALITY, ECH or flow, and just tcp or ws as the network.
// The TLS name, the alpn defaults and the ws block come from the same helpers.
koru_common::Result<VmessOptions, ConfigError> parse_vmess(std::string_view name, const RawEntry& entry,
                                                           const OptionalText& global_fingerprint) {
  VmessOptions out;
  auto endpoint = read_endpoint(entry, "vmess: missing server", "vmess");
  if (!endpoint) return fail(std::move(endpoint.error()));
  std::tie(out.server, out.port) = std::move(*endpoint);
  const auto uuid_text = raw::str_at(entry, "uuid");
  if (!uuid_text) return invalid_document(std::string("vmess: missing uuid"));
  auto uuid = parse_uuid(*uuid_text);
  if (!uuid) return fail(std::move(uuid.error()).with_context("vmess: "));
  out.uuid = *uuid;
  if (out.server.size() >= 256) {
    return invalid_document(fmt::format("vmess: server domain is {} bytes; max 255", out.server.size()));
  }
  // A nonzero alterId is no error and is not stored; the entry goes on as if it were 0.
  if (const auto alter = raw::as_u64(raw::find(entry, "alterId")); alter && *alter != 0) {
    raw::warn(fmt::format("vmess: alterId={} is deprecated and coerced to 0; AEAD header mode is always used",
                          *alter),
              name);
  }
  const std::string_view cipher = raw::str_at(entry, "cipher").value_or("auto");
  if (cipher == "chacha20-poly1305") {
    out.cipher = VmessCipher::Chacha20Poly1305;
  } else if (cipher == "aes-128-gcm") {
    out.cipher = VmessCipher::Aes128Gcm;
  } else if (cipher == "auto") {
    // The choice for auto is settled while parsing, from the CPU of this machine, so the same
    // entry can give AES-128-GCM on one machine and ChaCha20-Poly1305 on another.
    out.cipher =
        koru_common::cpu::has_aes_instructions() ? VmessCipher::Aes128Gcm : VmessCipher::Chacha20Poly1305;
  } else if (cipher == "none") {
    out.cipher = VmessCipher::None;
  } else if (cipher == "zero") {
    return invalid_document(
        std::string("vmess: cipher 'zero' is rejected — it disables body encryption with no visual cue in "
                    "the config (security "
                    "gap)"));
  } else {
    return invalid_document(fmt::format("vmess: unsupported cipher '{}'", cipher));
  }
  out.udp = raw::bool_at(entry, "udp");
  const bool tls = raw::bool_at(entry, "tls");
  const std::string network = network_of(entry);
  // Read outside the tls branch, so a bad value is an error even when TLS is off and the result
  // goes unused.
  auto fingerprint = read_client_fingerprint(entry, "vmess", global_fingerprint, false);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  if (tls) {
    TlsOptions options;
    options.server_name = server_name_of(entry, out.server);
    const RawEntry* alpn_value = raw::find(entry, "alpn");
    options.alpn = default_alpn(network, alpn_value ? string_list(*alpn_value) : std::vector<std::string>{});
    options.skip_cert_verify = raw::bool_at(entry, "skip-cert-verify");
    options.client_fingerprint = *fingerprint;
    out.chain.push(std::move(options));
  }
  if (network == "ws") {
    out.chain.push(ws_config(entry, out.server));
  } else if (network != "tcp") {
    return invalid_document(fmt::format("vmess: unsupported network '{}'; valid values: tcp, ws", network));
  }
  auto mux = parse_mux_options(name, entry, false);
  if (!mux) return fail(std::move(mux.error()));
  out.mux = *mux;
  return out;
}

}  // namespace koru_config::proxy_parser
