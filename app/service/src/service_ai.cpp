// The AI provider settings, the remote question, the rule-based assistant and
// the connection-quality analysis.

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>
#include <tarvo_engine/adapter.hpp>

#include "pendra_service/connection_quality.hpp"
#include "pendra_service/leak_hint.hpp"
#include "locks.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/usage_stats.hpp"
#include "rooms/stats_room.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
namespace ut = koru_common::unicode_text;
using koru_common::fail;
using json = nlohmann::json;

json ai_status_of(const std::optional<AiConfig>& config) {
  if (!config) return json{{"mode", "builtin"}, {"provider", ""}, {"base_url", ""}, {"model", ""}, {"key_masked", ""}};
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

// The key goes only to https, or to plain http on this machine.
bool secure_or_loopback(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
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

json PendraService::ai_status() const {
  std::lock_guard g(ai_config_->lock);
  return ai_status_of(ai_config_->value);
}

koru_common::Result<json, std::string> PendraService::ai_set(std::string_view provider,
                                                             const std::optional<std::string>& base_url,
                                                             std::string_view key,
                                                             const std::optional<std::string>& model) {
  AiConfig config;
  config.provider = std::string(ut::trim(provider));
  if (config.provider.empty()) return fail(std::string("请选择提供商"));
  config.key = std::string(ut::trim(key));
  if (config.key.empty()) return fail(std::string("请输入 API Key"));
  const auto preset = ai_preset(ai_endpoints_, config.provider);
  config.base_url = std::string(ut::trim(base_url.value_or("")));
  if (config.base_url.empty() && preset) config.base_url = preset->base_url;
  if (!secure_or_loopback(config.base_url)) return fail(std::string("Base URL 必须是 http(s) 地址"));
  while (config.base_url.ends_with('/')) config.base_url.pop_back();
  config.model = std::string(ut::trim(model.value_or("")));
  if (config.model.empty() && preset) config.model = preset->model;
  if (config.model.empty()) return fail(std::string("请填写模型名"));

  if (auto saved = save_ai_config(data_dir_, config, *secret_protector_); !saved) return fail(std::move(saved.error()));
  const std::string saved_provider = config.provider;
  {
    std::lock_guard g(ai_config_->lock);
    ai_config_->value = std::move(config);
  }
  log::info(kServiceTarget, "AI_CFG: custom provider saved", {{"provider", saved_provider}});
  return ai_status();
}

json PendraService::ai_clear() {
  std::error_code ec;
  std::filesystem::remove(ai_config_path(), ec);  // a missing file is no error here
  {
    std::lock_guard g(ai_config_->lock);
    ai_config_->value.reset();
  }
  return ai_status();
}

json PendraService::connection_analysis() {
  const auto health = stability().assess();
  const auto node = current_node();
  json analysis;
  {
    std::lock_guard g(conn_history_->lock);
    analysis = connection_quality(health, node, conn_history_->value);
  }
  // Beside it, what the engine learnt from the connects.
  analysis.update(engine_findings(connection_->node_records(), connection_->intelligence()));
  return analysis;
}

asio::awaitable<koru_common::Result<json, std::string>> PendraService::ai_ask(std::string question) {
  const std::string asked(ut::trim(question));
  if (asked.empty()) co_return fail(std::string("请输入问题"));
  if (ut::count_chars(asked) > kMaxQuestionChars) co_return fail(std::string("问题太长了（限 2000 字）"));
  auto summarising = ai_context();
  json context = co_await std::move(summarising);
  std::optional<AiConfig> config;
  {
    std::lock_guard g(ai_config_->lock);
    config = ai_config_->value;
  }
  // The hosts the user visited stay on the machine unless the user's own
  // provider is asked.
  if (!config) context.erase("direct_hosts");
  redact_texts(context);
  const std::string summary = context.dump(-1, ' ', false, json::error_handler_t::replace);
  if (config) {
    auto asking = ask_provider(std::move(*config), asked, summary, ai_endpoints_.provider_timeout);
    auto answer = co_await std::move(asking);
    co_return answer;
  }
  std::string install_id;
  {
    std::lock_guard g(stats_room_->lock);
    install_id = stats_room_->state.install_id;
  }
  std::string base =
      ai_endpoints_.builtin_base.value_or(stats_base_url(stats_room_->env, settings_snapshot().stats_base_url));
  while (base.ends_with('/')) base.pop_back();
  // No built-in service without the maker's address: only the user's own.
  if (base.empty()) co_return koru_common::fail(std::string("AI 服务未配置：请在设置 → AI 助手 填写自己的服务商和 Key"));
  auto asking = ask_builtin(std::move(base), std::move(install_id), asked, summary, ai_endpoints_.builtin_timeout);
  auto answer = co_await std::move(asking);
  co_return answer;
}

json PendraService::assistant_answer(std::string_view question) {
  AssistantFacts facts{.current_node = current_node(),
                       .health = stability().assess(),
                       .probe_latencies = egress_latencies(),
                       .direct_leak = [this]() -> std::optional<std::string> {
                         std::lock_guard g(conn_history_->lock);
                         for (const ConnStat& stat : conn_history_->value)
                           if (is_direct_leak(stat.rule, stat.host)) return stat.host;
                         return std::nullopt;
                       }};
  return assistant_->answer(question, facts);
}

}  // namespace pendra_service
