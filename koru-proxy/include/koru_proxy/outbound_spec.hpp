#pragma once
// What one "proxies" entry builds: a protocol's option record (each in its
// protocol's header, koru_proxy/<protocol>.hpp) or one of the built-in node
// kinds (dns, rematch), and the outbound kind each builds.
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
#include <koru_proxy/anytls.hpp>
#include <koru_proxy/direct.hpp>
#include <koru_proxy/http.hpp>
#include <koru_proxy/hysteria2.hpp>
#include <koru_proxy/shadowsocks.hpp>
#include <koru_proxy/snell.hpp>
#include <koru_proxy/socks5.hpp>
#include <koru_proxy/trojan.hpp>
#include <koru_proxy/vless.hpp>
#include <koru_proxy/vmess.hpp>

namespace koru_proxy {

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
