#pragma once
// What one "proxies" entry builds: a protocol record or one of the built-in
// node kinds (direct, dns, rematch), and the outbound kind each builds.
//
// `dump` gives a one-line text of a record for logs and tests; secrets
// (passwords, user ids, pre-shared keys, key material) appear in it only as
// their length, "<N bytes>".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <koru_common/enums.hpp>
#include <koru_common/host_resolver.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/resolver_slot.hpp>
#include <koru_proxy/protocol_options.hpp>

namespace koru_proxy {

struct DirectOptions {
  // Direct for "direct" entries and "DIRECT"; Compatible for the "COMPATIBLE"
  // built-in, which answers that name and kind.
  koru_common::AdapterType kind = koru_common::AdapterType::Direct;
  std::optional<std::uint64_t> connect_timeout_seconds;
  // With own nameservers the node resolves through a plain resolver over them
  // (no fallback, normal mode, no hosts), honouring `ipv6`.
  std::vector<koru_common::SocketAddr> nameservers;
  bool ipv6 = false;
  // Without own nameservers: the shared direct resolver, when the caller gave one.
  std::shared_ptr<koru_common::HostResolver> shared_resolver;
};

struct DnsNodeOptions {
  koru_common::ResolverSlotPtr slot;  // never null
};

struct RematchOptions {
  std::optional<std::string> target_rematch_name;
  std::optional<std::string> target_sub_rule;
};

// What one entry builds.
using OutboundSpec = std::variant<ShadowsocksOptions, TrojanOptions, HttpOptions, Socks5Options, VlessOptions,
                                  VmessOptions, SnellOptions, Hysteria2Options, AnyTlsOptions, DirectOptions,
                                  DnsNodeOptions, RematchOptions>;

// The outbound kind a record builds.
koru_common::AdapterType adapter_type_of(const OutboundSpec& spec) noexcept;

std::string dump(const OutboundSpec& v);

}  // namespace koru_proxy
