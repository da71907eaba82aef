#pragma once
// The shell's background tasks on the task runtime: the remembered node's
// reconnect at start, the periodic latency test (every 30 s it decides
// whether a test run is due) and the delivery of pending deep links and
// show requests to the page (every 1.2 s). Their waits take the time from a
// TimeSource, so that tests drive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include <pendra_service/node_select.hpp>

namespace pendra_service {
class PendraService;
}

namespace pendra_app {

struct App;

inline constexpr std::chrono::seconds kUrlTestWake{30};
inline constexpr std::chrono::milliseconds kDeeplinkEvery{1200};

// Connects "last_node_id" once when it is set; a failure is logged.
asio::awaitable<void> auto_connect_at_start(std::shared_ptr<pendra_service::PendraService> svc);

using pendra_service::ScoredNode;

// Whether a test run keeps the current node: it is set, among `scored`
// (best first), and its score is no more than the best's plus the
// tolerance (the sum saturating).
bool keep_current_node(const std::vector<ScoredNode>& scored, const std::optional<std::string>& current,
                       std::uint32_t tolerance_ms);

// What the latency test works through: whether the engine runs, the
// scoring, the switch to a node. The program binds them to the service.
struct UrlTestOps {
  std::function<asio::awaitable<bool>()> engine_running;
  std::function<asio::awaitable<koru_common::Result<std::vector<ScoredNode>, std::string>>()> score_nodes;
  std::function<asio::awaitable<koru_common::Result<void, std::string>>(std::string)> select_node;
};

// The operations over the service.
UrlTestOps url_test_ops(std::shared_ptr<pendra_service::PendraService> svc);

// Never ends: wakes every 30 s; with "url_test_enabled" on and at least
// "test_interval_minutes" (0 counts as 1) since the last run, one test run.
asio::awaitable<void> url_test_loop(std::shared_ptr<pendra_service::PendraService> svc, UrlTestOps ops,
                                    std::shared_ptr<koru_common::time::TimeSource> time);

// Never ends: every 1.2 s hands a pending link to the page ("pendra-deeplink",
// the window shown and focused) once the page the window shows has called
// pendra_ui_boot_ok (until then the link stays pending), and shows the
// window for a show request. The take and the window calls run on the main
// loop.
asio::awaitable<void> deliver_deeplinks(App& app, std::shared_ptr<koru_common::time::TimeSource> time);

}  // namespace pendra_app
