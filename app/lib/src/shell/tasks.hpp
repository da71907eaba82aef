#pragma once
// The shell's own tasks on the task runtime: the remembered node's
// reconnect at start and the delivery of pending deep links and show
// requests to the page (every 1.2 s). Its waits take the time from a
// TimeSource, so that tests drive it. The service's background loops (the
// periodic latency test among them) are the service's own.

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

namespace pendra_service {
class PendraService;
}

namespace pendra_app {

struct App;

inline constexpr std::chrono::milliseconds kDeeplinkEvery{1200};

// Connects "last_node_id" once when it is set; a failure is logged.
asio::awaitable<void> auto_connect_at_start(std::shared_ptr<pendra_service::PendraService> svc);

// Never ends: every 1.2 s hands a pending link to the page ("pendra-deeplink",
// the window shown and focused) once the page the window shows has called
// pendra_ui_boot_ok (until then the link stays pending), and shows the
// window for a show request. The take and the window calls run on the main
// loop.
asio::awaitable<void> deliver_deeplinks(App& app, std::shared_ptr<koru_common::time::TimeSource> time);

}  // namespace pendra_app
