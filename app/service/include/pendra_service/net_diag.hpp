#pragma once
// The network diagnosis: through the running engine's own listener, the exit
// address with its country, city and operator, then four well-known sites
// one after the other with the time each took. `pendra_net_diag` calls it
// with the listen address it read under the engine lock:
//
//   auto report = co_await net_diag(listen, service.net_diag_settings());
//   // {"city", "country", "ip", "isp", "probes": [{"host", "ms", "ok"}, ...]}
//
// Nothing is stored and nothing is logged.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

namespace pendra_service {

struct NetDiagProbe {
  std::string host;  // the label reported: the site's domain
  std::string url;
};

// Where the diagnosis goes. The service fills what is empty from its
// settings ("exit_ip_lookup_base", "net_diag_probe_urls"); tests point it at
// loopback servers.
struct NetDiagSettings {
  // The exit-IP lookup, asked for "/json/?fields=status,query,country,city,isp".
  std::string lookup_base;
  std::vector<NetDiagProbe> probes;
  std::chrono::milliseconds timeout{8'000};  // each request
  std::optional<std::string> extra_ca_file;  // trust anchors beside the built-in roots (tests)
};

// The probes of the settings' sites, each labelled with its host without a
// leading "www." ("https://www.google.com/generate_204" is "google.com").
std::vector<NetDiagProbe> net_diag_probes(const std::vector<std::string>& urls);

// The report, or the text for the page: "无法获取出口 IP（代理可能未正常工作）"
// (no answer from the lookup), "出口 IP 服务响应异常" (not JSON), "出口 IP 查询失败"
// (no "status" "success"), or the client's. A probe that fails is an entry
// with "ok" false, never a failure of the diagnosis.
asio::awaitable<koru_common::Result<nlohmann::json, std::string>> net_diag(asio::ip::tcp::endpoint listen,
                                                                           NetDiagSettings settings);

}  // namespace pendra_service
