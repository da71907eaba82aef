#pragma once
// The download of the geodata files a configuration needs and misses, through
// the route the configuration gives its traffic: the adapter named by
// "geodata.proxy", else GLOBAL in global mode or the MATCH target (or the
// first named proxy) in rule mode, else direct. A body is checked before it
// replaces anything: a database must open with the MMDB reader, a geosite
// file must load; a body that fails is dropped and the target stays as it
// was. Nothing here runs on a timer.

#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/result.hpp>
#include "document/raw_config.hpp"
#include "geodata/geodata_settings.hpp"
#include "graph/adapter_registry.hpp"
#include "internal_http/internal_http.hpp"
#include "providers/provider_services.hpp"

namespace koru_config::geodata_download {

struct Direct {};
struct ThroughAdapter {
  koru_common::AdapterPtr adapter;
  bool direct_fallback = false;
};
struct Blocked {
  std::string target;  // "REJECT" or "REJECT-DROP"
};
using GeodataEgress = std::variant<Direct, ThroughAdapter, Blocked>;

// The route of one run's downloads; logs its own warnings.
GeodataEgress choose_egress(const RawConfig& config, const providers::GeodataSettings& settings,
                            const AdapterRegistry& adapters);

// Fetches one file, checks the body for its kind, writes it to a temporary
// sibling and renames it over the target.
asio::awaitable<koru_common::Result<void, std::string>> download_file(
    const geodata_settings::MissingGeodataFile& file, const GeodataEgress& egress,
    const internal_http::Limits& limits = {});

// Downloads every missing needed file, one after the other; logs each failure
// and never fails.
asio::awaitable<void> auto_update_task(const providers::GeodataUpdate& update,
                                       internal_http::Limits limits = {});

}  // namespace koru_config::geodata_download
