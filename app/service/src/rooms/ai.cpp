// The AI room: the provider settings, the remote question with the
// running-state summary, the rule-based assistant and the connection-quality
// analysis.

#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>
#include <tarvo_engine/adapter.hpp>

#include "pendra_service/connection_controller.hpp"
#include "pendra_service/connection_quality.hpp"
#include "pendra_service/rooms/selection.hpp"
#include "pendra_service/rooms/connections.hpp"
#include "pendra_service/rooms/egress.hpp"
#include "pendra_service/leak_hint.hpp"
#include "pendra_service/usage_stats.hpp"
#include "pendra_service/rooms/ai.hpp"
#include "pendra_service/rooms/stats.hpp"
#include "pendra_service/rooms/settings.hpp"
#include "pendra_service/rooms/tun.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
namespace ut = koru_common::unicode_text;
using koru_common::fail;
using json = nlohmann::json;

// Without a provider of the user's own the built-in service answers, when
// there is one to ask; else only the local rules do.
json ai_status_of(const std::optional<AiConfig>& config, bool builtin_service) {
  if (!config)
    return json{{"mode", builtin_service ? "builtin" : "local"},
                {"provider", ""},
                {"base_url", ""},
                {"model", ""},
                {"key_masked", ""}};
  return json{{"mode", "custom"},
              {"provider", config->provider},
              {"base_url", config->base_url},
              {"model", config->model},
              {"key_masked", mask_api_key(config->key)}};
}

// Every text of the value through the redactor (a failure text or a host
// may carry a password or a token); the names and figures stay as they are,
// and the summary stays JSON.
void redact_texts(json& value) {
  if (value.is_string()) {
    value = tarvo_engine::adapter::redact_secrets(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) redact_texts(item);
  }
}

// The key goes only to https, or to plain http on this machine. The scheme
// is read in any letter case ("HTTPS://" is https).
bool secure_or_loopback(std::string_view url) {
  const auto scheme = [&](std::string_view s) { return url.size() >= s.size() && ut::iequals_ascii(url.substr(0, s.size()), s); };
  if (scheme("https://")) return url.size() > 8;
  if (!scheme("http://")) return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == authority.npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (ut::iequals_ascii(host, "localhost")) return true;
  const auto ip = koru_common::net::parse_ip_literal(host);
  if (!ip) return false;
  if (ip->is_v4()) return ip->to_v4().to_bytes()[0] == 127;
  return ip->to_v6().is_loopback();
}

}  // namespace

AiRoom::AiRoom(Sources sources, std::optional<AiConfig> config, AiEndpoints endpoints,
               std::shared_ptr<const Assistant> assistant,
               std::shared_ptr<const tarvo_profile::SecretProtector> protector)
    : from_(std::move(sources)),
      config_(std::move(config)),
      endpoints_(std::move(endpoints)),
      assistant_(assistant ? std::move(assistant) : rule_assistant()),
      protector_(std::move(protector)) {}

std::filesystem::path AiRoom::config_path() const { return from_.data_dir / kAiConfigFileName; }

std::optional<AiConfig> AiRoom::config() const {
  std::lock_guard g(lock_);
  return config_;
}

bool AiRoom::has_own_provider() const {
  std::lock_guard g(lock_);
  return config_.has_value();
}

std::string AiRoom::builtin_base() const {
  StatsRoom& stats = from_.stats;
  std::string base =
      endpoints_.builtin_base.value_or(stats_base_url(stats.env, from_.settings.snapshot().stats_base_url));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

json AiRoom::status() const {
  const bool builtin = !builtin_base().empty();
  std::lock_guard g(lock_);
  return ai_status_of(config_, builtin);
}

AiRoom::JsonOr AiRoom::set(std::string_view provider, const std::optional<std::string>& base_url,
                           std::string_view key, const std::optional<std::string>& model) {
  AiConfig config;
  config.provider = std::string(ut::trim(provider));
  if (config.provider.empty()) return fail(std::string("请选择提供商"));
  config.key = std::string(ut::trim(key));
  if (config.key.empty()) return fail(std::string("请输入 API Key"));
  const auto preset = ai_preset(endpoints_, config.provider);
  config.base_url = std::string(ut::trim(base_url.value_or("")));
  if (config.base_url.empty() && preset) config.base_url = preset->base_url;
  if (!secure_or_loopback(config.base_url)) return fail(std::string("Base URL 必须是 http(s) 地址"));
  // The scheme is kept as the client reads it.
  for (std::size_t i = 0; i < config.base_url.size() && config.base_url[i] != ':'; ++i)
    config.base_url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(config.base_url[i])));
  while (config.base_url.ends_with('/')) config.base_url.pop_back();
  config.model = std::string(ut::trim(model.value_or("")));
  if (config.model.empty() && preset) config.model = preset->model;
  if (config.model.empty()) return fail(std::string("请填写模型名"));

  if (auto saved = save_ai_config(from_.data_dir, config, *protector_); !saved)
    return fail(std::move(saved.error()));
  const std::string saved_provider = config.provider;
  {
    std::lock_guard g(lock_);
    config_ = std::move(config);
  }
  log::info(kServiceTarget, "AI_CFG: custom provider saved", {{"provider", saved_provider}});
  return status();
}

json AiRoom::clear() {
  std::error_code ec;
  std::filesystem::remove(config_path(), ec);  // a missing file is no error here
  {
    std::lock_guard g(lock_);
    config_.reset();
  }
  return status();
}

json AiRoom::connection_analysis() const {
  const auto health = from_.selection.stability().assess();
  const auto node = from_.connection.current_node();
  json analysis = connection_quality(health, node, from_.connections.history());
  // Beside it, what the engine learnt from the connects.
  analysis.update(engine_findings(from_.connection.node_records(), from_.connection.intelligence()));
  return analysis;
}

asio::awaitable<AiRoom::JsonOr> AiRoom::ask(std::string question) {
  const std::string asked(ut::trim(question));
  if (asked.empty()) co_return fail(std::string("请输入问题"));
  if (ut::count_chars(asked) > kMaxQuestionChars) co_return fail(std::string("问题太长了（限 2000 字）"));
  auto summarising = ai_context();
  json context = co_await std::move(summarising);
  std::optional<AiConfig> config = this->config();
  // The hosts the user visited stay on the machine unless the user's own
  // provider is asked.
  if (!config) context.erase("direct_hosts");
  redact_texts(context);
  const std::string summary = context.dump(-1, ' ', false, json::error_handler_t::replace);
  if (config) {
    auto asking = ask_provider(std::move(*config), asked, summary, endpoints_.provider_timeout);
    auto answer = co_await std::move(asking);
    co_return answer;
  }
  StatsRoom& stats = from_.stats;
  std::string install_id;
  {
    std::lock_guard g(stats.lock);
    install_id = stats.state.install_id;
  }
  std::string base = builtin_base();
  // No built-in service without the maker's address: only the user's own.
  if (base.empty()) co_return koru_common::fail(std::string("AI 服务未配置：请在设置 → AI 助手 填写自己的服务商和 Key"));
  auto asking = ask_builtin(std::move(base), std::move(install_id), asked, summary, endpoints_.builtin_timeout);
  auto answer = co_await std::move(asking);
  co_return answer;
}

json AiRoom::assistant_answer(std::string_view question,
                              std::vector<std::pair<std::string, std::string>> nodes) const {
  std::vector<AssistantNode> known;
  if (!nodes.empty()) {
    std::map<std::string, tarvo_engine::intelligence::NodeRecord, std::less<>> records;
    for (auto& r : from_.connection.node_records()) records.emplace(r.node_id, std::move(r));
    for (auto& [id, name] : nodes) {
      AssistantNode n;
      n.id = std::move(id);
      n.name = std::move(name);
      if (auto r = records.find(n.id); r != records.end()) {
        n.results = r->second.result_count;
        n.consecutive_failures = r->second.consecutive_failures;
        n.success_rate = r->second.success_rate;
      }
      known.push_back(std::move(n));
    }
  }
  AssistantFacts facts{.current_node = from_.connection.current_node(),
                       .health = from_.selection.stability().assess(),
                       .probe_latencies = from_.egress.egress_latencies(),
                       .direct_leak = [this]() -> std::optional<std::string> {
                         for (const ConnStat& stat : from_.connections.history())
                           if (is_direct_leak(stat.rule, stat.host)) return stat.host;
                         return std::nullopt;
                       },
                       .nodes = std::move(known)};
  return assistant_->answer(question, facts);
}

asio::awaitable<json> AiRoom::assistant_answer_about_nodes(std::string question) const {
  std::vector<std::pair<std::string, std::string>> nodes;
  auto listing = from_.connection.list_nodes();
  // Without the node list the answer is the one that names no node.
  if (auto listed = co_await std::move(listing))
    for (auto& n : *listed) nodes.emplace_back(std::move(n.node.id), std::move(n.node.name));
  co_return assistant_answer(question, std::move(nodes));
}

// ---- the running-state summary ----

asio::awaitable<json> AiRoom::ai_context() {
  ConnectionController& connection = from_.connection;
  bool running = false;
  std::string status;
  std::uint64_t up = 0, down = 0;
  auto reading = connection.with_engine([&](tarvo_engine::Engine& eng) {
    running = eng.is_running();
    status = eng.state->status().display();
    std::tie(up, down) = eng.traffic_totals();
  });
  co_await std::move(reading);
  json node = nullptr;
  if (auto id = connection.current_node()) {
    auto resolving = connection.resolve_node(*id);
    auto resolved = co_await std::move(resolving);
    if (resolved) {
      const std::string_view protocol = protocol_text(resolved->protocol);
      node = json{{"name", resolved->name}, {"protocol", protocol == "anytls" ? "any_tls" : protocol}};
    }
  }
  const std::vector<std::uint32_t> latencies = from_.egress.egress_latencies();
  auto asking = from_.tun.status();
  const TunStatus tun = co_await std::move(asking);
  const auto h = from_.selection.stability().assess();
  json hosts = json::array();
  for (const ConnStat& stat : from_.connections.history()) {
    if (hosts.size() == 3) break;
    if (is_direct_leak(stat.rule, stat.host)) hosts.push_back(stat.host);
  }
  const std::size_t rules = from_.settings.user_rules_copy().size();
  const bool own_key = has_own_provider();
  const double pct = std::round(h.success_rate * 100.0);
  const json health = {
      {"level", tarvo_stability::to_string(h.level)},
      {"stability_score", h.score},
      {"success_rate_pct", latencies.size() > 4 && std::isfinite(pct) ? json(pct) : json(nullptr)},
      {"sample_count", latencies.size()},
      {"latency_ms", h.avg_latency_ms ? json(*h.avg_latency_ms) : json(nullptr)},
      {"failure_count", h.failure_count},
      {"consecutive_failures", h.consecutive_failures},
      {"reason", h.reason},
  };
  co_return json{
      {"engine_running", running},
      {"engine_status", std::move(status)},
      {"mode", connection.mode()},
      {"connected_node", std::move(node)},
      {"last_probe_ms", latencies.empty() ? json(nullptr) : json(latencies.back())},
      {"tun_state", tun.state},
      {"traffic_upload_bytes", up},
      {"traffic_download_bytes", down},
      {"custom_rules", rules},
      {"health", health},
      {"direct_hosts", std::move(hosts)},
      {"has_own_api_key", own_key},
  };
}

asio::awaitable<std::string> AiRoom::ai_context_snapshot() {
  auto building = ai_context();
  const json context = co_await std::move(building);
  co_return context.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pendra_service
