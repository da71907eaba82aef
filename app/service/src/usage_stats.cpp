#include "pendra_service/usage_stats.hpp"

#include <cstdlib>


#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>

#include "pendra_service/http_status.hpp"
#include "pendra_service/node_select.hpp"
#include "pendra_service/rooms/stats.hpp"

namespace pendra_service {

namespace {

namespace http = tarvo_runtime::http;
namespace rfc3339 = tarvo_profile::rfc3339;
namespace log = koru_common::log;
using koru_common::fail;

constexpr std::string_view kLogTarget = kServiceTarget;
constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";

StatsState copy_state(StatsRoom& m) {
  std::lock_guard lock(m.lock);
  return m.state;
}

}  // namespace

std::string stats_base_url(const http::EnvReader& env, std::string configured) {
  std::string base = std::move(configured);
  if (auto value = http::read_env(env, "TARVO_STATS_BASE");
      value && koru_common::unicode_text::is_utf8(*value) && !koru_common::unicode_text::trim(*value).empty())
    base = std::move(*value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string mask_install_id(std::string_view id) {
  std::size_t end = 0;
  std::size_t chars = 0;
  while (chars < 8 && end < id.size()) {
    end += koru_common::unicode_text::char_len(id.substr(end));
    ++chars;
  }
  if (chars < 8) return std::string(kBullets);
  return std::string(id.substr(0, end)) + std::string(kBullets);
}

nlohmann::json stats_view(const StatsState& state, std::string_view endpoint) {
  nlohmann::json out = nlohmann::json::object();
  out["enabled"] = state.enabled;
  out["install_id_masked"] = mask_install_id(state.install_id);
  out["first_seen"] = state.first_seen;
  out["last_ping"] = state.last_ping ? nlohmann::json(*state.last_ping) : nlohmann::json(nullptr);
  out["pings"] = state.pings;
  out["endpoint"] = endpoint;
  out["local_only"] = endpoint.empty();
  return out;
}

void save_stats(StatsRoom& m) {
  std::lock_guard lock(m.lock);
  (void)save_stats_state(m.data_dir, m.state);
}

namespace {

std::string base_of(const StatsRoom& m) {
  return stats_base_url(m.env, m.configured_base ? m.configured_base() : std::string());
}

}  // namespace

nlohmann::json stats_state(StatsRoom& m) { return stats_view(copy_state(m), base_of(m)); }

nlohmann::json set_stats_enabled(StatsRoom& m, bool enabled) {
  {
    std::lock_guard lock(m.lock);
    m.state.enabled = enabled;
  }
  save_stats(m);
  log::info(kLogTarget, "STATS: opt-in changed", {{"enabled", enabled}});
  return stats_state(m);
}

asio::awaitable<PingFacts> ping_facts(SelectHost& host, std::function<bool()> has_current_node, std::string mode) {
  PingFacts facts;
  facts.mode = std::move(mode);
  auto running = host.engine_running();
  const bool engine_up = co_await std::move(running);
  facts.connected = engine_up && has_current_node();
  std::function<void(tarvo_profile::ProfileStore&)> count = [&facts](tarvo_profile::ProfileStore& store) {
    if (const auto& active = store.active_profile_id()) {
      auto nodes = store.nodes(*active);
      facts.node_count = nodes ? nodes->size() : 0;
    }
  };
  auto counted = host.with_profiles(std::move(count));
  co_await std::move(counted);
  co_return facts;
}

asio::awaitable<koru_common::Result<void, std::string>> send_stats_ping(StatsRoom& m, std::string kind,
                                                                        const PingFactsSource& facts) {
  std::string install_id;
  {
    std::lock_guard lock(m.lock);
    if (!m.state.enabled) co_return koru_common::Result<void, std::string>{};
  }
  const std::string base = base_of(m);
  if (base.empty()) co_return koru_common::Result<void, std::string>{};  // nowhere to send it
  {
    std::lock_guard lock(m.lock);
    install_id = m.state.install_id;
  }
  auto read_facts = facts();
  const PingFacts f = co_await std::move(read_facts);

  const nlohmann::json body = {{"install_id", install_id}, {"kind", std::move(kind)},
                               {"app_version", "0.2.0"},   {"platform", "windows"},
                               {"architecture", "x86_64"}, {"connected", f.connected},
                               {"node_count", f.node_count}, {"mode", f.mode}};
  http::ClientSettings settings;
  settings.user_agent.clear();  // the ping sends no user agent
  settings.timeout = m.timeout;
  auto client = http::Client::build(std::move(settings));
  if (!client) co_return fail(std::string(client.error().text()));
  http::Request request;
  request.method = "POST";
  request.url = base + std::string(kStatsPingPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto send = client->send(std::move(request));
  auto response = co_await std::move(send);
  if (!response) co_return fail(std::string(response.error().text()));
  const int status = response->status();
  if (status < 200 || status > 299) co_return fail(http_status_error(status));
  {
    std::lock_guard lock(m.lock);
    m.state.last_ping = rfc3339::format(rfc3339::Timestamp::at(m.clock->wall_now()), rfc3339::Zone::PlusZero);
    m.state.pings += 1;
  }
  save_stats(m);
  co_return koru_common::Result<void, std::string>{};
}

asio::awaitable<void> stats_loop(StatsRoom& m, PingFactsSource facts, StatsLoopTimes times) {
  koru_common::time::TimeSource& time = *times.time;
  auto first = wait_until(time, time.now() + times.first_delay);
  co_await std::move(first);
  {
    auto ping = send_stats_ping(m, "install", facts);
    if (auto sent = co_await std::move(ping); !sent)
      log::debug(kLogTarget, "STATS: install ping skipped", {{"error", sent.error()}});
  }
  std::function<asio::awaitable<void>()> heartbeat = [&m, &facts]() -> asio::awaitable<void> {
    auto ping = send_stats_ping(m, "heartbeat", facts);
    if (auto sent = co_await std::move(ping); !sent)
      log::debug(kLogTarget, "STATS: heartbeat skipped", {{"error", sent.error()}});
  };
  auto looping = every(time, times.interval, std::move(heartbeat));
  co_await std::move(looping);
}

}  // namespace pendra_service
