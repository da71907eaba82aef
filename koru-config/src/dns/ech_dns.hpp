#pragma once
// ECH configurations looked up in DNS for proxy entries that enable ECH
// without a configuration: the HTTPS record (type 65) of the entry's
// `ech-opts.query-server-name`, or of its `server`, gives the ECH
// configuration list (service parameter 5), which is written base64-encoded
// into `ech-opts.config` before the entry is built. A failed lookup is logged
// and the entry is built without ECH. Events go to koru_config::ech_dns.
//
// The lookups of one call run concurrently and share one overall deadline,
// so a load waits for the slowest entry at most that long, not for the sum.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_config/config_error.hpp>

namespace koru_config::proxy_provider {
class EchPass;
}

namespace koru_config::ech_dns {

enum class EchLookupStatus : std::uint8_t { NotWanted, Ready, NoQueryName };

// Pure verdict on one raw entry (keys matched exactly).
EchLookupStatus lookup_status(const nlohmann::json& entry);

// Strict: the first entry that wants a lookup but has no name to query is the
// error "proxy '<name>': ech-opts.enable=true with no `config:`, no
// `query-server-name:`, and no `server:` to fall back on"; otherwise each
// such entry is warned about ("...; skipping ECH").
koru_common::Result<void, ConfigError> check_query_names(std::span<const nlohmann::json> entries,
                                                         bool strict);

struct EchNameserver {
  enum Kind : std::uint8_t { Udp, Doh } kind = Udp;
  asio::ip::address address;
  std::uint16_t port = 53;
  std::string host;  // DoH: the host name of the service
  std::string path;  // DoH: the request path
};

inline constexpr std::string_view kDohHost = "cloudflare-dns.com";

struct EchSettings {
  // Asked in order for each entry; the first response ends the search.
  std::vector<EchNameserver> nameservers;
  std::chrono::milliseconds query_timeout{5000};
  // Bound of the whole call: lookups not finished by then count as failed.
  std::chrono::milliseconds overall_deadline{10000};
  std::shared_ptr<koru_common::time::TimeSource> time;  // the bound's clock; null: the steady clock
  std::string doh_host = std::string(kDohHost);
  // Trust anchors (DER) added to the built-in roots for the DoH nameservers.
  std::vector<std::vector<std::uint8_t>> doh_roots;
};

// 1.1.1.1:53 and 8.8.8.8:53 over UDP, then DoH at 1.1.1.1:443 and 1.0.0.1:443
// ("/dns-query").
EchSettings default_settings();

// Runs check_query_names (its error is the only error), then looks up every
// entry that is Ready and fills in the configurations that were found.
asio::awaitable<koru_common::Result<void, ConfigError>> fill_ech_configs(
    std::vector<nlohmann::json>& entries, bool strict, EchSettings settings = default_settings());

// The pass that proxy-provider payloads run before their entries are built,
// answering from the functions above with these settings.
std::shared_ptr<proxy_provider::EchPass> make_ech_pass(EchSettings settings = default_settings());
// Installs make_ech_pass(settings) for the provider loader.
void install_ech_pass(EchSettings settings = default_settings());
// Installs the pass with the default nameservers unless one is installed
// already (a caller's own, such as a test's). Every configuration build calls
// it first, so provider payloads are looked up like the top-level entries.
void install_default_ech_pass();

}  // namespace koru_config::ech_dns
