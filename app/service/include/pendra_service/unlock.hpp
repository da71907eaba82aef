#pragma once
// The streaming-unlock tests: through the running engine's local mixed
// listener, the exit region first, then every chosen service's page at once.
// The diagnostics room's `unlock_test` calls unlock_test with the engine's listen
// address, copied under the engine lock (none while the engine does not run):
//
//   std::optional<asio::ip::tcp::endpoint> listen;   // engine.is_running() ? engine.listen_addr : none
//   auto result = co_await unlock_test(listen, only); // {"items", "region", "tested_at"}
//
// Nothing is stored between runs.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <tarvo_runtime/http_client.hpp>

namespace pendra_service {

struct UnlockTarget {
  std::string id;     // what the page passes as `only`
  std::string name;   // display name
  std::string url;    // the page requested; empty for the region-only targets
  std::string check;  // "region_cn", "region_hk", "status", "tiktok" or "youtube"
};

// The 13 targets in the order the result lists them.
std::vector<UnlockTarget> unlock_targets();

// Where the tests go; tests point them at loopback servers and shorten the
// limit. The service fills an empty lookup base from its settings
// ("exit_ip_lookup_base").
struct UnlockSettings {
  // The exit-IP lookup, asked for "/json/?fields=status,countryCode,query".
  std::string lookup_base;
  std::vector<UnlockTarget> targets = unlock_targets();
  std::chrono::milliseconds timeout{15'000};  // each request, body included
  std::optional<std::string> extra_ca_file;   // trust anchors beside the built-in roots (tests)
  // The run's time stamp, "%Y-%m-%d %H:%M:%S" in local time.
  std::function<std::string()> local_time;
};

// The loopback proxy of the engine's listener: HTTP to its address, and to
// the loopback address when it listens on every address.
tarvo_runtime::http::ExplicitProxy listener_proxy(const asio::ip::tcp::endpoint& listen);

// The item {"checked_at", "detail", "id", "name", "region", "status"} of one
// target, requested through `proxy`. Never fails: a problem is "failed".
asio::awaitable<nlohmann::json> probe_region_unlock(UnlockTarget target, std::string region, std::string checked_at,
                                                    const tarvo_runtime::http::Client& client,
                                                    tarvo_runtime::http::ExplicitProxy proxy);

// The run: {"items" in table order, "region", "tested_at"}, or the text for
// the page: "请先连接节点再运行解锁测试" (no listen address), "未知的测试项" (an
// `only` that names no target after trimming), or the client's.
asio::awaitable<koru_common::Result<nlohmann::json, std::string>> unlock_test(
    std::optional<asio::ip::tcp::endpoint> listen, std::optional<std::string> only, UnlockSettings settings = {});

}  // namespace pendra_service
