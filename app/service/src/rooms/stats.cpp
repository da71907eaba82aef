// The statistics room: the opt-in switch, the ping and its background task
// over "stats.json".

#include "pendra_service/rooms/stats.hpp"

#include <koru_common/log.hpp>
#include <tarvo_profile/rfc3339.hpp>

#include "pendra_service/http_status.hpp"
#include "pendra_service/node_select.hpp"

namespace pendra_service {

namespace {

namespace http = tarvo_runtime::http;
namespace rfc3339 = tarvo_profile::rfc3339;
namespace log = koru_common::log;
using koru_common::fail;

constexpr std::string_view kLogTarget = kServiceTarget;

}  // namespace

StatsState StatsRoom::copy_state() const {
  std::lock_guard hold(lock);
  return state;
}

std::string StatsRoom::base() const { return stats_base_url(env, configured_base ? configured_base() : std::string()); }

void StatsRoom::save() {
  std::lock_guard hold(lock);
  (void)save_stats_state(data_dir, state);
}

nlohmann::json StatsRoom::view() const { return stats_view(copy_state(), base()); }

nlohmann::json StatsRoom::set_enabled(bool enabled) {
  {
    std::lock_guard hold(lock);
    state.enabled = enabled;
  }
  save();
  log::info(kLogTarget, "STATS: opt-in changed", {{"enabled", enabled}});
  return view();
}

asio::awaitable<koru_common::Result<void, std::string>> StatsRoom::send_ping(std::string kind) {
  std::string install_id;
  {
    std::lock_guard hold(lock);
    if (!state.enabled) co_return koru_common::Result<void, std::string>{};
  }
  const std::string to = base();
  if (to.empty()) co_return koru_common::Result<void, std::string>{};  // nowhere to send it
  {
    std::lock_guard hold(lock);
    install_id = state.install_id;
  }
  auto read_facts = facts();
  const PingFacts f = co_await std::move(read_facts);

  const nlohmann::json body = {{"install_id", install_id}, {"kind", std::move(kind)},
                               {"app_version", "0.2.0"},   {"platform", "windows"},
                               {"architecture", "x86_64"}, {"connected", f.connected},
                               {"node_count", f.node_count}, {"mode", f.mode}};
  http::ClientSettings settings;
  settings.user_agent.clear();  // the ping sends no user agent
  settings.timeout = timeout;
  auto client = http::Client::build(std::move(settings));
  if (!client) co_return fail(std::string(client.error().text()));
  http::Request request;
  request.method = "POST";
  request.url = to + std::string(kStatsPingPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto send = client->send(std::move(request));
  auto response = co_await std::move(send);
  if (!response) co_return fail(std::string(response.error().text()));
  const int status = response->status();
  if (status < 200 || status > 299) co_return fail(http_status_error(status));
  {
    std::lock_guard hold(lock);
    state.last_ping = rfc3339::format(rfc3339::Timestamp::at(clock->wall_now()), rfc3339::Zone::PlusZero);
    state.pings += 1;
  }
  save();
  co_return koru_common::Result<void, std::string>{};
}

asio::awaitable<void> StatsRoom::run_loop(std::shared_ptr<StatsRoom> self) {
  auto looping = self->run(self->loop_times);
  co_await std::move(looping);
}

asio::awaitable<void> StatsRoom::run(StatsLoopTimes times) {
  koru_common::time::TimeSource& time = *times.time;
  auto first = koru_common::time::sleep_until(time, time.now() + times.first_delay);
  co_await std::move(first);
  {
    auto ping = send_ping("install");
    if (auto sent = co_await std::move(ping); !sent)
      log::debug(kLogTarget, "STATS: install ping skipped", {{"error", sent.error()}});
  }
  std::function<asio::awaitable<void>()> heartbeat = [this]() -> asio::awaitable<void> {
    auto ping = send_ping("heartbeat");
    if (auto sent = co_await std::move(ping); !sent)
      log::debug(kLogTarget, "STATS: heartbeat skipped", {{"error", sent.error()}});
  };
  auto looping = every(time, times.interval, std::move(heartbeat));
  co_await std::move(looping);
}

}  // namespace pendra_service
