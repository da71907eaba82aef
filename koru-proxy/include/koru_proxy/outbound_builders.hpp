#pragma once
// One builder per outbound kind turns a checked option record into a running
// outbound. Each protocol registers its own builders
// (src/<protocol>/builder.cpp), listed once in src/outbound_builders.cpp; the
// process-wide registry starts with them. The configuration reader looks the
// builder up for each entry, and refuses an entry whose kind has no builder
// with "proxy type '<type>' is not compiled into this build".
//
// The registry is written while the program starts (or by a test) and read by
// the configuration loader; lookups take a shared lock.

#include <array>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/enums.hpp>
#include <koru_common/result.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/outbound_spec.hpp>

namespace koru_proxy {

// A builder failure. The stage tells the reader which prefix the entry's
// error gets (for example "vless: TLS layer error: " for TlsLayer).
struct OutboundBuildError {
  enum class Stage : std::uint8_t { Outbound, TlsLayer, WsLayer, V6Mode };
  Stage stage = Stage::Outbound;
  std::string text;
};

struct OutboundBuildContext {
  std::string name;                  // the entry's name
  koru_common::TcpDialerPtr dialer;  // the entry dialer; for AnyTLS set only when chained
};

using OutboundBuilder = std::function<koru_common::Result<koru_common::AdapterPtr, OutboundBuildError>(
    const OutboundSpec& spec, const OutboundBuildContext& context)>;

class OutboundBuilderRegistry {
 public:
  // Replaces the builder of `kind` (an empty function removes it).
  void set(koru_common::AdapterType kind, OutboundBuilder builder);
  void remove(koru_common::AdapterType kind) { set(kind, {}); }
  // The builder of `kind`, or an empty function.
  OutboundBuilder find(koru_common::AdapterType kind) const;

  // The process-wide registry the configuration reader uses.
  static OutboundBuilderRegistry& global();

 private:
  mutable std::shared_mutex mu_;
  std::array<OutboundBuilder, koru_common::kAdapterTypeCount> builders_{};
};

// Sets the builders of every protocol and built-in node kind of this build
// (direct and COMPATIBLE, REJECT, REJECT-DROP, PASS, PASS-RULE, rematch, http,
// socks5, ss, trojan, snell, vmess, vless): what the process-wide registry
// starts with, for a test that took some away to put back.
void register_builtin_outbounds(OutboundBuilderRegistry& registry);

}  // namespace koru_proxy
