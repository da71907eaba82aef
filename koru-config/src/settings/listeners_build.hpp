#pragma once
// The listeners of a load: the top-level port shorthands ("mixed-port",
// "socks-port", "port", "redir-port", "tproxy-port") and the "listeners"
// entries, checked per type and registered so that no two share a name or a
// port. Keys that have no effect on an entry's type are dropped with a warning
// naming the entry and the key; the first error ends the whole build.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_config/listeners.hpp>
#include "document/raw_config.hpp"
#include "document/yaml_values.hpp"
#include <koru_config/config_error.hpp>

namespace koru_config {

// A listen text and an optional port into (host, port): an IP literal is kept
// as written; "a.b.c.d:p" or "[v6]:p" gives the canonical IP and, unless p is
// 0, p (which must agree with a given port). Errors:
//   "invalid bind address '<text>': expected an IP literal or host:port (e.g. 127.0.0.1:0)"
//   "listen '<text>' port <p> conflicts with port <port>"
koru_common::Result<std::pair<std::string, std::uint16_t>, ConfigError> parse_listen_address(
    std::string_view text, std::optional<std::uint16_t> port);

// 32 bytes from standard base64; `path` names the key in the errors.
koru_common::Result<WireGuardKey, ConfigError> decode_wireguard_key(std::string_view path,
                                                                    const std::optional<std::string>& key);

// Whether a front-layer block ("shadow-tls", "res-tls", "jls-config") of an
// AnyTLS entry is switched on.
koru_common::Result<bool, ConfigError> front_layer_enabled(std::string_view name, std::string_view key,
                                                           const std::optional<yaml_tree::Json>& value);

// The whole listener set: shorthands first, then the entries in document
// order. `bind_address` is the host of the shorthands (and the default listen
// text of most entries); `sni_default` the top-level "tproxy-sni" (true when
// absent).
koru_common::Result<std::vector<ListenerConfig>, ConfigError> build_listeners(const RawConfig& config,
                                                                              std::string_view bind_address,
                                                                              bool sni_default);

// The listeners of a built set that this build starts: the mixed listener
// serves the mixed, http and socks (socks5) kinds and their port shorthands;
// the TUN inbound is the top-level "tun" block. The first other listener the
// document names (the "redir-port" and "tproxy-port" shorthands, then the
// entries in document order) is refused as NotInThisBuild: "listener
// '<name>': type '<type>' is not compiled into this build", the type lower
// case as the entry's checks show it.
koru_common::Result<void, ConfigError> refuse_unserved_listeners(const RawConfig& config);

}  // namespace koru_config
