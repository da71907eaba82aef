#include "hysteria2/tls.hpp"

#include <charconv>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_transport/quic/quic_tls.hpp>

#include "hysteria2/varint.hpp"

namespace koru_proxy::hysteria2 {

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

QuicWindows quic_windows(const ClientConfig& config, std::optional<std::uint64_t> total_memory) {
  std::uint64_t c = 24 * kMiB;
  if (config.max_connection_receive_window) {
    c = *config.max_connection_receive_window;
  } else if (total_memory) {
    c = std::clamp<std::uint64_t>(*total_memory / 16, 4 * kMiB, 24 * kMiB);
    if (*total_memory < 384 * kMiB)
      koru_common::log::debug(kTlsTarget,
                              "hysteria2: RAM-scaled connection window ceiling: " + std::to_string(c / kMiB) + " MiB");
  }
  QuicWindows w{};
  w.max_connection = c;
  w.max_stream = std::min(c, config.max_stream_receive_window.value_or(16 * kMiB));
  w.initial_stream = std::min({w.max_stream, config.initial_stream_receive_window.value_or(8 * kMiB), kMaxVarint});
  w.initial_connection = std::min({c, config.initial_connection_receive_window.value_or(20 * kMiB), kMaxVarint});
  return w;
}

std::optional<std::uint64_t> parse_meminfo(std::string_view text) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.starts_with("MemTotal")) continue;
    line.remove_prefix(8);
    if (line.empty() || line.front() != ':') continue;
    line.remove_prefix(1);
    const auto unit = line.find("kB");
    if (unit == std::string_view::npos) return std::nullopt;
    const std::string_view number = trim(line.substr(0, unit));
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), kib);
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> total_memory() {
  static const std::optional<std::uint64_t> total = [] () -> std::optional<std::uint64_t> {
    const auto text = koru_common::fs::read_file("/proc/meminfo");
    if (!text) return std::nullopt;
    return parse_meminfo(*text);
  }();
  return total;
}

koru_common::Result<std::array<std::uint8_t, 32>, Hysteria2Error> fingerprint_pin(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() > 6 && (t.starts_with("sha256=") || t.starts_with("SHA256="))) t.remove_prefix(7);
  std::string digits;
  for (char ch : t) {
    if (ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' ' || ch == ':') continue;
    digits.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  const auto bad = [] { return Hysteria2Error::config("pin-sha256/fingerprint must be a SHA-256 hex digest"); };
  if (digits.size() != 64) return koru_common::fail(bad());
  std::array<std::uint8_t, 32> pin{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return koru_common::fail(bad());
    pin[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return pin;
}

koru_common::Result<QuicConfig, Hysteria2Error> build_quic_config(
    const ClientConfig& config, const std::vector<std::vector<std::uint8_t>>& additional_roots) {
  namespace quic = koru_transport::quic;
  quic::ClientContextOptions options;
  const bool pinned = config.fingerprint && !trim(*config.fingerprint).empty();
  if (pinned) {
    auto pin = fingerprint_pin(*config.fingerprint);
    if (!pin) return koru_common::fail(pin.error());
    options.check = quic::PeerCheck::Pin;
    options.pin = *pin;
  } else if (config.skip_cert_verify) {
    options.check = quic::PeerCheck::None;
  } else {
    options.check = quic::PeerCheck::Roots;
    options.additional_roots = additional_roots;
  }
  auto ctx = quic::make_client_context(options);
  if (!ctx) return koru_common::fail(Hysteria2Error::tls(ctx.error()));

  QuicConfig out{};
  out.tls = std::move(*ctx);
  out.alpn = {"h3"};
  ngtcp2_settings_default(&out.settings);
  ngtcp2_transport_params_default(&out.params);
  const QuicWindows w = quic_windows(config, config.max_connection_receive_window ? std::nullopt : total_memory());
  out.settings.max_window = w.max_connection;
  out.settings.max_stream_window = w.max_stream;
  out.settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  out.settings.max_tx_udp_payload_size = 1452;
  out.settings.no_pmtud = 0;
  out.params.max_idle_timeout = 30000 * NGTCP2_MILLISECONDS;
  out.params.initial_max_data = w.initial_connection;
  out.params.initial_max_stream_data_bidi_local = w.initial_stream;
  out.params.initial_max_stream_data_bidi_remote = w.initial_stream;
  out.params.initial_max_stream_data_uni = w.initial_stream;
  out.params.initial_max_streams_bidi = 1024;
  out.params.initial_max_streams_uni = 1024;
  out.params.max_datagram_frame_size = 65536;
  out.params.grease_quic_bit = 0;
  return out;
}

}  // namespace koru_proxy::hysteria2
