#include "pendra_service/usage_stats.hpp"

#include <cstdlib>


#include <koru_common/unicode_text.hpp>

#include "pendra_service/profile_store.hpp"

namespace pendra_service {

namespace {

namespace http = tarvo_runtime::http;

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";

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

asio::awaitable<PingFacts> ping_facts(std::function<asio::awaitable<bool>()> engine_running,
                                      std::function<bool()> has_current_node, std::string mode,
                                      GuardedProfileStore& profiles) {
  PingFacts facts;
  facts.mode = std::move(mode);
  auto running = engine_running();
  const bool engine_up = co_await std::move(running);
  facts.connected = engine_up && has_current_node();
  auto counting = profiles.with([](const tarvo_profile::ProfileStore& store) -> std::uint64_t {
    const auto& active = store.active_profile_id();
    if (!active) return 0;
    auto nodes = store.nodes(*active);
    return nodes ? nodes->size() : 0;
  });
  facts.node_count = co_await std::move(counting);
  co_return facts;
}

}  // namespace pendra_service
