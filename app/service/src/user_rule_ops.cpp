#include "pendra_service/user_rule_ops.hpp"
#include "pendra_service/rooms/settings.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>
#include <tarvo_engine/compiler.hpp>

#include "pendra_service/log_target.hpp"

namespace pendra_service {

namespace ut = koru_common::unicode_text;
using koru_common::fail;

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A bare address (no brackets, zone or port).
std::optional<koru_common::IpAddr> bare_address(std::string_view text) {
  if (text.empty() || text.front() == '[') return std::nullopt;
  return koru_common::net::parse_ip_literal(text);
}

}  // namespace

std::vector<UserRule> SettingsRoom::user_rules_copy() {
  std::lock_guard lock(user_rules_lock);
  return user_rules;
}

void SettingsRoom::set_user_rules(std::vector<UserRule> rules) {
  std::lock_guard hold(user_rules_lock);
  user_rules = std::move(rules);
}

koru_common::Result<void, std::string> SettingsRoom::save_user_rules() {
  std::lock_guard write(rules_write_lock);
  return pendra_service::save_user_rules(data_dir, user_rules_copy());
}

SettingsRoom::RulesOr SettingsRoom::add_user_rule(std::string_view type, std::string_view value,
                                                 std::string_view target) {
  if (auto checked = tarvo_engine::compiler::validate_user_rule(type, value, target); !checked)
    return fail(std::move(checked.error()));
  {
    std::lock_guard lock(user_rules_lock);
    user_rules.push_back(UserRule{std::string(ut::trim(type)), std::string(ut::trim(value)),
                                    ascii_upper(ut::trim(target))});
  }
  if (auto saved = save_user_rules(); !saved) return fail(std::move(saved.error()));
  return user_rules_copy();
}

SettingsRoom::RulesOr SettingsRoom::delete_user_rule(std::size_t index) {
  {
    std::lock_guard lock(user_rules_lock);
    if (index >= user_rules.size())
      return fail(fmt::format("index out of range: {}（当前共 {} 条规则）", index, user_rules.size()));
    user_rules.erase(user_rules.begin() + static_cast<std::ptrdiff_t>(index));
  }
  if (auto saved = save_user_rules(); !saved) return fail(std::move(saved.error()));
  return user_rules_copy();
}

std::vector<std::string> SettingsRoom::user_rule_lines() {
  std::vector<std::string> lines;
  std::lock_guard lock(user_rules_lock);
  for (const UserRule& r : user_rules) {
    auto line = tarvo_engine::compiler::validate_user_rule(r.type, r.value, r.target);
    if (line && *line) lines.push_back(std::move(**line));
  }
  return lines;
}

asio::awaitable<koru_common::Result<void, std::string>> SettingsRoom::apply_user_rules() {
  if (!reconnect) co_return koru_common::Result<void, std::string>{};
  auto reconnecting = reconnect();
  auto done = co_await std::move(reconnecting);
  if (done) koru_common::log::info(kServiceTarget, "user rules applied", {{"rules", user_rules_copy().size()}});
  co_return done;
}

koru_common::Result<TargetRule, std::string> rule_from_target(std::string_view input) {
  std::string_view text = ut::trim(input);
  if (text.empty()) return fail(std::string("规则目标为空"));

  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
    text = text.substr(0, text.find_first_of("/?#"));
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
      const std::string_view host = text.substr(0, colon);
      const std::string_view port = text.substr(colon + 1);
      const bool digits = port.find_first_not_of("0123456789") == std::string_view::npos;
      if (host.find(':') == std::string_view::npos && digits) text = host;
    }
  }

  text = ut::trim(text);
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  if (text.empty()) return fail(std::string("规则目标为空"));

  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto address = bare_address(text.substr(0, slash));
    const auto prefix = ut::parse_ascii_decimal(text.substr(slash + 1), 255);
    if (!address || !prefix || *prefix > (address->is_v4() ? 32u : 128u))
      return fail(fmt::format("CIDR 写法非法：{}", text));
    return TargetRule{"IP-CIDR", std::string(text)};
  }

  if (const auto address = bare_address(text))
    return TargetRule{"IP-CIDR", fmt::format("{}/{}", address->to_string(), address->is_v4() ? 32 : 128)};

  if (text.find('.') == std::string_view::npos || text.front() == '.' || text.back() == '.')
    return fail(fmt::format("无法识别的域名或 IP：{}", text));
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return fail(std::string("域名含非法字符"));
  }
  return TargetRule{"DOMAIN-SUFFIX", std::string(text)};
}

}  // namespace pendra_service
