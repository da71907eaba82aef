// Assistant action execution: the action the user confirmed on the page.

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/user_rule_ops.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {
namespace {

namespace ut = koru_common::unicode_text;
using koru_common::fail;
using Detail = koru_common::Result<std::string, std::string>;

// Carries out one confirmed assistant action and answers with a sentence for the user. The execute
// body compares the action name with the ones it knows, calls the service directly or through
// set_mode and add_rule, and reduces each outcome to a Detail: the success text or the error text.
// Only after that does it choose between failing the command and logging and answering the
// success, so a new action needs just a branch that fills in the Detail.
constexpr std::size_t kMaxRuleTarget = 300;

// Steps through whole code points, not bytes, so a wide space such as U+3000, three bytes in
// UTF-8, is tested as one character.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += ut::decode_utf8(s, i, cp);
    if (ut::is_white_space(cp)) return true;
  }
  return false;
}

// A missing argument means "rule", but an empty one is present and is refused. Names must match
// exactly, so "Global" is unknown too.
asio::awaitable<Detail> set_mode(pendra_service::PendraService& svc, const std::optional<std::string>& arg) {
  const std::string mode = arg.value_or("rule");
  if (mode != "rule" && mode != "global" && mode != "direct") co_return fail(fmt::format("未知模式: {}", mode));
  auto switching = svc.set_proxy_mode(mode);
  auto switched = co_await std::move(switching);
  if (!switched) co_return fail(std::move(switched.error()));
  co_return fmt::format("运行模式已切换为 {}", mode);
}

Detail add_rule(pendra_service::PendraService& svc, const std::optional<std::string>& arg) {
  if (!arg) return fail(std::string("缺少规则目标（域名或 IP）"));
  const std::string_view target = ut::trim(*arg);
  if (target.empty()) return fail(std::string("缺少规则目标（域名或 IP）"));
  // The limit counts bytes after trimming: 300 pass and 301 do not, which is 100 Chinese
  // characters of three bytes each. White space left after the trim lies inside the target.
  if (target.size() > kMaxRuleTarget || has_white_space(target)) return fail(std::string("规则目标格式非法"));
  auto rule = pendra_service::rule_from_target(target);
  if (!rule) return fail(std::move(rule.error()));
  // The type and value come from the target's form; the policy is "PROXY" for rules added this
  // way.
  if (auto added = svc.add_user_rule(rule->type, rule->value, "PROXY"); !added) return fail(std::move(added.error()));
  return fmt::format("已添加规则：{},{} → 走代理（重新连接后生效）", rule->type, rule->value);
}

asio::awaitable<Answer> execute(Call& c) {
  const std::string& action = c.args.text("action");
  const auto& arg = c.args.optional_text("arg");
  // Starting from the failure means an action that matches no branch below is answered as
  // unsupported.
  Detail detail = fail(fmt::format("不支持的操作: {}", action));
  if (action == "set_mode") {
    auto running = set_mode(*c.svc, arg);
    detail = co_await std::move(running);
  } else if (action == "add_rule") {
    detail = add_rule(*c.svc, arg);
  } else if (action == "tun_enable" || action == "tun_disable") {
    const bool on = action == "tun_enable";
    // Only the chosen call is made, and both share the await and the error handling below.
    auto switching = on ? c.svc->tun_enable() : c.svc->tun_disable();
    auto switched = co_await std::move(switching);
    if (switched)
      detail = std::string(on ? "TUN 虚拟网卡已开启" : "TUN 虚拟网卡已关闭");
    else
      detail = fail(std::move(switched.error()));
  } else if (action == "switch_fastest") {
    auto selecting = c.svc->auto_select();
    auto chosen = co_await std::move(selecting);
    if (chosen) {
      // The page gets this event besides the command's own answer, and only when a node was
      // chosen.
      c.svc->emit_ui_event("ok", "AI 助手已切换节点", fmt::format("新节点 {} · {}ms", chosen->id, chosen->score));
      detail = fmt::format("已切换到 {}（{}ms）", chosen->id, chosen->score);
    } else {
      detail = fail(std::move(chosen.error()));
    }
  }
  if (!detail) co_return fail(std::move(detail.error()));
  koru_common::log::info(pendra_service::kServiceTarget, "ASSISTANT_EXEC ok", {{"action", action}, {"detail", *detail}});
  // The detail is moved out here, so the log line above has to read it first.
  co_return nlohmann::json{{"action", action}, {"detail", std::move(*detail)}, {"ok", true}};
}

}  // namespace

void bind_assistant_exec(CommandTable& table) { table.bind("pendra_assistant_exec", TaskBody(&execute)); }

}  // namespace pendra_app::commands
