// The AI room: the connection analysis, the assistant and its actions, and the
// chat provider.

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/rooms/selection.hpp>
#include <pendra_service/rooms/settings.hpp>
#include <pendra_service/rooms/ai.hpp>
#include <pendra_service/rooms/tun.hpp>
#include <pendra_service/user_rule_ops.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::ai {
namespace {

using nlohmann::json;
namespace ut = koru_common::unicode_text;

// The rule-based answer, phrased by the chat service when it can: the chat's
// text with the rule-based evidence, figures and proposal, or the rule-based
// answer itself with the chat's failure as "ai_error". With no chat service
// to ask (mode "local") the rule-based answer is the whole answer.
asio::awaitable<Answer> assistant(Call& c) {
  const std::string& question = c.args.text("question");
  auto answering = c.rooms().ai.assistant_answer_about_nodes(question);
  json rule = co_await std::move(answering);
  if (c.rooms().ai.status().value("mode", "") == "local") co_return rule;
  std::string asked = question;
  if (auto p = rule.find("proposed"); p != rule.end() && p->is_object()) {
    if (auto label = p->find("label"); label != p->end() && label->is_string())
      asked += fmt::format("\n\n[系统已准备执行：{}。请围绕这一步回答它会产生什么结果，不要让用户自己手动去别的页面操作。]",
                           label->get<std::string>());
  }
  auto asking = c.rooms().ai.ask(std::move(asked));
  auto chat = co_await std::move(asking);
  if (!chat) {
    rule["ai_error"] = std::move(chat.error());
    co_return rule;
  }
  const auto text = chat->find("answer");
  const std::string answer = text != chat->end() && text->is_string() ? text->get<std::string>() : std::string();
  if (koru_common::unicode_text::trim(answer).empty()) co_return rule;
  const auto model = chat->find("model");
  const std::string model_name = model != chat->end() && model->is_string() ? model->get<std::string>() : "";
  json out = {{"answer", answer},
              {"source", model_name.empty() ? std::string("model") : "model:" + model_name},
              {"ai_error", nullptr}};
  for (const char* key : {"evidence", "metrics", "confidence", "insufficient_data", "proposed"})
    out[key] = rule.contains(key) ? rule[key] : json(nullptr);
  co_return out;
}

using koru_common::fail;
using Detail = koru_common::Result<std::string, std::string>;

constexpr std::size_t kMaxRuleTarget = 300;

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += ut::decode_utf8(s, i, cp);
    if (ut::is_white_space(cp)) return true;
  }
  return false;
}

asio::awaitable<Detail> set_mode(pendra_service::PendraService& svc, const std::optional<std::string>& arg) {
  const std::string mode = arg.value_or("rule");
  if (mode != "rule" && mode != "global" && mode != "direct") co_return fail(fmt::format("未知模式: {}", mode));
  auto switching = svc.rooms().connection.set_proxy_mode(mode);
  auto switched = co_await std::move(switching);
  if (!switched) co_return fail(std::move(switched.error()));
  co_return fmt::format("运行模式已切换为 {}", mode);
}

Detail add_rule(pendra_service::PendraService& svc, const std::optional<std::string>& arg) {
  if (!arg) return fail(std::string("缺少规则目标（域名或 IP）"));
  const std::string_view target = ut::trim(*arg);
  if (target.empty()) return fail(std::string("缺少规则目标（域名或 IP）"));
  if (target.size() > kMaxRuleTarget || has_white_space(target)) return fail(std::string("规则目标格式非法"));
  auto rule = pendra_service::rule_from_target(target);
  if (!rule) return fail(std::move(rule.error()));
  if (auto added = svc.rooms().settings.add_user_rule(rule->type, rule->value, "PROXY"); !added) return fail(std::move(added.error()));
  return fmt::format("已添加规则：{},{} → 走代理（重新连接后生效）", rule->type, rule->value);
}

// The action the user confirmed on the page.
asio::awaitable<Answer> execute_action(Call& c) {
  const std::string& action = c.args.text("action");
  const auto& arg = c.args.optional_text("arg");
  Detail detail = fail(fmt::format("不支持的操作: {}", action));
  if (action == "set_mode") {
    auto running = set_mode(*c.svc, arg);
    detail = co_await std::move(running);
  } else if (action == "add_rule") {
    detail = add_rule(*c.svc, arg);
  } else if (action == "tun_enable" || action == "tun_disable") {
    const bool on = action == "tun_enable";
    auto switching = on ? c.rooms().tun.enable() : c.rooms().tun.disable();
    auto switched = co_await std::move(switching);
    if (switched)
      detail = std::string(on ? "TUN 虚拟网卡已开启" : "TUN 虚拟网卡已关闭");
    else
      detail = fail(std::move(switched.error()));
  } else if (action == "switch_fastest") {
    auto selecting = c.rooms().selection.auto_select();
    auto chosen = co_await std::move(selecting);
    if (chosen) {
      c.svc->emit_ui_event("ok", "AI 助手已切换节点", fmt::format("新节点 {} · {}ms", chosen->id, chosen->score));
      detail = fmt::format("已切换到 {}（{}ms）", chosen->id, chosen->score);
    } else {
      detail = fail(std::move(chosen.error()));
    }
  }
  if (!detail) co_return fail(std::move(detail.error()));
  koru_common::log::info(pendra_service::kServiceTarget, "ASSISTANT_EXEC ok", {{"action", action}, {"detail", *detail}});
  co_return nlohmann::json{{"action", action}, {"detail", std::move(*detail)}, {"ok", true}};
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"pendra_intelligence", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().ai.connection_analysis(); }));
  table.add({"pendra_assistant", {{"question", ArgKind::Text}}, true, Runs::Task}, TaskBody(&assistant));
  table.add({"pendra_assistant_exec", {{"action", ArgKind::Text}, {"arg", ArgKind::OptionalText}}, true, Runs::Task},
            TaskBody(&execute_action));
  table.add({"pendra_ai_ask", {{"question", ArgKind::Text}}, true, Runs::Task}, TaskBody([](Call& c) -> asio::awaitable<Answer> {
               auto asking = c.rooms().ai.ask(c.args.text("question"));
               auto answer = co_await std::move(asking);
               co_return answer;
             }));
  table.add({"pendra_ai_status", {}, true, Runs::Task}, TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().ai.status(); }));
  table.add({"pendra_ai_set",
             {{"provider", ArgKind::Text},
              {"baseUrl", ArgKind::OptionalText},
              {"key", ArgKind::Text},
              {"model", ArgKind::OptionalText}},
             true,
             Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
               co_return c.rooms().ai.set(c.args.text("provider"), c.args.optional_text("baseUrl"), c.args.text("key"),
                                          c.args.optional_text("model"));
             }));
  table.add({"pendra_ai_clear", {}, true, Runs::Task}, TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().ai.clear(); }));
}

}  // namespace pendra_app::rooms::ai
