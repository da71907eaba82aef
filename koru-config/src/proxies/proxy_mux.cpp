// The multiplexing block of ss, trojan, vless and vmess entries (`smux`, or
// its legacy alias `mux`).

#include "proxies/proxy_parser.hpp"

#include <cmath>

#include <fmt/format.h>

#include <koru_proxy/mux/bandwidth.hpp>

#include "proxies/proxy_raw.hpp"
#include "config_fail.hpp"

namespace koru_config::proxy_parser {

using namespace koru_proxy;
using koru_common::fail;

// A TCP Brutal rate text in bytes per second; unreadable texts give 0.
std::uint64_t brutal_parse_bandwidth(std::string_view text) { return koru_proxy::mux::brutal::parse_bandwidth(text); }

namespace {

koru_common::Result<bool, ConfigError> mux_bool(std::string_view label, const RawEntry& block,
                                                std::string_view key) {
  const RawEntry* v = raw::find(block, key);
  if (!v) return false;
  if (!v->is_boolean()) {
    return invalid_document(
        fmt::format("{}: mux option '{}' must be a boolean, got {}", label, key, raw::debug_form(*v)));
  }
  return v->get<bool>();
}

koru_common::Result<std::uint64_t, ConfigError> mux_count(std::string_view label, const RawEntry& block,
                                                          std::string_view key) {
  const RawEntry* v = raw::find(block, key);
  if (!v) return std::uint64_t{4};
  const auto n = raw::as_u64(*v);
  if (!n) {
    return invalid_document(fmt::format("{}: mux option '{}' must be a non-negative integer, got {}", label,
                                        key, raw::debug_form(*v)));
  }
  return *n;
}

koru_common::Result<std::string, ConfigError> mux_rate_text(std::string_view label, const RawEntry& block,
                                                            std::string_view key) {
  const RawEntry* v = raw::find_set(block, key);
  if (!v) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
      return fmt::format("{}", static_cast<std::int64_t>(d));
    }
    return v->dump();
  }
  if (v->is_number()) return v->dump();
  return invalid_document(fmt::format("{}: mux option 'brutal-opts.{}' must be a string or number, got {}",
                                      label, key, raw::debug_form(*v)));
}

}  // namespace

koru_common::Result<std::optional<MuxOptions>, ConfigError> parse_mux_options(std::string_view label,
                                                                              const RawEntry& entry,
                                                                              bool quiet) {
  const RawEntry* smux = raw::find(entry, "smux");
  const RawEntry* mux = raw::find(entry, "mux");
  const RawEntry* block = smux ? smux : mux;
  if (!block) return std::optional<MuxOptions>();
  if (smux && mux && !quiet) {
    raw::warn("both `smux` and legacy alias `mux` are configured; using the canonical `smux` key", label);
  }
  if (!block->is_object()) {
    return invalid_document(
        fmt::format("{}: `smux`/`mux` must be a mapping, got {}", label, raw::debug_form(*block)));
  }
  auto enabled = mux_bool(label, *block, "enabled");
  if (!enabled) return fail(std::move(enabled.error()));

  std::optional<BrutalRates> brutal;
  if (const RawEntry* b = raw::find_set(*block, "brutal-opts")) {
    if (!b->is_object()) {
      return invalid_document(
          fmt::format("{}: mux option 'brutal-opts' expected a map, got {}", label, raw::debug_form(*b)));
    }
    bool brutal_on = false;
    if (const RawEntry* e = raw::find_set(*b, "enabled")) {
      if (e->is_boolean()) {
        brutal_on = e->get<bool>();
      } else if (e->is_number_float()) {
        brutal_on = e->get<double>() != 0.0;
      } else if (e->is_number()) {
        brutal_on = !(e->is_number_unsigned() ? e->get<std::uint64_t>() == 0 : e->get<std::int64_t>() == 0);
      } else {
        return invalid_document(
            fmt::format("{}: mux option 'brutal-opts.enabled' must be a boolean or number, got {}", label,
                        raw::debug_form(*e)));
      }
    }
    auto up = mux_rate_text(label, *b, "up");
    if (!up) return fail(std::move(up.error()));
    auto down = mux_rate_text(label, *b, "down");
    if (!down) return fail(std::move(down.error()));
    if (brutal_on) brutal = BrutalRates{brutal_parse_bandwidth(*up), brutal_parse_bandwidth(*down)};
  }
  if (!*enabled) return std::optional<MuxOptions>();

  MuxOptions out;
  if (const RawEntry* p = raw::find(*block, "protocol")) {
    if (!p->is_string()) {
      return invalid_document(
          fmt::format("{}: mux option 'protocol' must be a string, got {}", label, raw::debug_form(*p)));
    }
    const std::string& t = p->get_ref<const std::string&>();
    if (t == "smux") {
      out.protocol = MuxProtocol::Smux;
    } else if (t == "yamux") {
      out.protocol = MuxProtocol::Yamux;
    } else if (t == "h2mux" || t.empty()) {
      out.protocol = MuxProtocol::H2mux;
    } else if (t == "muxcool") {
      out.protocol = MuxProtocol::Muxcool;
    } else {
      return invalid_document(
          fmt::format("{}: unknown mux protocol '{}'; valid values: smux, yamux, h2mux, muxcool", label, t));
    }
  }
  for (const auto& [key, field] :
       {std::pair<std::string_view, std::uint64_t*>{"max-connections", &out.max_connections},
        {"min-streams", &out.min_streams},
        {"max-streams", &out.max_streams}}) {
    auto n = mux_count(label, *block, key);
    if (!n) return fail(std::move(n.error()));
    *field = *n;
  }
  if (!quiet && out.max_connections == 0 && out.min_streams == 0 && out.max_streams == 0) {
    raw::warn(
        "mux: max-connections, min-streams and max-streams are all 0 — a carrier that already holds a stream "
        "is "
        "never shared, so concurrent streams each dial their own connection; consider the 4/4/4 defaults",
        label);
  }
  auto statistic = mux_bool(label, *block, "statistic");
  if (!statistic) return fail(std::move(statistic.error()));
  if (*statistic && !quiet) {
    raw::warn(
        "mux option 'statistic' is not supported in koru (carrier-level traffic accounting is not modeled); "
        "use "
        "GET /connections or GET /statistics for per-flow counters",
        label);
  }
  auto padding = mux_bool(label, *block, "padding");
  if (!padding) return fail(std::move(padding.error()));
  out.padding = *padding;
  if (out.protocol == MuxProtocol::Muxcool && out.padding) {
    return invalid_document(fmt::format(
        "{}: mux option 'padding' is sing-mux only (smux/yamux/h2mux); Mux.Cool (`protocol: muxcool`) has no "
        "padding layer — remove `padding` or pick a sing-mux protocol",
        label));
  }
  if (brutal) {
    if (out.protocol == MuxProtocol::Muxcool) {
      return invalid_document(
          fmt::format("{}: mux option 'brutal-opts' is sing-mux only (smux/yamux/h2mux); Mux.Cool "
                      "(`protocol: muxcool`) has no "
                      "bandwidth exchange",
                      label));
    }
    if (!quiet) {
      raw::warn(
          "mux option 'brutal-opts': the TCP Brutal rate cap applies only on Linux — the _BrutalBwExchange "
          "negotiation still runs, but this platform skips the carrier socket's rate cap",
          label);
    }
  }
  out.brutal = brutal;
  auto only_tcp = mux_bool(label, *block, "only-tcp");
  if (!only_tcp) return fail(std::move(only_tcp.error()));
  out.only_tcp = *only_tcp;
  return std::optional<MuxOptions>(out);
}

koru_common::Result<void, ConfigError> scan_mux_entries(std::span<const RawEntry> proxies, bool strict) {
  if (!strict) return {};
  for (const RawEntry& entry : proxies) {
    const auto type = raw::str_at(entry, "type");
    if (!type || (*type != "trojan" && *type != "vless" && *type != "vmess" && *type != "ss")) continue;
    const auto name = raw::str_at(entry, "name");
    auto checked = parse_mux_options(name ? *name : std::string_view("?"), entry, true);
    if (!checked) return strict_refusal(std::move(checked.error().message));
  }
  return {};
}

}  // namespace koru_config::proxy_parser
